"""Painting a collection: 200 photos of 1024 x 768 (JPEG), as a user would.

    PYTHONPATH=build/python /usr/bin/python3 bench/batch.py [--photos 200] [--brush 3 --smoothness 50]

Times, on the same files:
- quorvel-paint -o DIR -j (one process for the batch, jobs sharing the cores);
- a shell loop of single quorvel-paint calls, one process a photo;
- OpenCV's Python cv2.xphoto.oilPainting over the files (imread, paint,
  imwrite), when python3-opencv with its extra modules is installed.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PAINT = os.path.join(ROOT, "build", "quorvel-paint")


def make_photos(folder, count):
    import quorvel

    base = quorvel.read_picture(os.path.join(ROOT, "assets", "default-picture.jpg"))
    wide = np.concatenate([base, base[:, ::-1]], axis=1)
    tall = np.concatenate([wide, wide[::-1]], axis=0)
    rng = np.random.default_rng(3)
    for i in range(count):
        y, x = int(rng.integers(0, 768)), int(rng.integers(0, 1024))
        quorvel.write_picture(os.path.join(folder, f"photo{i:03d}.jpg"), np.ascontiguousarray(tall[y:y + 768, x:x + 1024]),
                              quality=90)


def opencv_loop(files, out, brush, smoothness):
    import cv2

    ratio = max(1, round(256 / (smoothness + 1)))
    for f in files:
        image = cv2.imread(f, cv2.IMREAD_COLOR)
        painted = cv2.xphoto.oilPainting(image, brush, ratio)
        cv2.imwrite(os.path.join(out, os.path.basename(f)[:-4] + ".png"), painted)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--photos", type=int, default=200)
    parser.add_argument("--brush", type=int, default=3)
    parser.add_argument("--smoothness", type=int, default=50)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quorvel-batch-")
    photos = os.path.join(work, "photos")
    os.makedirs(photos)
    make_photos(photos, args.photos)
    files = sorted(glob.glob(os.path.join(photos, "*.jpg")))
    b, s = str(args.brush), str(args.smoothness)
    results = []

    out = os.path.join(work, "batch")
    start = time.perf_counter()
    subprocess.run([PAINT, "-q", "-b", b, "-s", s, "-o", out, *files], check=True)
    results.append(("quorvel-paint -o DIR -j (default jobs)", time.perf_counter() - start))

    out = os.path.join(work, "loop")
    os.makedirs(out)
    start = time.perf_counter()
    subprocess.run(["sh", "-c", f'for f in "$@"; do "{PAINT}" -q -b {b} -s {s} "$f" "{out}/$(basename "$f" .jpg).png" '
                    '|| exit 1; done', "loop", *files], check=True)
    results.append(("shell loop of quorvel-paint IN OUT", time.perf_counter() - start))

    try:
        import cv2

        cv2.xphoto.oilPainting
        out = os.path.join(work, "opencv")
        os.makedirs(out)
        start = time.perf_counter()
        opencv_loop(files, out, args.brush, args.smoothness)
        results.append((f"OpenCV {cv2.__version__} Python loop (cv2.xphoto.oilPainting)", time.perf_counter() - start))
    except (ImportError, AttributeError):
        results.append(("OpenCV Python: not available", None))

    fastest = results[0][1]
    print(f"{args.photos} photos of 1024 x 768 at ({args.brush}, {args.smoothness}), JPEG in, PNG out:")
    print("| how | seconds | photos/s | vs quorvel-paint -j |")
    print("|---|---|---|---|")
    for name, seconds in results:
        if seconds is None:
            print(f"| {name} | | | |")
        else:
            print(f"| {name} | {seconds:.2f} | {args.photos / seconds:.1f} | {seconds / fastest:.2f}x |")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
