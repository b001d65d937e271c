import os
import pathlib
import subprocess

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
    # The defaults are quorvel.oil_paint's.
    defaults = qd.oil_paint(da.from_array(pixels, chunks=(30, 30, 3)))
    assert np.array_equal(defaults.compute(scheduler="threads"), quorvel.oil_paint(pixels))


def test_wrong_arrays_are_refused():
    with pytest.raises(TypeError, match="dask array"):
        qd.oil_paint(np.zeros((4, 4, 3), dtype=np.uint8))
    with pytest.raises(TypeError, match="uint8"):
        qd.oil_paint(da.zeros((4, 4, 3), dtype=np.float32))
    with pytest.raises(ValueError, match="shape"):
        qd.oil_paint(da.zeros((4, 4), dtype=np.uint8))
    # Rows picked by a condition: how many is known only once computed.
    x = da.from_array(np.arange(4 * 4 * 3, dtype=np.uint8).reshape(4, 4, 3), chunks=2)
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        qd.oil_paint(x[x[:, 0, 0] >= 0])


DATA = os.path.join(os.path.dirname(__file__), "..", "data")


def test_paint_files_paints_the_rest_and_reports_the_broken_one(tmp_path, paint_exe):
    from distributed import Client

    files = [os.path.join(DATA, n) for n in ("bmp24_5x2.bmp", "text_as_jpg.jpg", "jpeg_progressive_61x45.jpg",
                                             "gif_transparent_16x16.gif")]
    out = tmp_path / "painted"
    with Client(processes=False, n_workers=2, threads_per_worker=1, dashboard_address=None) as client:
        report = qd.paint_files(files, out, 3, 50, suffix="-oil", client=client)
    assert [os.path.basename(o) for _, o in report.painted] == [
        "bmp24_5x2-oil.png", "jpeg_progressive_61x45-oil.png", "gif_transparent_16x16-oil.png"]
    assert len(report.failed) == 1
    assert report.failed[0][0].endswith("text_as_jpg.jpg")
    assert "not a BMP, JPEG" in report.failed[0][1]
    # Each output is the tool's own file.
    for source, written in report.painted:
        subprocess.run([paint_exe, "-q", "-b", "3", "-s", "50", source, str(tmp_path / "tool.png")], check=True)
        assert open(written, "rb").read() == (tmp_path / "tool.png").read_bytes()


def test_paint_files_refuses_colliding_names_before_painting(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    (a / "x.bmp").write_bytes(open(os.path.join(DATA, "bmp24_5x2.bmp"), "rb").read())
    (b / "x.jpg").write_bytes(open(os.path.join(DATA, "jpeg_data_named.bmp"), "rb").read())
    with pytest.raises(ValueError, match="would both be written to"):
        qd.paint_files([a / "x.bmp", b / "x.jpg"], tmp_path / "out")
    assert not (tmp_path / "out").exists()
    # Two names that are links to one file collide too.
    linked = tmp_path / "linked"
    linked.mkdir()
    os.symlink("../shared.png", linked / "x.png")
    os.symlink(tmp_path / "shared.png", linked / "y.png")
    (b / "y.bmp").write_bytes((a / "x.bmp").read_bytes())
    with pytest.raises(ValueError, match="would both be written to"):
        qd.paint_files([a / "x.bmp", b / "y.bmp"], linked)
    assert not (tmp_path / "shared.png").exists()
    (a / "p.png").write_bytes(open(os.path.join(DATA, "png_rgba_6x4.png"), "rb").read())
    with pytest.raises(ValueError, match="would overwrite the input"):
        qd.paint_files([a / "p.png"], a)
    # An output that is a hard link to an input is that input.
    (tmp_path / "hard").mkdir()
    os.link(a / "x.bmp", tmp_path / "hard" / "x.png")
    with pytest.raises(ValueError, match="would overwrite the input"):
        qd.paint_files([a / "x.bmp"], tmp_path / "hard")


def test_merged_chunks_come_back_as_the_callers():
    pixels = picture(50, 47, seed=9)
    lazy = qd.oil_paint(da.from_array(pixels, chunks=(7, 13, 3)), 20, 40)
    assert lazy.chunks == da.from_array(pixels, chunks=(7, 13, 3)).chunks
    assert np.array_equal(lazy.compute(scheduler="threads"), quorvel.oil_paint(pixels, 20, 40))
    with pytest.raises(ValueError, match="at least one pixel"):
        qd.oil_paint(da.zeros((0, 4, 3), dtype=np.uint8))


def test_paint_files_checks_its_arguments_before_anything(tmp_path):
    source = os.path.join(DATA, "bmp24_5x2.bmp")
    out = tmp_path / "out"
    for kwargs in ({"quality": 0}, {"quality": 10**12}, {"threads": -1}, {"max_pixels": 0}):
        with pytest.raises(ValueError):
            qd.paint_files([source], out, **kwargs)
    with pytest.raises(ValueError, match="empty"):
        qd.paint_files([source], "")
    with pytest.raises(ValueError, match="empty"):
        qd.paint_files([""], out)
    with pytest.raises(ValueError, match="standard input"):
        qd.paint_files(["-"], out)
    assert not out.exists()
    # One name alone is a list of one, not of its characters.
    report = qd.paint_files(source, out)
    assert report.failed == [] and [os.path.basename(o) for _, o in report.painted] == ["bmp24_5x2.png"]


def test_paint_files_reports_a_task_that_failed_on_its_worker_with_the_others_painted(tmp_path, monkeypatch):
    from distributed import Client

    real = qd._paint_one

    def dies_on_gif(input, output, *args):
        if input.endswith(b".gif"):
            raise RuntimeError("the worker was lost")
        return real(input, output, *args)

    monkeypatch.setattr(qd, "_paint_one", dies_on_gif)
    files = [os.path.join(DATA, n) for n in ("bmp24_5x2.bmp", "gif_transparent_16x16.gif", "png_rgba_6x4.png")]
    with Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as client:
        # Given, or made the default client.
        for report in (qd.paint_files(files, tmp_path / "out", client=client), qd.paint_files(files, tmp_path / "out2")):
            assert [i for i, _ in report.painted] == [files[0], files[2]]
            assert report.failed == [(files[1], "RuntimeError: the worker was lost")]


def test_a_file_that_kills_its_worker_costs_no_other_file(tmp_path):
    # Worker processes that really die: the results already made must not be
    # lost with them, nor files queued beside the bad one be given up on.
    from distributed import Client, LocalCluster

    class DieOnGif:
        def setup(self, worker):
            import quorvel.dask as q

            real = q._paint_one

            def dying(input, output, *args):
                if input.endswith(b".gif"):
                    os._exit(3)
                return real(input, output, *args)

            q._paint_one = dying

    files = [os.path.join(DATA, n) for n in ("bmp24_5x2.bmp", "gif_transparent_16x16.gif", "png_rgba_6x4.png",
                                             "jpeg_progressive_61x45.jpg", "bmp8_7x3_pal16.bmp")]
    for workers in (1, 2):
        out = tmp_path / str(workers)
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            client.register_worker_plugin(DieOnGif(), name="die-on-gif")
            report = qd.paint_files(files, out, client=client)
        assert [i for i, _ in report.painted] == [f for f in files if not f.endswith(".gif")], workers
        assert [(i, why.split(":")[0]) for i, why in report.failed] == [(files[1], "KilledWorker")], workers
        assert sorted(os.listdir(out)) == sorted(os.path.basename(f)[:-4] + ".png" for f in files if not f.endswith(".gif"))


def test_paint_files_takes_relative_names_in_the_callers_folder(tmp_path, monkeypatch):
    from distributed import Client

    mine, theirs = tmp_path / "mine", tmp_path / "theirs"
    mine.mkdir()
    theirs.mkdir()
    (mine / "a.bmp").write_bytes(open(os.path.join(DATA, "bmp24_5x2.bmp"), "rb").read())
    (theirs / "a.bmp").write_bytes(open(os.path.join(DATA, "bmp8_7x3_pal16.bmp"), "rb").read())
    # "link/.." is the folder the system finds there, not this one.
    (mine / "deep" / "er").mkdir(parents=True)
    (mine / "deep" / "b.bmp").write_bytes((theirs / "a.bmp").read_bytes())
    os.symlink(mine / "deep" / "er", mine / "link")
    monkeypatch.chdir(mine)
    with Client(processes=True, n_workers=1, threads_per_worker=1, dashboard_address=None) as client:
        client.run(os.chdir, str(theirs))  # a worker started in another folder
        # A path object named "-" is the file of that name, not standard input.
        (mine / "-").write_bytes((theirs / "a.bmp").read_bytes())
        report = qd.paint_files(["a.bmp", "link/../b.bmp", pathlib.Path("-")], "out", 3, 50, client=client)
    assert report.failed == []
    assert report.painted == [("a.bmp", str(mine / "out" / "a.png")), ("link/../b.bmp", str(mine / "out" / "b.png")),
                              ("-", str(mine / "out" / "-.png"))]
    assert quorvel.read_picture(mine / "out" / "a.png").shape == (2, 5, 3)
    assert quorvel.read_picture(mine / "out" / "b.png").shape == (3, 7, 3)
    assert not (theirs / "out").exists()
