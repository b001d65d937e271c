import os
import subprocess

import numpy as np
import pytest


def _paint_exe():
    exe = os.environ.get("QUORVEL_PAINT")
    if not exe:
        pytest.skip("QUORVEL_PAINT is not set")
    return exe


@pytest.fixture
def paint_exe():
    return _paint_exe()


def write_bmp(path, rgb):
    """A 24-bit bottom-up BMP of an (h, w, 3) RGB array."""
    h, w, _ = rgb.shape
    stride = (w * 3 + 3) // 4 * 4
    rows = np.zeros((h, stride), dtype=np.uint8)
    rows[:, : w * 3] = rgb[::-1, :, ::-1].reshape(h, w * 3)
    size = 54 + rows.size
    header = b"BM" + size.to_bytes(4, "little") + b"\0\0\0\0" + (54).to_bytes(4, "little")
    info = (40).to_bytes(4, "little") + w.to_bytes(4, "little") + h.to_bytes(4, "little")
    info += (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24)
    with open(path, "wb") as f:
        f.write(header + info + rows.tobytes())


def read_bmp(path):
    data = open(path, "rb").read()
    off = int.from_bytes(data[10:14], "little")
    w = int.from_bytes(data[18:22], "little", signed=True)
    h = int.from_bytes(data[22:26], "little", signed=True)
    stride = (w * 3 + 3) // 4 * 4
    rows = np.frombuffer(data, dtype=np.uint8, count=stride * abs(h), offset=off).reshape(abs(h), stride)
    bgr = rows[:, : w * 3].reshape(abs(h), w, 3)
    if h > 0:
        bgr = bgr[::-1]
    return np.ascontiguousarray(bgr[:, :, ::-1])


def paint_with_tool(exe, tmp_path, rgb, brush, smoothness):
    src, dst = tmp_path / "in.bmp", tmp_path / "out.bmp"
    write_bmp(src, rgb)
    subprocess.run([exe, "-q", "-b", str(brush), "-s", str(smoothness), str(src), str(dst)], check=True)
    return read_bmp(dst)
