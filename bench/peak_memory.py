"""The most memory a whole quorvel-paint run takes (its peak resident set,
from the system's own account of the finished child), on large JPEGs made
from the default picture: whatever thread count is asked for, and with the
JPEG decoded straight into the image.

    PYTHONPATH=build/python /usr/bin/python3 bench/peak_memory.py [--side 16384]

The 16384 x 16384 picture takes about 2 GB while it runs; --side sets a
smaller one.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.path.join(ROOT, "build")


def run(command):
    """Wall seconds, peak resident megabytes and exit code of one run of
    `command`, reaped here so that the usage is that child's alone."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    # ru_maxrss is in KiB.
    return time.perf_counter() - start, usage.ru_maxrss * 1024 / 1e6, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=16384)
    args = parser.parse_args()
    import quorvel

    paint = os.path.join(BUILD, "quorvel-paint")
    work = tempfile.mkdtemp(prefix="quorvel-peak-")
    tile = quorvel.read_picture(os.path.join(ROOT, "assets", "default-picture.jpg"))
    rows = []
    for side, jobs in ((args.side, (("-t", "1", "png"), ("-t", "256", "png"))), (args.side // 2, (("-t", "1", "bmp"),))):
        reps = (-(-side // tile.shape[0]), -(-side // tile.shape[1]), 1)
        picture = os.path.join(work, f"photo-{side}.jpg")
        quorvel.write_picture(picture, np.tile(tile, reps)[:side, :side], quality=90)
        for flag, value, ext in jobs:
            out = os.path.join(work, "out." + ext)
            # Past the default pixel limit: raised for it.
            limit = ["--max-pixels", str(side * side)]
            wall, mb, code = run([paint, "-q", *limit, flag, value, "-b", "20", "-s", "20", picture, out])
            rows.append((f"{side} x {side} JPEG to {ext.upper()}", f"{flag} {value}", wall, mb, code))
            if os.path.exists(out):
                os.remove(out)
        os.remove(picture)
    os.rmdir(work)
    # The picture itself: 3 bytes a pixel in the image.
    print("| run | threads asked | wall | peak memory | exit | the image alone |")
    print("|---|---|---|---|---|---|")
    for label, threads, wall, mb, code in rows:
        side = int(label.split(" x ")[0])
        print(f"| {label} | {threads} | {wall:.1f} s | {mb:.0f} MB | {code} | {side * side * 3 / 1e6:.0f} MB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
