"""The oil-painting effect on Dask: pictures larger than one machine's memory,
and collections of files spread over a cluster.

Every output pixel depends only on the input pixels within ``brush`` of it
(its window is cut off at the picture's edges), so painting chunks that carry
a margin of ``brush`` pixels of their neighbours, and no padding at the
picture's outer edges, gives exactly the whole-picture result.
"""

import numpy as np

from . import _quorvel

__all__ = ["oil_paint"]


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


def oil_paint(array, brush=3, smoothness=50, *, threads=1):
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
