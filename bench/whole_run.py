"""The whole command-line run as a user meets it, JPEG in and PNG out, one
fresh process per run: quorvel-paint against the same run with OpenCV
(imread, xphoto::oilPainting, imwrite), taking turns, on the default picture
and on a 4096 x 3072 photo made from it; also quorvel-paint's start-up alone.

    PYTHONPATH=build/python /usr/bin/python3 bench/whole_run.py [--runs 7]

Needs build/quorvel_opencv_paint (built when OpenCV's development files,
libopencv-dev and libopencv-contrib-dev, were installed before configuring).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.path.join(ROOT, "build")


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    import quorvel

    paint = os.path.join(BUILD, "quorvel-paint")
    opencv = os.path.join(BUILD, "quorvel_opencv_paint")
    have_opencv = os.path.exists(opencv)
    work = tempfile.mkdtemp(prefix="quorvel-whole-run-")
    default = os.path.join(ROOT, "assets", "default-picture.jpg")
    tile = quorvel.read_picture(default)
    big = np.tile(tile, (4, 4, 1))[:3072, :4096]
    large = os.path.join(work, "photo-4096x3072.jpg")
    quorvel.write_picture(large, big, quality=95)

    startups = [timed([paint, "--version"]) for _ in range(args.runs * 3)]
    print(f"quorvel-paint --version: median {statistics.median(startups) * 1000:.1f} ms "
          f"(min {min(startups) * 1000:.1f}, max {max(startups) * 1000:.1f})")
    print()
    print("| picture | B, S | quorvel-paint | OpenCV | OpenCV / quorvel-paint |")
    print("|---|---|---|---|---|")
    for picture, label in ((default, "1024 x 768"), (large, "4096 x 3072")):
        for b, s in ((3, 50), (20, 20), (20, 255)):
            ours, theirs = [], []
            out = os.path.join(work, "out.png")
            timed([paint, "-q", "-b", str(b), "-s", str(s), picture, out])  # warm the file cache
            for _ in range(args.runs):
                ours.append(timed([paint, "-q", "-b", str(b), "-s", str(s), picture, out]))
                if have_opencv:
                    theirs.append(timed([opencv, picture, os.path.join(work, "cv.png"), str(b), str(s)]))
            q = statistics.median(ours)
            if have_opencv:
                o = statistics.median(theirs)
                ratios = sorted(t / u for t, u in zip(theirs, ours))
                print(f"| {label} | {b}, {s} | {q * 1000:.0f} ms | {o * 1000:.0f} ms | {o / q:.1f}x "
                      f"(pairs {ratios[0]:.1f}-{ratios[-1]:.1f}x) |")
            else:
                print(f"| {label} | {b}, {s} | {q * 1000:.0f} ms | (no OpenCV) | |")
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
