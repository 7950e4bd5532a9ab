"""Why detection over threads scales as it does: each task's wall and CPU time (its own thread's) on one thread and on several, the frames of a 1024 x 1024 recording of 20 particles."""

import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zerpina

PIX, WAVELENGTH = 5.5, 0.532


def frames(count, size, seed=3):
    rng = np.random.default_rng(seed)
    half = size * PIX / 2
    parts = np.column_stack([rng.uniform(-0.85 * half, 0.85 * half, (20, 2)),
                             rng.uniform(7000, 12000, 20), rng.uniform(14, 26, 20)])
    out = []
    for f in range(count):
        moved = parts + np.column_stack([rng.normal(0, 1.5 * PIX, (20, 2)), np.zeros((20, 2))])
        g = zerpina.model_many(moved, PIX, WAVELENGTH, (size, size), offset=0.0)
        out.append(1000.0 * (1.0 + g) + rng.normal(0.0, 10.0, (size, size)))
    return out


def one(frame):
    t0, c0 = time.perf_counter(), time.thread_time()
    zerpina.detect(frame, PIX, WAVELENGTH, z_range=(5000, 15000), r_range=(10, 30), threads=1)
    return time.perf_counter() - t0, time.thread_time() - c0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=12)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--threads", type=int, default=6)
    args = p.parse_args()
    stack = frames(args.frames, args.size)
    print(f"# {args.frames} frames of {args.size} x {args.size}; affinity "
          f"{sorted(os.sched_getaffinity(0))}; load {os.getloadavg()[0]:.1f}")
    print("threads,wall_s,speedup,task_wall_median_s,task_cpu_median_s,cpu_share_of_wall")
    base = None
    for n in (1, args.threads):
        with ThreadPoolExecutor(n) as pool:
            t0 = time.perf_counter()
            times = list(pool.map(one, stack))
            wall = time.perf_counter() - t0
        base = base or wall
        w = statistics.median(t for t, _ in times)
        c = statistics.median(c for _, c in times)
        print(f"{n},{wall:.2f},{base / wall:.2f},{w:.3f},{c:.3f},{c / w:.3f}")


if __name__ == "__main__":
    main()
