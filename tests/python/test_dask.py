import dask
import dask.array as da
import numpy as np
import pytest

import quorvel
import quorvel.dask as qd


def picture(h, w, c=3, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 5, size=(h, w, c)) * 60 + rng.integers(0, 7, size=(h, w, c))).astype(np.uint8)


CASES = [
    # (height, width, channels, brush, chunks)
    (97, 83, 3, 1, (10, 10)),
    (97, 83, 3, 2, (2, 2)),  # chunks equal to the brush
    (97, 83, 3, 20, (7, 13)),  # chunks smaller than the brush
    (97, 83, 4, 20, (20, 20)),
    (97, 83, 3, 20, (21, 21)),  # one more than the brush
    (97, 83, 3, 20, (31, 17)),  # odd primes
    (120, 150, 3, 100, (40, 40)),  # brush larger than every chunk and than the picture's half
    (97, 83, 3, 5, (97, 83)),  # the whole picture as one chunk
    (1, 1, 3, 3, (1, 1)),
    (1, 57, 3, 3, (1, 5)),
    (57, 1, 4, 3, (5, 1)),
    (33, 29, 4, 7, (3, 29)),
]


@pytest.mark.parametrize("h,w,c,brush,chunks", CASES)
def test_chunked_painting_equals_the_whole_picture(h, w, c, brush, chunks):
    pixels = picture(h, w, c, seed=h * w + brush)
    expected = quorvel.oil_paint(pixels, brush, 40, threads=1)
    lazy = qd.oil_paint(da.from_array(pixels, chunks=chunks + (c,)), brush, 40)
    assert isinstance(lazy, da.Array)
    with dask.config.set(scheduler="threads"):
        got = lazy.compute()
    assert np.array_equal(got, expected)


def test_padding_the_outer_edges_would_differ():
    # The effect cuts its window at the picture's edge; a mirrored margin
    # would add pixels that are not there and change the edge pixels.
    pixels = picture(60, 60, seed=5)
    expected = quorvel.oil_paint(pixels, 6, 40)
    reflected = da.from_array(pixels, chunks=(20, 20, 3)).map_overlap(
        lambda b: quorvel.oil_paint(b, 6, 40), depth={0: 6, 1: 6, 2: 0}, boundary="reflect", dtype=np.uint8
    )
    assert not np.array_equal(reflected.compute(scheduler="threads"), expected)
    ours = qd.oil_paint(da.from_array(pixels, chunks=(20, 20, 3)), 6, 40)
    assert np.array_equal(ours.compute(scheduler="threads"), expected)


def test_wrong_arrays_are_refused():
    with pytest.raises(TypeError, match="dask array"):
        qd.oil_paint(np.zeros((4, 4, 3), dtype=np.uint8))
    with pytest.raises(TypeError, match="uint8"):
        qd.oil_paint(da.zeros((4, 4, 3), dtype=np.float32))
    with pytest.raises(ValueError, match="shape"):
        qd.oil_paint(da.zeros((4, 4), dtype=np.uint8))
