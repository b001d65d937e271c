"""Quorvel: the oil-painting effect, exact and fast, on numpy arrays and files.

    import quorvel
    painted = quorvel.oil_paint(picture, brush=20, smoothness=20)
    quorvel.paint_file("photo.jpg", "painted.png", brush=20, smoothness=20)

``picture`` is a ``uint8`` array of shape (height, width, 3) or (height, width, 4).
"""

import operator
import os
import sys

from ._quorvel import DEFAULT_MAX_PIXELS, __version__, oil_paint
from . import _quorvel

__all__ = ["oil_paint", "paint_file", "read_picture", "write_picture", "DEFAULT_MAX_PIXELS", "__version__"]


def _max_pixels(max_pixels):
    """The pixel limit as the library takes it: 0 for the default."""
    if max_pixels is None:
        return 0
    max_pixels = _whole(max_pixels, "max_pixels")
    if not 1 <= max_pixels <= 2**63 - 1:
        raise ValueError("max_pixels must be a pixel count from 1 to 2**63 - 1, or None for the default")
    return max_pixels


def _whole(value, name):
    """``value`` as an int, as the library's functions take numbers: a float,
    a string or anything else that is not a whole number is a TypeError."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be a whole number, not %s" % (name, type(value).__name__)) from None


def _within(value, name, low, high):
    """``value`` as a whole number within [low, high], or ValueError."""
    value = _whole(value, name)
    if not low <= value <= high:
        raise ValueError("%s must be between %d and %d" % (name, low, high))
    return value


def _quality(quality):
    # Checked here, so that a number past a C int is the same ValueError as 0.
    return _within(quality, "quality", 1, 100)


def _file_name(path):
    """``path`` as the library takes a file's name: bytes. The text "-" (str
    or bytes) stands for standard input or output; a path object always names
    a file, so ``pathlib.Path("-")`` is the file called "-"."""
    name = os.fsencode(path)
    if name == b"-" and isinstance(path, os.PathLike):
        return b"./-"
    return name


def _naming(call, *given):
    """Runs ``call``; an OSError it raises names its file as ``given`` named it,
    as open() does: bytes for bytes, text for text and path objects."""
    try:
        return call()
    except OSError as error:
        if error.filename is not None:
            failed = os.fsencode(error.filename)
            for path, name in given:
                if failed == name:
                    error.filename = os.fspath(path)
                    break
        raise


def paint_file(input, output, brush=20, smoothness=20, *, threads=0, quality=95, max_pixels=None, force=False,
               progress=None):
    """Paint the picture file ``input`` into the file ``output``.

    The same work as ``quorvel-paint input output``, through the same reader
    and writer, so the file written is byte for byte what the tool writes:
    BMP, JPEG, GIF, PNG, TIFF or WebP in (told from the content); PNG, JPEG,
    BMP, TIFF or WebP out (told from output's extension), alpha kept where
    the format holds it, colour profile and EXIF carried along. The output is
    replaced atomically; a read-only output needs ``force=True``.

    input, output: str, bytes or os.PathLike; the text "-" for standard input
        or output (PNG there), while a path object named "-" is that file.
    brush: 1-100, smoothness: 0-255 (clamped).
    threads: 0 for one per processor core.
    quality: JPEG quality, 1-100.
    max_pixels: the largest picture read, in pixels (None: DEFAULT_MAX_PIXELS).
    progress: called with the fraction of rows done.

    Raises OSError where a file could not be read or written, as open()
    raises it when the system refused (FileNotFoundError, PermissionError,
    IsADirectoryError ..., with errno and the file's name in e.filename), or
    ValueError (a damaged picture, one over the pixel limit, an unknown
    output extension).
    """
    into, outof = _file_name(input), _file_name(output)
    if outof == b"-" and sys.stdout is not None:
        sys.stdout.flush()  # the picture's bytes go to file descriptor 1 after what Python holds
    _naming(lambda: _quorvel._paint_file(into, outof, brush, smoothness, threads, _quality(quality),
                                         _max_pixels(max_pixels), bool(force), progress),
            (input, into), (output, outof))


def read_picture(path, *, max_pixels=None):
    """Read a picture file into a new uint8 array: (height, width, 3) RGB, or
    (height, width, 4) RGBA when the file has an alpha channel (even one
    that is opaque throughout)."""
    name = os.fsencode(path)
    return _naming(lambda: _quorvel._read_picture(name, _max_pixels(max_pixels)), (path, name))


def write_picture(path, image, *, quality=95, force=False):
    """Write an RGB or RGBA uint8 array to a picture file, its format told from
    the name's extension, replacing the file atomically."""
    name = os.fsencode(path)
    _naming(lambda: _quorvel._write_picture(name, image, _quality(quality), bool(force)), (path, name))
