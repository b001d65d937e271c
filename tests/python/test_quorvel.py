import errno
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvel
from conftest import paint_with_tool


def picture(h, w, c=3, seed=1):
    rng = np.random.default_rng(seed)
    # Few distinct values: long runs and ties, as in real pictures' flat parts.
    return (rng.integers(0, 5, size=(h, w, c)) * 60 + rng.integers(0, 7, size=(h, w, c))).astype(np.uint8)


@pytest.mark.parametrize("brush,smoothness", [(3, 50), (20, 20), (1, 0), (100, 255)])
def test_equals_the_command_line_tool(paint_exe, tmp_path, brush, smoothness):
    rgb = picture(45, 61, seed=brush)
    expected = paint_with_tool(paint_exe, tmp_path, rgb, brush, smoothness)
    before = rgb.copy()
    got = quorvel.oil_paint(rgb, brush, smoothness)
    assert np.array_equal(got, expected)
    assert np.array_equal(rgb, before), "the input was changed"


def test_defaults_match_the_tool(paint_exe, tmp_path):
    rgb = picture(30, 40, seed=9)
    assert np.array_equal(quorvel.oil_paint(rgb), paint_with_tool(paint_exe, tmp_path, rgb, 20, 20))


@pytest.mark.parametrize(
    "make_view",
    [
        lambda a: a[::-1],  # negative row stride
        lambda a: a[:, ::-1],  # negative pixel stride
        lambda a: a[5:40, 7:50],  # a window into a bigger picture
        lambda a: a[::2, ::3],  # steps in both directions
        lambda a: a.transpose(1, 0, 2),  # columns as rows
        lambda a: np.asfortranarray(a),
        lambda a: a[:, :, ::-1],  # channels reversed
        lambda a: np.broadcast_to(a[5:6], a.shape),  # one row repeated: row stride 0
        lambda a: a[5][None],  # a picture of one row, its row stride 0
        lambda a: pickle.loads(pickle.dumps(a, protocol=5)),  # an equal dtype that is not uint8's own object
    ],
    ids=["rows-reversed", "columns-reversed", "window", "steps", "transposed", "fortran", "channels-reversed",
         "broadcast-row", "one-row-broadcast", "unpickled"],
)
def test_views_paint_as_their_contiguous_copies(make_view):
    base = picture(48, 64, seed=4)
    view = make_view(base)
    expected = quorvel.oil_paint(np.ascontiguousarray(view), 4, 40)
    before = base.copy()
    assert np.array_equal(quorvel.oil_paint(view, 4, 40), expected)
    assert np.array_equal(base, before)


def test_rgba_keeps_alpha_and_paints_the_colours():
    rgba = picture(33, 27, c=4, seed=7)
    got = quorvel.oil_paint(rgba, 5, 31)
    assert np.array_equal(got[:, :, 3], rgba[:, :, 3])
    assert np.array_equal(got[:, :, :3], quorvel.oil_paint(np.ascontiguousarray(rgba[:, :, :3]), 5, 31))


def test_out_in_place_and_into_another_array():
    rgb = picture(20, 30, seed=3)
    expected = quorvel.oil_paint(rgb, 2, 60)
    out = np.zeros_like(rgb)
    assert quorvel.oil_paint(rgb, 2, 60, out=out) is out
    assert np.array_equal(out, expected)
    strided_out = np.zeros((20, 60, 3), dtype=np.uint8)[:, ::2]
    quorvel.oil_paint(rgb, 2, 60, out=strided_out)
    assert np.array_equal(strided_out, expected)
    quorvel.oil_paint(rgb, 2, 60, out=rgb)
    assert np.array_equal(rgb, expected)
    # In place through a read-only view of the array painted, packed or not.
    for base in (picture(20, 30, seed=3), picture(20, 60, seed=3)[:, ::2]):
        want = quorvel.oil_paint(base, 2, 60)
        view = base.view()
        view.flags.writeable = False
        quorvel.oil_paint(view, 2, 60, out=base)
        assert np.array_equal(base, want)


@pytest.mark.parametrize(
    "args,error,words",
    [
        ((np.zeros((4, 4, 3), dtype=np.float32),), TypeError, "dtype uint8"),
        (([[[0, 0, 0]]],), TypeError, "numpy array"),
        ((np.zeros((4, 4), dtype=np.uint8),), ValueError, "shape (height, width, 3)"),
        ((np.zeros((4, 4, 2), dtype=np.uint8),), ValueError, "not (4, 4, 2)"),
        ((np.zeros((0, 4, 3), dtype=np.uint8),), ValueError, "no pixels"),
    ],
)
def test_wrong_arguments_say_what_is_wrong(args, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        quorvel.oil_paint(*args)


def test_brush_smoothness_and_threads_of_any_size_are_clamped(tmp_path):
    rgb = picture(12, 15, seed=9)
    assert np.array_equal(quorvel.oil_paint(rgb, 10**10, 10**30, threads=10**12), quorvel.oil_paint(rgb, 100, 255))
    assert np.array_equal(quorvel.oil_paint(rgb, -10**30, -1), quorvel.oil_paint(rgb, 1, 0))
    with pytest.raises(TypeError, match="whole number"):
        quorvel.oil_paint(rgb, 2.5)
    quorvel.write_picture(tmp_path / "in.png", rgb)
    quorvel.paint_file(tmp_path / "in.png", tmp_path / "big.png", 10**10, 10**30)
    quorvel.paint_file(tmp_path / "in.png", tmp_path / "max.png", 100, 255)
    assert (tmp_path / "big.png").read_bytes() == (tmp_path / "max.png").read_bytes()
    # The same rules for files as for arrays; the limit said in words.
    with pytest.raises(TypeError, match="brush must be a whole number"):
        quorvel.paint_file(tmp_path / "in.png", tmp_path / "x.png", 2.5)
    for call in (lambda m: quorvel.read_picture(tmp_path / "in.png", max_pixels=m),
                 lambda m: quorvel.paint_file(tmp_path / "in.png", tmp_path / "x.png", max_pixels=m)):
        for wrong in (2**70, -1, 0):
            with pytest.raises(ValueError, match="max_pixels"):
                call(wrong)
    # Every number argument of every function: a whole number, or a
    # TypeError that names it.
    import dask.array as da
    import quorvel.dask as qd
    lazy = da.from_array(rgb)
    calls = {
        "quality": [lambda v: quorvel.write_picture(tmp_path / "q.jpg", rgb, quality=v),
                    lambda v: quorvel.paint_file(tmp_path / "in.png", tmp_path / "q.jpg", quality=v)],
        "max_pixels": [lambda v: quorvel.read_picture(tmp_path / "in.png", max_pixels=v)],
        "brush": [lambda v: qd.oil_paint(lazy, v), lambda v: qd.paint_files([tmp_path / "in.png"], tmp_path / "o", v)],
        "smoothness": [lambda v: qd.oil_paint(lazy, 2, v),
                       lambda v: qd.paint_files([tmp_path / "in.png"], tmp_path / "o", 2, v)],
        "threads": [lambda v: qd.oil_paint(lazy, 2, 5, threads=v),
                    lambda v: qd.paint_files([tmp_path / "in.png"], tmp_path / "o", threads=v)],
    }
    for name, functions in calls.items():
        for function in functions:
            for wrong in (2.5, "3", float("nan"), float("inf")):
                with pytest.raises(TypeError, match=name + " must be a whole number"):
                    function(wrong)
    with pytest.raises(ValueError, match="threads"):
        qd.oil_paint(lazy, 2, 5, threads=-1)
    assert not (tmp_path / "o").exists()

    # An __index__ that fails otherwise than by not being a number is not
    # turned into "not a whole number".
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        quorvel.oil_paint(rgb, Interrupting())


# A read whose array cannot be had frees the decoded picture: under an
# address-space cap, failed reads must not pile up what they decoded.
READ_UNDER_A_CAP = r"""
import resource, sys
import numpy as np, quorvel
def vm():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
before = vm()
resource.setrlimit(resource.RLIMIT_AS, (before + 94 * 2**20, resource.RLIM_INFINITY))
failures = 0
for _ in range(4):
    try:
        quorvel.read_picture(sys.argv[1])
    except MemoryError:
        failures += 1
print(failures, (vm() - before) // 2**20)
"""


def test_a_read_that_runs_out_of_memory_keeps_nothing(tmp_path):
    quorvel.write_picture(tmp_path / "flat.png", np.zeros((4000, 4000, 3), dtype=np.uint8))
    run = subprocess.run([sys.executable, "-c", READ_UNDER_A_CAP, str(tmp_path / "flat.png")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    failures, grown = map(int, run.stdout.split())
    assert failures == 4, run.stdout
    assert grown < 32, "MiB left behind by four failed reads: %d" % grown


def test_wrong_out_and_options_are_refused():
    rgb = picture(10, 10)
    with pytest.raises(ValueError, match="shape of image"):
        quorvel.oil_paint(rgb, out=np.zeros((10, 11, 3), dtype=np.uint8))
    big = np.zeros((10, 12, 3), dtype=np.uint8)
    with pytest.raises(ValueError, match="overlaps"):
        quorvel.oil_paint(big[:, :10], out=big[:, 2:])
    # Views that differ only in the stride of an axis of length 1 are the
    # same pixels: painted in place.
    tall = picture(6, 5)
    expected = quorvel.oil_paint(tall[2:3], 1, 1)
    assert quorvel.oil_paint(tall[2:3], 1, 1, out=tall[2:3:5]) is not None
    assert np.array_equal(tall[2:3], expected)
    read_only = np.zeros_like(rgb)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        quorvel.oil_paint(rgb, out=read_only)
    with pytest.raises(ValueError, match="threads"):
        quorvel.oil_paint(rgb, threads=-1)
    with pytest.raises(TypeError, match="callable"):
        quorvel.oil_paint(rgb, progress=3)


def test_progress_reports_fractions_up_to_one():
    seen = []
    quorvel.oil_paint(picture(40, 10), 3, 50, progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == 1.0 and len(seen) == 40


def test_an_exception_in_progress_or_ctrl_c_ends_the_call():
    def boom(fraction):
        raise RuntimeError("from progress")

    with pytest.raises(RuntimeError, match="from progress"):
        quorvel.oil_paint(picture(64, 64), 3, 50, progress=boom)

    def interrupt(fraction):
        signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        quorvel.oil_paint(picture(64, 64), 3, 50, progress=interrupt)


def test_two_threads_paint_at_once_correctly():
    pictures = [picture(120, 160, seed=s) for s in (11, 12)]
    expected = [quorvel.oil_paint(p, 7, 40, threads=1) for p in pictures]
    results = [None, None]

    def work(i):
        for _ in range(5):
            results[i] = quorvel.oil_paint(pictures[i], 7, 40, threads=1)

    threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


EXIT_WHILE_PAINTING = """
import sys, threading, time
import numpy as np
import quorvel
image = (np.arange(600 * 800 * 3) % 251).astype(np.uint8).reshape(600, 800, 3)
def work():
    while True:
        quorvel.oil_paint(image, int(sys.argv[2]), 255, threads=int(sys.argv[3]))
threading.Thread(target=work, daemon=True).start()
time.sleep(float(sys.argv[1]))
"""


@pytest.mark.parametrize("brush,threads", [(20, 0), (3, 1)])
def test_a_program_ends_normally_while_a_daemon_thread_paints(brush, threads):
    # Python stops a daemon thread as it takes the GIL back during shutdown;
    # the program must still end as it should, not abort.
    for delay in ("0.05", "0.15", "0.3"):
        run = subprocess.run([sys.executable, "-c", EXIT_WHILE_PAINTING, delay, str(brush), str(threads)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0 and run.stderr == "", (delay, run.returncode, run.stderr)


PAINT_IN_A_FINALIZER = """
import os
import numpy as np
import quorvel
class Late:
    def __del__(self):
        try:
            painted = quorvel.oil_paint(np.full((300, 200, 3), 7, np.uint8), 5, 50)
            os.write(1, b"painted %d\\n" % painted[299, 199, 0])
        except BaseException as error:
            os.write(1, ("failed %r\\n" % error).encode())
late = Late()
late.itself = late
del late  # a cycle, left to the collection made as the interpreter shuts down
"""


def test_a_finalizer_run_as_the_program_ends_paints_to_the_end():
    run = subprocess.run([sys.executable, "-c", PAINT_IN_A_FINALIZER], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "painted 7\n", "")


DATA = os.path.join(os.path.dirname(__file__), "..", "data")
ASSETS = os.path.join(os.path.dirname(__file__), "..", "..", "assets")


@pytest.mark.parametrize(
    "source,name,args",
    [
        (os.path.join(ASSETS, "default-picture.jpg"), "out.png", []),
        (os.path.join(DATA, "png_rgba_6x4.png"), "out.webp", ["-b", "2", "-s", "9"]),
        (os.path.join(DATA, "jpeg_exif_rotated_32x24.jpg"), "out.jpg", ["--quality", "80"]),
        (os.path.join(DATA, "gif_transparent_16x16.gif"), "out.tiff", []),
    ],
)
def test_paint_file_writes_the_tools_bytes(paint_exe, tmp_path, source, name, args):
    subprocess.run([paint_exe, "-q", *args, source, str(tmp_path / ("tool-" + name))], check=True)
    brush = int(args[args.index("-b") + 1]) if "-b" in args else 20
    smoothness = int(args[args.index("-s") + 1]) if "-s" in args else 20
    quality = int(args[args.index("--quality") + 1]) if "--quality" in args else 95
    quorvel.paint_file(source, tmp_path / name, brush, smoothness, quality=quality)
    assert (tmp_path / name).read_bytes() == (tmp_path / ("tool-" + name)).read_bytes()


def test_paint_file_reads_standard_input_and_writes_png_to_standard_output(paint_exe, tmp_path):
    source = os.path.join(DATA, "bmp24_5x2.bmp")
    subprocess.run([paint_exe, "-q", source, str(tmp_path / "tool.png")], check=True)
    # Text Python still holds comes out before the picture.
    code = "import quorvel; print('before'); quorvel.paint_file('-', '-')"
    with open(source, "rb") as stdin:
        run = subprocess.run([sys.executable, "-c", code], stdin=stdin, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"before\n" + (tmp_path / "tool.png").read_bytes()
    # With sys.stdout gone (as a program may set it) file descriptor 1 still takes the picture.
    code = "import sys, quorvel; sys.stdout = None; quorvel.paint_file('-', '-')"
    with open(source, "rb") as stdin:
        run = subprocess.run([sys.executable, "-c", code], stdin=stdin, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == (tmp_path / "tool.png").read_bytes()


def test_files_are_named_by_bytes_and_errors_are_python_exceptions(tmp_path):
    odd = os.path.join(os.fsencode(tmp_path), b"bad\xffname.bmp")
    with open(os.path.join(DATA, "bmp24_5x2.bmp"), "rb") as f:
        open(odd, "wb").write(f.read())
    out = os.path.join(os.fsencode(tmp_path), b"out\xfe.png")
    quorvel.paint_file(odd, out)
    assert quorvel.read_picture(out).shape == (2, 5, 3)

    # As open() raises it: errno and the name asked for, for callers to test.
    for call in (lambda name: quorvel.paint_file(name, tmp_path / "x.png"), quorvel.read_picture):
        with pytest.raises(FileNotFoundError, match="File not found") as missing:
            call(tmp_path / "missing.jpg")
        assert missing.value.errno == errno.ENOENT
        assert missing.value.filename == str(tmp_path / "missing.jpg")
    with pytest.raises(ValueError, match="not a BMP, JPEG"):
        quorvel.paint_file(os.path.join(DATA, "text_as_jpg.jpg"), tmp_path / "x.png")
    with pytest.raises(ValueError, match="too large: 61 x 45"):
        quorvel.paint_file(os.path.join(DATA, "jpeg_progressive_61x45.jpg"), tmp_path / "x.png", max_pixels=100)
    with pytest.raises(ValueError, match="unsupported output format"):
        quorvel.paint_file(os.path.join(DATA, "bmp24_5x2.bmp"), tmp_path / "x.gif")
    # A NUL would cut a name short into another file's: refused, as open() refuses it.
    source = os.fsencode(os.path.join(DATA, "bmp24_5x2.bmp"))
    with pytest.raises(ValueError, match="NUL"):
        quorvel.paint_file(source, os.fsencode(tmp_path / "x.png") + b"\0.jpg")
    with pytest.raises(ValueError, match="NUL"):
        quorvel.read_picture(source + b"\0.jpg")
    os.mkfifo(tmp_path / "fifo.png")
    with pytest.raises(OSError, match="not a regular file"):
        quorvel.paint_file(os.path.join(DATA, "bmp24_5x2.bmp"), tmp_path / "fifo.png")
    # A read-only output is kept unless forced, and the refusal says how.
    os.chmod(out, 0o444)
    for write in (lambda **kw: quorvel.paint_file(odd, out, **kw),
                  lambda **kw: quorvel.write_picture(out, picture(5, 2), **kw)):
        with pytest.raises(OSError, match=r"read-only \(the force option replaces it\)"):
            write()
        write(force=True)
    assert sorted(os.listdir(tmp_path)) == sorted([os.fsdecode(b"bad\xffname.bmp"), os.fsdecode(b"out\xfe.png"), "fifo.png"])


def test_a_files_failure_is_the_oserror_open_would_raise(tmp_path):
    source = os.path.join(DATA, "bmp24_5x2.bmp")
    locked = tmp_path / "locked.png"
    locked.write_bytes(b"keep")
    os.chmod(locked, 0o444)
    (tmp_path / "folder.png").mkdir()
    # The input, or the output, that the system refused, by name.
    cases = [
        (lambda: quorvel.paint_file(tmp_path / "folder.png", tmp_path / "x.png"), IsADirectoryError, errno.EISDIR,
         tmp_path / "folder.png"),
        (lambda: quorvel.paint_file(source, tmp_path / "folder.png"), IsADirectoryError, errno.EISDIR,
         tmp_path / "folder.png"),
        (lambda: quorvel.paint_file(source, locked), PermissionError, errno.EACCES, locked),
        (lambda: quorvel.write_picture(locked, picture(5, 2)), PermissionError, errno.EACCES, locked),
        (lambda: quorvel.paint_file(source, tmp_path / "missing" / "File not found.png"), FileNotFoundError,
         errno.ENOENT, tmp_path / "missing" / "File not found.png"),
        (lambda: quorvel.read_picture(tmp_path / "missing.png"), FileNotFoundError, errno.ENOENT,
         tmp_path / "missing.png"),
    ]
    for call, kind, number, name in cases:
        with pytest.raises(kind) as raised:
            call()
        assert (raised.value.errno, raised.value.filename) == (number, str(name))
    assert locked.read_bytes() == b"keep"


def test_names_come_back_as_given_and_a_path_named_dash_is_a_file(tmp_path, monkeypatch):
    source = os.path.join(DATA, "bmp24_5x2.bmp")
    missing = tmp_path / "missing.png"
    # e.filename is bytes for a bytes name and text for text or a path object, as open() gives it.
    for given in (os.fsencode(missing), str(missing), missing):
        inside = os.path.join(given, b"x.png" if isinstance(given, bytes) else "x.png")
        for call in (lambda: quorvel.read_picture(given), lambda: quorvel.paint_file(given, tmp_path / "x.png"),
                     lambda: quorvel.paint_file(source, inside), lambda: quorvel.write_picture(inside, picture(5, 2))):
            with pytest.raises(FileNotFoundError) as raised:
                call()
            assert type(raised.value.filename) is (bytes if isinstance(given, bytes) else str)
    with pytest.raises(FileNotFoundError) as raised:
        quorvel.read_picture(os.fsencode(missing))
    assert raised.value.filename == os.fsencode(missing)

    # The text "-" is standard input or output; a path object named "-" is
    # the file called "-" (as an output, a name without a format).
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="unsupported output format"):
        quorvel.paint_file(source, pathlib.Path("-"))
    with open(source, "rb") as f:
        (tmp_path / "-").write_bytes(f.read())
    quorvel.paint_file(pathlib.Path("-"), "painted.png")
    assert quorvel.read_picture("painted.png").shape == (2, 5, 3)
    assert sorted(os.listdir(tmp_path)) == ["-", "painted.png"]


def test_read_and_write_pictures_round_trip(tmp_path):
    rgba = picture(9, 13, c=4, seed=21)
    rgba[:, :, 3] = np.arange(13, dtype=np.uint8) * 19 + 1
    for name in ("a.png", "a.tiff", "a.webp", "a.bmp"):
        quorvel.write_picture(tmp_path / name, rgba)
        assert np.array_equal(quorvel.read_picture(tmp_path / name), rgba), name
    rgb = picture(9, 13, seed=22)
    quorvel.write_picture(tmp_path / "b.png", rgb[::-1, ::-1])
    assert np.array_equal(quorvel.read_picture(tmp_path / "b.png"), rgb[::-1, ::-1])
    repeated = np.broadcast_to(rgb[4:5], rgb.shape)
    quorvel.write_picture(tmp_path / "c.png", repeated)
    assert np.array_equal(quorvel.read_picture(tmp_path / "c.png"), repeated)
