"""Painting a picture larger than any one worker's memory on a Dask cluster.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_cluster.py            # 40000 x 30000 on a local cluster
    PYTHONPATH=build/python /usr/bin/python3 examples/dask_cluster.py --width 3000 --height 2000
    /usr/bin/python3 examples/dask_cluster.py --scheduler tcp://host:8786 --dir /shared/folder

Makes the input picture from tiles of the built-in picture and stores it as
zarr on disk, paints it with quorvel.dask.oil_paint into another zarr store,
then checks sampled tiles against the engine run directly on the same
neighbourhoods. Without --scheduler it starts a distributed.LocalCluster of
worker processes, each with a memory limit; with it, the same work runs on
that cluster (the folder must then be one every worker can reach).
Prints the times, each worker's peak memory against its limit, and whether the
checks passed; exits 1 if any check failed or a worker went over its limit.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def tiled_block(block, tile, block_info=None):
    """One block of the big picture: the tile repeated, by absolute position."""
    (y0, y1), (x0, x1), _ = block_info[0]["array-location"]
    th, tw, _ = tile.shape
    ys = np.arange(y0, y1) % th
    xs = np.arange(x0, x1) % tw
    return tile[ys[:, None], xs[None, :]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a local cluster)")
    parser.add_argument("--width", type=int, default=40000)
    parser.add_argument("--height", type=int, default=30000)
    parser.add_argument("--chunk", type=int, default=2048, help="chunk side in pixels (default 2048)")
    parser.add_argument("--workers", type=int, default=4, help="local worker processes (default 4)")
    parser.add_argument("--memory-limit", default="1GiB", help="per local worker (default 1GiB)")
    parser.add_argument("--brush", type=int, default=3)
    parser.add_argument("--smoothness", type=int, default=50)
    parser.add_argument("--samples", type=int, default=8, help="tiles checked against the engine (default 8)")
    parser.add_argument("--dir", help="folder for the zarr stores (default: a new temporary folder, removed after)")
    args = parser.parse_args()

    import dask
    import dask.array as da
    import zarr
    from distributed import Client, LocalCluster

    import quorvel
    import quorvel.dask as qd

    workdir = args.dir or tempfile.mkdtemp(prefix="quorvel-dask-")
    source_path = os.path.join(workdir, "source.zarr")
    painted_path = os.path.join(workdir, "painted.zarr")
    for p in (source_path, painted_path):
        shutil.rmtree(p, ignore_errors=True)

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               memory_limit=args.memory_limit, dashboard_address=None)
        client = Client(cluster)
    workers_before = set(client.scheduler_info()["workers"])
    limits = {w: info.get("memory_limit", 0) for w, info in client.scheduler_info()["workers"].items()}
    print(f"cluster: {len(limits)} workers, memory limit {min(limits.values()) / 2**30:.2f} GiB each")

    h, w, c = args.height, args.width, 3
    tile = quorvel.read_picture(os.path.join(HERE, "..", "assets", "default-picture.jpg"))
    big = da.map_blocks(tiled_block, da.empty((h, w, c), dtype=np.uint8, chunks=(args.chunk, args.chunk, c)),
                        tile=tile, dtype=np.uint8)
    start = time.perf_counter()
    big.to_zarr(source_path)
    made = time.perf_counter() - start
    print(f"source: {w} x {h} ({h * w * c / 1e9:.2f} GB of pixels) stored as zarr in {made:.1f} s")

    source = da.from_zarr(source_path)
    start = time.perf_counter()
    qd.oil_paint(source, args.brush, args.smoothness).to_zarr(painted_path)
    painted_in = time.perf_counter() - start
    print(f"painted at ({args.brush}, {args.smoothness}) into zarr in {painted_in:.1f} s "
          f"({h * w / painted_in / 1e6:.1f} Mpixel/s)")

    # Sampled tiles: each painted directly from its neighbourhood (brush pixels
    # around it, cut at the picture's edges) must equal the stored result.
    rng = np.random.default_rng(7)
    stored_source = zarr.open(source_path, mode="r")
    stored = zarr.open(painted_path, mode="r")
    b = max(1, min(100, args.brush))
    side = min(512, h, w)
    corners = [(0, 0), (h - side, w - side)] + [
        (int(rng.integers(0, h - side + 1)), int(rng.integers(0, w - side + 1))) for _ in range(max(0, args.samples - 2))]
    failures = 0
    for y, x in corners:
        ya, yb, xa, xb = max(0, y - b), min(h, y + side + b), max(0, x - b), min(w, x + side + b)
        neighbourhood = np.asarray(stored_source[ya:yb, xa:xb])
        expected = quorvel.oil_paint(neighbourhood, args.brush, args.smoothness)[y - ya:y - ya + side, x - xa:x - xa + side]
        if not np.array_equal(np.asarray(stored[y:y + side, x:x + side]), expected):
            failures += 1
            print(f"  tile at ({x}, {y}): DIFFERENT")
    print(f"checked {len(corners)} tiles of {side} x {side}: {'all equal' if failures == 0 else f'{failures} differ'}")

    peaks = client.run(peak_rss_bytes)
    over = 0
    for worker, peak in sorted(peaks.items()):
        limit = limits.get(worker, 0)
        flag = "" if not limit or peak <= limit else "  OVER THE LIMIT"
        over += bool(flag)
        print(f"  worker {worker}: peak memory {peak / 2**20:.0f} MiB of {limit / 2**20:.0f} MiB{flag}")
    restarted = workers_before - set(client.scheduler_info()["workers"])
    if restarted:
        print(f"  {len(restarted)} workers were restarted (memory limit)")
    client.close()
    if cluster is not None:
        cluster.close()
    if not args.dir:
        shutil.rmtree(workdir, ignore_errors=True)
    ok = failures == 0 and over == 0 and not restarted
    print("result: " + ("exact, and every worker stayed within its limit" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
