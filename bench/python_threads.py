"""Two Python threads painting at once, each with threads=1, against one such
call alone: with the GIL released while painting, the pair takes about the
time of one call on a machine with two free cores.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_threads.py
"""

import statistics
import threading
import time

import numpy as np

import quorvel


def main():
    rng = np.random.default_rng(1)
    pictures = [rng.integers(0, 256, size=(768, 1024, 3), dtype=np.uint8) for _ in range(2)]
    brush, smoothness = 20, 20
    quorvel.oil_paint(pictures[0], brush, smoothness, threads=1)  # warm-up

    def one(i):
        quorvel.oil_paint(pictures[i], brush, smoothness, threads=1)

    singles, pairs = [], []
    for _ in range(7):
        start = time.perf_counter()
        one(0)
        singles.append(time.perf_counter() - start)
        workers = [threading.Thread(target=one, args=(i,)) for i in (0, 1)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        pairs.append(time.perf_counter() - start)
    single, pair = statistics.median(singles), statistics.median(pairs)
    print(f"1024x768 at ({brush}, {smoothness}), threads=1, median of 7:")
    print(f"  one call alone:             {single * 1000:7.1f} ms")
    print(f"  two calls in two threads:   {pair * 1000:7.1f} ms  ({pair / single:.2f}x one call; 2.00x if the GIL were held)")


if __name__ == "__main__":
    main()
