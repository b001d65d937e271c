"""The oil-painting effect on Dask: pictures larger than one machine's memory,
and collections of files spread over a cluster.

Every output pixel depends only on the input pixels within ``brush`` of it
(its window is cut off at the picture's edges), so painting chunks that carry
a margin of ``brush`` pixels of their neighbours, and no padding at the
picture's outer edges, gives exactly the whole-picture result.
"""

import collections
import os

import numpy as np

from . import _quorvel

__all__ = ["oil_paint", "paint_files", "PaintReport"]

_EXTENSIONS = {"png": "png", "jpg": "jpg", "jpeg": "jpg", "bmp": "bmp", "tif": "tiff", "tiff": "tiff", "webp": "webp"}

PaintReport = collections.namedtuple("PaintReport", ["painted", "failed"])
PaintReport.__doc__ = """What paint_files did: ``painted`` lists (input, output) pairs written,
``failed`` lists (input, message) pairs for the files that could not be."""


def _clamp(value, low, high):
    return max(low, min(high, int(value)))


def _merge_small_chunks(chunks, depth):
    """Chunk sizes along one axis with every chunk at least ``depth`` long
    (neighbouring chunks merged), the total unchanged."""
    if depth == 0 or all(c >= depth for c in chunks):
        return tuple(chunks)
    merged = []
    current = 0
    for c in chunks:
        current += c
        if current >= depth:
            merged.append(current)
            current = 0
    if current:
        if merged:
            merged[-1] += current
        else:
            merged.append(current)
    return tuple(merged)


def _paint_block(block, brush, smoothness, threads):
    return _quorvel.oil_paint(block, brush, smoothness, threads=threads)


def oil_paint(array, brush=20, smoothness=20, *, threads=1):
    """Paint a dask array lazily with the oil-painting effect.

    array: a dask array of dtype uint8 and shape (height, width, 3) or
        (height, width, 4), in any chunking; chunks shorter than the margin
        (``brush`` pixels) are merged with their neighbours first, and the
        channels become one chunk.
    brush: 1-100 (clamped); smoothness: 0-255 (clamped).
    threads: engine threads per chunk (1 lets Dask's own workers fill the cores).

    Returns a lazy dask array of the same shape and chunks whose pixels equal,
    byte for byte, the effect run on the whole picture at once.
    """
    import dask.array as da

    if not isinstance(array, da.Array):
        raise TypeError("array must be a dask array, not " + type(array).__name__)
    if array.dtype != np.uint8:
        raise TypeError("array must have dtype uint8, not " + str(array.dtype))
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError("array must have shape (height, width, 3) or (height, width, 4), not " + str(array.shape))
    brush = _clamp(brush, 1, 100)
    smoothness = _clamp(smoothness, 0, 255)
    chunks = (
        _merge_small_chunks(array.chunks[0], brush),
        _merge_small_chunks(array.chunks[1], brush),
        (array.shape[2],),
    )
    if chunks != array.chunks:
        array = array.rechunk(chunks)
    # A side shorter than the margin is one chunk already, with no neighbour
    # to take a margin from.
    depth = {0: min(brush, array.shape[0]), 1: min(brush, array.shape[1]), 2: 0}
    return array.map_overlap(
        _paint_block,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=np.uint8,
        brush=brush,
        smoothness=smoothness,
        threads=threads,
    )


def _output_names(paths, out_dir, format, suffix):
    """quorvel-paint's batch names: each input's name without its extension,
    the suffix and the format's extension, in out_dir; collisions and outputs
    that would replace an input are refused before anything is painted."""
    try:
        extension = _EXTENSIONS[format]
    except KeyError:
        raise ValueError("format must be png, jpg, bmp, tiff or webp, not %r" % (format,)) from None
    if os.fsencode(suffix).find(b"/") >= 0:
        raise ValueError("suffix cannot hold '/'")
    out_dir = os.fsencode(out_dir)
    inputs = [os.fsencode(p) for p in paths]
    outputs, taken = [], {}
    for p in inputs:
        name = os.path.basename(p.rstrip(b"/"))
        dot = name.rfind(b".")
        stem = name if dot <= 0 else name[:dot]
        out = os.path.join(out_dir, stem + os.fsencode(suffix) + b"." + extension.encode())
        written = os.path.realpath(out)  # two names that are links to one file collide too
        if written in taken:
            raise ValueError("%r and %r would both be written to %r" % (taken[written], p, out))
        taken[written] = p
        outputs.append(out)
    for out in outputs:
        for p in inputs:
            if out == p or (os.path.exists(out) and os.path.exists(p) and os.path.samefile(out, p)):
                raise ValueError("%r would overwrite the input %r" % (out, p))
    return inputs, outputs


def _paint_one(input, output, brush, smoothness, threads, quality, max_pixels, force):
    try:
        _quorvel._paint_file(input, output, brush, smoothness, threads, quality, max_pixels, force, None)
        return input, output, None
    except (OSError, ValueError, MemoryError) as error:
        return input, output, "%s: %s" % (type(error).__name__, error)


def paint_files(paths, out_dir, brush=20, smoothness=20, *, format="png", suffix="", threads=1, quality=95,
                max_pixels=None, force=False, client=None):
    """Paint picture files on a Dask cluster, one task a file.

    Each file goes through quorvel.paint_file on some worker, so every output
    equals quorvel-paint's byte for byte, is written atomically, and the same
    limits apply. Names follow quorvel-paint's batch form (-o out_dir): each
    input's name with suffix and the format's extension; two inputs that would
    give the same name, or an output that would replace an input, are refused
    (ValueError) before anything is painted. out_dir is made if missing.

    paths: picture files (str, bytes or os.PathLike), readable by the workers.
    threads: engine threads per task (1 lets the workers' own threads fill the cores).
    client: a distributed.Client; None uses the default scheduler (a client
        made active with ``Client(...)`` or ``with client:``).

    Returns a PaintReport: the files painted and, for those that failed, why;
    one failure does not stop the others.
    """
    import dask

    inputs, outputs = _output_names(list(paths), out_dir, format, suffix)
    os.makedirs(os.fsencode(out_dir), exist_ok=True)
    tasks = [
        dask.delayed(_paint_one, pure=False)(i, o, int(brush), int(smoothness), int(threads), int(quality),
                                             int(max_pixels or 0), bool(force))
        for i, o in zip(inputs, outputs)
    ]
    if client is not None:
        results = client.gather(client.compute(tasks))
    else:
        results = dask.compute(*tasks)
    painted = [(os.fsdecode(i), os.fsdecode(o)) for i, o, error in results if error is None]
    failed = [(os.fsdecode(i), error) for i, o, error in results if error is not None]
    return PaintReport(painted, failed)
