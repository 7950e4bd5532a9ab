"""Times fit_detections on a 2,000-frame recording: local threads, LocalClusters of single-threaded workers, and the cost of a task per chunk size."""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import tifffile

import zerpina
from zerpina.recordings.runs import DEFAULT_CHUNK
from timing import timed

PIX, WAVELENGTH, RADIUS = 5.5, 0.532, 20.0


def render(path, frames, shape, seed=5):
    """A particle moving on every frame (so every fit is a new one), written as a 16-bit TIFF."""
    rng = np.random.default_rng(seed)
    truth = np.cumsum(rng.normal(0.0, 1.0, (frames, 3)) * [1.0, 1.0, 30.0], axis=0)
    truth = truth - truth.mean(axis=0) + [0.0, 0.0, 9000.0]
    truth[:, :2] = np.clip(truth[:, :2], -150, 150)
    with tifffile.TiffWriter(path) as tif:
        for x, y, z in truth:
            g = zerpina.model(x, y, z, RADIUS, PIX, WAVELENGTH, shape)
            tif.write(np.round(1000 * (1 + g) + rng.normal(0, 10, shape)).astype(np.uint16),
                      contiguous=True)
    det = pd.DataFrame({"frame": np.arange(frames), "x": truth[:, 0] + 1.0,
                        "y": truth[:, 1] - 1.0, "z": truth[:, 2] * 1.02, "r": RADIUS * 1.05})
    return det


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=2000)
    p.add_argument("--size", type=int, default=128)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 6])
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 6])
    p.add_argument("--chunks", type=int, nargs="+", default=[10, 50, 200])
    args = p.parse_args()
    from distributed import Client, LocalCluster, get_task_stream

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rec.tif")
        det = render(path, args.frames, (args.size, args.size))
        fit = lambda chunk=DEFAULT_CHUNK, **kw: zerpina.fit_detections(  # noqa
            path, det, PIX, WAVELENGTH, region=64, chunk=chunk, **kw)
        fit(threads=6)  # warm: the file in the page cache, the tables built
        print(f"# {args.frames} frames of {args.size} x {args.size}, one 64 x 64 region each, "
              f"median of {args.repeats}; affinity {sorted(os.sched_getaffinity(0))}")
        # From a further run recorded with Dask's task stream: dask_share = 1 - (time computing
        # tasks, summed) / (workers x wall time), the whole run (its start and end, the last
        # round's idle workers); gap = the median idle time between a worker's consecutive tasks,
        # gap_share = gap / (gap + mean task): what Dask costs per task.
        print("mode,workers,chunk,seconds,fits_per_s,speedup,dask_share,gap_ms,gap_share")
        base, ref = timed(args.repeats, lambda: fit(threads=1))
        print(f"local,1,{DEFAULT_CHUNK},{base:.3f},{args.frames / base:.0f},1.00,,,")
        for n in args.threads:
            if n == 1:
                continue
            t, got = timed(args.repeats, lambda: fit(threads=n))
            assert got.equals(ref)
            print(f"local,{n},{DEFAULT_CHUNK},{t:.3f},{args.frames / t:.0f},"
                  f"{base / t:.2f},,,")
        sys.stdout.flush()
        for n in args.workers:
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
                chunks = args.chunks if n == max(args.workers) else [DEFAULT_CHUNK]
                fit(client=client)  # warm the workers
                for chunk in chunks:
                    t, got = timed(args.repeats, lambda: fit(chunk=chunk, client=client))
                    assert got.equals(ref)
                    tasks = -(-args.frames // chunk)
                    # The workers' time outside the tasks, from Dask's own record of each task.
                    with get_task_stream(client) as ts:
                        t0 = time.perf_counter()
                        fit(chunk=chunk, client=client)
                        wall = time.perf_counter() - t0
                    runs = {}
                    for r in ts.data:
                        for s in r["startstops"]:
                            if s["action"] == "compute":
                                runs.setdefault(r["worker"], []).append((s["start"], s["stop"]))
                    busy = sum(b - a for v in runs.values() for a, b in v)
                    gaps = [v[i + 1][0] - v[i][1] for v in map(sorted, runs.values())
                            for i in range(len(v) - 1)]
                    gap = statistics.median(gaps) if gaps else float("nan")
                    share = 1 - busy / (n * wall)
                    print(f"dask,{n},{chunk},{t:.3f},{args.frames / t:.0f},{base / t:.2f},"
                          f"{share:.3f},{gap * 1e3:.2f},{gap / (gap + busy / tasks):.3f}")
                    sys.stdout.flush()


if __name__ == "__main__":
    main()
