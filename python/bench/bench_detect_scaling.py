"""Why detection over threads scales as it does: each task's wall and CPU time (its own thread's) on one thread and on several, the frames of a 1024 x 1024 recording of 20 particles; a plain pool (each detection on one thread to its end) beside workers that share their threads (a worker with no frame left lends its thread to the detections still running)."""

import argparse
import os
import statistics
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zerpina
from zerpina import _core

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


def one(frame, threads=1):
    t0, c0 = time.perf_counter(), time.thread_time()
    zerpina.detect(frame, PIX, WAVELENGTH, z_range=(5000, 15000), r_range=(10, 30),
                   threads=threads)
    return time.perf_counter() - t0, time.thread_time() - c0


def shared(stack, n):
    """The frames dealt in order to n workers sharing n threads; each task's times."""
    share = _core.SharedThreads(n, max(0, n - len(stack)))
    lock, it, times = threading.Lock(), iter(stack), []

    def work():
        while True:
            with lock:
                frame = next(it, None)
            if frame is None:
                share.leave()
                return
            times.append(one(frame, share))

    pool = [threading.Thread(target=work) for _ in range(min(n, len(stack)))]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return times


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=12)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--threads", type=int, default=6)
    args = p.parse_args()
    stack = frames(args.frames, args.size)
    print(f"# {args.frames} frames of {args.size} x {args.size}; affinity "
          f"{sorted(os.sched_getaffinity(0))}; load {os.getloadavg()[0]:.1f}")
    # Task CPU time is its own thread's: borrowed threads' work is not in it when shared.
    print("mode,threads,wall_s,speedup,task_wall_median_s,task_cpu_median_s,cpu_share_of_wall")
    base = None
    for mode, n in (("pool", 1), ("pool", args.threads), ("shared", args.threads)):
        t0 = time.perf_counter()
        if mode == "pool":
            with ThreadPoolExecutor(n) as pool:
                times = list(pool.map(one, stack))
        else:
            times = shared(stack, n)
        wall = time.perf_counter() - t0
        base = base or wall
        w = statistics.median(t for t, _ in times)
        c = statistics.median(c for _, c in times)
        print(f"{mode},{n},{wall:.2f},{base / wall:.2f},{w:.3f},{c:.3f},{c / w:.3f}")


if __name__ == "__main__":
    main()
