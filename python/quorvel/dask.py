"""The oil-painting effect on Dask: pictures larger than one machine's memory,
and collections of files spread over a cluster.

Every output pixel depends only on the input pixels within ``brush`` of it
(its window is cut off at the picture's edges), so painting chunks that carry
a margin of ``brush`` pixels of their neighbours, and no padding at the
picture's outer edges, gives exactly the whole-picture result.
"""

import collections
import math
import os

import numpy as np

from . import _max_pixels, _quality, _quorvel, _whole, _within

__all__ = ["oil_paint", "paint_files", "PaintReport"]

_EXTENSIONS = {"png": "png", "jpg": "jpg", "jpeg": "jpg", "bmp": "bmp", "tif": "tiff", "tiff": "tiff", "webp": "webp"}

PaintReport = collections.namedtuple("PaintReport", ["painted", "failed"])
PaintReport.__doc__ = """What paint_files did: ``painted`` lists (input, output) pairs written,
``failed`` lists (input, message) pairs for the files that could not be."""


def _clamp(value, name, low, high):
    """A whole number clamped into [low, high], as brush and smoothness are
    everywhere."""
    return max(low, min(high, _whole(value, name)))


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

    Returns a lazy dask array of the same shape and chunks (the channels in
    one) whose pixels equal, byte for byte, the effect run on the whole
    picture at once.
    """
    import dask.array as da

    if not isinstance(array, da.Array):
        raise TypeError("array must be a dask array, not " + type(array).__name__)
    if array.dtype != np.uint8:
        raise TypeError("array must have dtype uint8, not " + str(array.dtype))
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError("array must have shape (height, width, 3) or (height, width, 4), not " + str(array.shape))
    if any(math.isnan(size) for size in array.shape[:2]):
        raise ValueError("array must have known chunk sizes (array.compute_chunk_sizes() finds them), not shape "
                         + str(array.shape))
    if 0 in array.shape[:2]:
        raise ValueError("array must have at least one pixel, not shape " + str(array.shape))
    brush = _clamp(brush, "brush", 1, 100)
    smoothness = _clamp(smoothness, "smoothness", 0, 255)
    threads = _whole(threads, "threads")
    if threads < 0:
        raise ValueError("threads must be 0 (one per core) or more")
    threads = min(threads, 2**31 - 1)
    wanted = (array.chunks[0], array.chunks[1], (array.shape[2],))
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
    painted = array.map_overlap(
        _paint_block,
        depth=depth,
        boundary="none",
        trim=True,
        dtype=np.uint8,
        brush=brush,
        smoothness=smoothness,
        threads=threads,
    )
    # Merged chunks go back to the caller's, so that what takes only regular
    # chunks (zarr) takes the result as it took the input.
    return painted if painted.chunks == wanted else painted.rechunk(wanted)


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
    # Each input's file once, then each output looked up: a batch of many
    # thousands is checked in a moment.
    files = {}
    for p in inputs:
        try:
            status = os.stat(p)
        except OSError:
            continue
        files.setdefault((status.st_dev, status.st_ino), p)
    named = set(inputs)
    for out in outputs:
        p = out if out in named else None
        if p is None:
            try:
                status = os.stat(out)
                p = files.get((status.st_dev, status.st_ino))
            except OSError:
                pass
        if p is not None:
            raise ValueError("%r would overwrite the input %r" % (out, p))
    return inputs, outputs


def _on_cluster(client, task, inputs, outputs):
    """Each file's (input, output, error) from the cluster. Results are taken
    as each task ends, so that a worker that dies later loses none of them. A
    task whose worker died (the scheduler gives up on a task that was on
    workers that died too often, a file that kills its worker and those
    queued beside it alike) or whose result was lost is run again alone, one
    at a time, so that only a file that itself kills its worker is reported."""
    from distributed import as_completed, wait

    def outcome(future, i, o, last):
        """(input, output, error); None when the task should run again and
        this is not its `last` try."""
        error = None
        try:
            if future.status == "finished":
                return future.result()
            if future.status == "error":
                error = future.exception()
        except Exception:  # the result was lost with its worker
            pass
        if not last and (error is None or type(error).__name__ == "KilledWorker"):
            return None
        return i, o, "%s: %s" % (type(error).__name__, error) if error is not None else "task " + future.status

    futures = client.compute([task(i, o) for i, o in zip(inputs, outputs)])
    where = {future.key: n for n, future in enumerate(futures)}
    results = [None] * len(futures)
    for future in as_completed(futures):
        n = where[future.key]
        results[n] = outcome(future, inputs[n], outputs[n], last=False)
        future.release()
    for n, result in enumerate(results):
        if result is None:
            future = client.compute(task(inputs[n], outputs[n]))
            wait(future)
            results[n] = outcome(future, inputs[n], outputs[n], last=True)
            future.release()
    return results


def _paint_one(input, output, brush, smoothness, threads, quality, max_pixels, force):
    try:
        # The folder as this worker sees it: made here if missing.
        os.makedirs(os.path.dirname(output), exist_ok=True)
        _quorvel._paint_file(input, output, brush, smoothness, threads, quality, max_pixels, force, None)
        return input, output, None
    except Exception as error:  # reported with the file; the others go on
        return input, output, "%s: %s" % (type(error).__name__, error)


def _absolute(path):
    """``path`` as bytes, relative to this process's working folder, with
    nothing else changed: "link/.." keeps meaning what the system makes of it."""
    path = os.fsencode(path)
    return path if os.path.isabs(path) else os.path.join(os.fsencode(os.getcwd()), path)


def paint_files(paths, out_dir, brush=20, smoothness=20, *, format="png", suffix="", threads=1, quality=95,
                max_pixels=None, force=False, client=None):
    """Paint picture files on a Dask cluster, one task a file.

    Each file goes through quorvel.paint_file on some worker, so every output
    equals quorvel-paint's byte for byte, is written atomically, and the same
    limits apply. Names follow quorvel-paint's batch form (-o out_dir): each
    input's name with suffix and the format's extension; two inputs that would
    give the same name, or an output that would replace an input, are refused
    (ValueError) before anything is painted. out_dir is made if missing.

    Relative names are taken in the calling process's working folder (made
    absolute here), so that a worker whose working folder is another reads
    and writes the same files; on a cluster of several machines every name
    must lead to the same file on each (a shared file system), as the checks
    above are made here.

    paths: picture files (str, bytes or os.PathLike; one name alone is taken
        as a list of one), readable by the workers.
    threads: engine threads per task (1 lets the workers' own threads fill the cores).
    client: a distributed.Client; None uses the default scheduler (a client
        made active with ``Client(...)`` or ``with client:``).

    Returns a PaintReport: the files painted and, for those that failed, why
    (a worker that died on a file included); one failure does not stop the
    others. Inputs are reported as given, outputs by their absolute names.
    """
    import dask

    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    given = list(paths)
    # The text "-" would mean standard input; a path object named "-" is the file.
    if any(os.fsencode(p) == b"-" and not isinstance(p, os.PathLike) for p in given):
        raise ValueError("'-' (standard input) cannot be painted into a folder")
    brush = _clamp(brush, "brush", 1, 100)
    smoothness = _clamp(smoothness, "smoothness", 0, 255)
    threads = _within(threads, "threads", 0, 2**31 - 1)
    quality = _quality(quality)
    max_pixels = _max_pixels(max_pixels)
    if any(os.fsencode(p) == b"" for p in given) or os.fsencode(out_dir) == b"":
        raise ValueError("file and folder names cannot be empty")
    inputs = [_absolute(p) for p in given]
    out_dir = _absolute(out_dir)
    inputs, outputs = _output_names(inputs, out_dir, format, suffix)
    os.makedirs(out_dir, exist_ok=True)
    def task(i, o):
        return dask.delayed(_paint_one, pure=False)(i, o, brush, smoothness, threads, quality, max_pixels, bool(force))

    if client is None:
        try:
            from distributed import default_client

            client = default_client()
        except (ImportError, ValueError):
            pass  # no distributed client: the default scheduler
    if client is not None:
        results = _on_cluster(client, task, inputs, outputs)
    else:
        results = dask.compute(*[task(i, o) for i, o in zip(inputs, outputs)])
    painted = [(os.fsdecode(g), os.fsdecode(o)) for g, (i, o, error) in zip(given, results) if error is None]
    failed = [(os.fsdecode(g), error) for g, (i, o, error) in zip(given, results) if error is not None]
    return PaintReport(painted, failed)
