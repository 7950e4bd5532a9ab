"""zerpina-fit as a process against its peers in the same rounds: 10,000 detections fitted (beside the ideal, the fits' own time over the threads), 10 particles followed and one particle through 10,000 frames on 128 x 128 regions (6 threads beside 1, also in-process), with a digest of each output table."""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import zerpina
from bench_run import _IMPORTS, PIX, WAVELENGTH, cli, detections, render
from timing import timed


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def _rounds(repeats, calls):
    """Median wall time of each named call, every call once a round: a load that changes during
    the run falls on all of them alike."""
    times = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            times[name].append(timed(1, call)[0])
    return {name: statistics.median(t) for name, t in times.items()}


def _ideal_inputs(stack, det, size):
    """The regions and 6-value starts of a --detections run, as its fits get them."""
    regions, starts = [], []
    half = size // 2
    for row in det.itertuples():
        j = int(np.floor(row.x / PIX + 0.5)) + stack.shape[1] // 2 - half
        i = int(np.floor(row.y / PIX + 0.5)) + stack.shape[2] // 2 - half
        region = stack[row.frame, j:j + size, i:i + size].astype(np.float64)
        regions.append(region)
        xr = row.x - (j - stack.shape[1] // 2 + half) * PIX
        yr = row.y - (i - stack.shape[2] // 2 + half) * PIX
        level = region.mean()
        starts.append([xr, yr, row.z, row.r, level, level])
    return np.stack(regions), np.array(starts)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=1000, help="frames of the 10-particle recording")
    p.add_argument("--track-frames", type=int, default=10000, help="frames of the one particle")
    p.add_argument("--region", type=int, default=128, help="the one particle's region")
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--cases", nargs="*", default=["detections", "start", "one"],
                   choices=["detections", "start", "one"])
    p.add_argument("--keep", help="write the inputs into this folder and reuse them there")
    a = p.parse_args()
    n = a.threads
    print(f"# affinity {sorted(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}, "
          f"median of {a.repeats}")
    with tempfile.TemporaryDirectory() as tmp:
        where = a.keep or tmp
        os.makedirs(where, exist_ok=True)
        # The processes run as an installed command does: its bytecode compiled once and kept.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(q for q in sys.path if q),
                   PYTHONPYCACHEPREFIX=os.path.join(tmp, "pycache"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        rec, det_path = os.path.join(where, "rec.tif"), os.path.join(where, "det.csv")
        if not (os.path.exists(rec) and os.path.exists(det_path)):
            truth = render(rec, a.frames, 512, 10)
            np.save(os.path.join(where, "truth.npy"), truth)
            detections(truth).to_csv(det_path, index=False)
        truth = np.load(os.path.join(where, "truth.npy"))
        os.sync()  # the recording's write-back would hold up the chunks' syncs
        geometry = ["--pix", PIX, "--wavelength", WAVELENGTH]
        print("case,seconds,ratio")
        if "detections" in a.cases:
            import pandas as pd
            import tifffile

            det = pd.read_csv(det_path)
            regions, starts = _ideal_inputs(tifffile.imread(rec), det, 64)
            out = os.path.join(tmp, "det-out.csv")
            args = [rec, *geometry, "--detections", det_path, "--threads", n, "-o", out]
            cli(args, env=env)  # warm: the page cache, the bytecode
            t = _rounds(a.repeats, {
                "one": lambda: zerpina.fit_many(regions, starts, PIX, WAVELENGTH, threads=1),
                "proc": lambda: cli(args, env=env),
                "inproc": lambda: zerpina.fit_detections(rec, det, PIX, WAVELENGTH, threads=n),
                "imports": lambda: subprocess.run([sys.executable, "-c", _IMPORTS], check=True,
                                                  env=env)})
            ideal = t["one"] / n
            print(f"ideal: {len(det)} fits' own time / {n} threads,{ideal:.3f},1.00")
            print(f"zerpina-fit --detections --threads {n} (process),{t['proc']:.3f},"
                  f"{t['proc'] / ideal:.2f}x the ideal")
            print(f"fit_detections(threads={n}) (in-process),{t['inproc']:.3f},"
                  f"{t['inproc'] / ideal:.2f}x the ideal")
            print(f"python started with the run's imports alone (process),{t['imports']:.3f},"
                  f"{t['imports'] / ideal:.2f}x the ideal")
            print(f"--detections output sha256,{_digest(out)},")
            sys.stdout.flush()
        if "start" in a.cases:
            args = [rec, *geometry]
            for s in truth[0]:
                args += ["--start", ",".join(map(str, s))]
            _threads(a, "--start x 10", args, rec, truth[0], None, tmp, env)
        if "one" in a.cases:
            rec1 = os.path.join(where, f"one-{a.track_frames}.tif")
            if not os.path.exists(rec1):
                np.save(rec1 + ".npy", render(rec1, a.track_frames, 2 * a.region, 1, seed=4))
            start = np.load(rec1 + ".npy")[0, 0]
            args = [rec1, *geometry, "--start", ",".join(map(str, start)), "--region", a.region]
            _threads(a, f"--start x 1, {a.track_frames} frames, region {a.region}", args, rec1,
                     start[None], a.region, tmp, env)


def _threads(a, name, args, rec, starts, region, tmp, env):
    """The command on 1 and on a.threads threads, as a process and in-process, in the same
    rounds; whether both tables are the same bytes, and their digest."""
    n = a.threads
    outs = {k: os.path.join(tmp, f"track-{k}.csv") for k in (1, n)}
    cli(args + ["-o", outs[n], "--threads", n], env=env)  # warm
    t = _rounds(a.repeats, {
        1: lambda: cli(args + ["-o", outs[1], "--threads", 1], env=env),
        n: lambda: cli(args + ["-o", outs[n], "--threads", n], env=env),
        "in1": lambda: zerpina.track(rec, starts, PIX, WAVELENGTH, region=region, threads=1),
        "in": lambda: zerpina.track(rec, starts, PIX, WAVELENGTH, region=region, threads=n)})
    print(f"zerpina-fit {name} --threads 1 (process),{t[1]:.3f},1.00")
    print(f"zerpina-fit {name} --threads {n} (process),{t[n]:.3f},{t[1] / t[n]:.2f}x")
    print(f"track() {name} threads=1 (in-process),{t['in1']:.3f},1.00")
    print(f"track() {name} threads={n} (in-process),{t['in']:.3f},{t['in1'] / t['in']:.2f}x")
    same = _digest(outs[1]) == _digest(outs[n])
    print(f"{name}: output sha256 (1 and {n} threads the same: {same}),{_digest(outs[n])},")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
