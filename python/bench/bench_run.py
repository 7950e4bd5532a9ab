"""Whole runs against their own fits: zerpina-fit --detections as a process, fit_detections in-process and the ideal (one fit's time x fits / threads) on a generated 1,000-frame recording of 10 particles a frame; tracking of 10 particles and of one particle on 1 and 6 threads, as a process and in-process, with whether both give the same bytes."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import tifffile

import zerpina
from timing import timed

PIX, WAVELENGTH = 5.5, 0.532


def _grid(n, size, margin):
    """n positions (frame coordinates) spread over a size x size frame, 100 pixels apart at least."""
    side = int(np.ceil(np.sqrt(n)))
    step = (size - 2 * margin) / max(side - 1, 1)
    pts = [((margin + step * (k // side)) - size / 2, (margin + step * (k % side)) - size / 2)
           for k in range(n)]
    return np.array(pts) * PIX


def render(path, frames, size, particles, seed=3):
    """A uint16 TIFF of particles wandering a little (each fit a new one); their truth (F, P, 4)."""
    rng = np.random.default_rng(seed)
    base = _grid(particles, size, 70)
    walk = np.cumsum(rng.normal(0.0, 0.4, (frames, particles, 2)), axis=0) * PIX
    walk -= walk[0]
    truth = np.empty((frames, particles, 4))
    truth[:, :, :2] = base + np.clip(walk, -15 * PIX, 15 * PIX)
    truth[:, :, 2] = rng.uniform(7000, 11000, particles) + np.cumsum(
        rng.normal(0, 20, (frames, particles)), axis=0)
    truth[:, :, 3] = rng.uniform(15, 25, particles)
    w = 128  # each particle drawn on a 128 x 128 window around it: its rings reach no farther
    with tifffile.TiffWriter(path) as tif:
        for f in range(frames):
            g = np.zeros((size, size))
            for x, y, z, r in truth[f]:
                j = int(np.floor(x / PIX + 0.5)) + size // 2 - w // 2
                i = int(np.floor(y / PIX + 0.5)) + size // 2 - w // 2
                j, i = min(max(j, 0), size - w), min(max(i, 0), size - w)
                xr = x - (j - size // 2 + w // 2) * PIX
                yr = y - (i - size // 2 + w // 2) * PIX
                g[j:j + w, i:i + w] += zerpina.model(xr, yr, z, r, PIX, WAVELENGTH, (w, w))
            image = 1000 * (1 + g) + rng.normal(0, 10, (size, size))
            tif.write(np.clip(np.round(image), 0, 65535).astype(np.uint16), contiguous=True)
    return truth


def detections(truth):
    f, p = np.meshgrid(np.arange(truth.shape[0]), np.arange(truth.shape[1]), indexing="ij")
    t = truth.reshape(-1, 4)
    return pd.DataFrame({"frame": f.ravel(), "particle": p.ravel(), "x": t[:, 0] + 2.0,
                         "y": t[:, 1] - 2.0, "z": t[:, 2] * 1.02, "r": t[:, 3] * 1.05})


def cli(args, command=None, env=None):
    if env is None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    command = command or [sys.executable, "-m", "zerpina", "fit"]
    return subprocess.run([*command, *map(str, args), "-q"], check=True, env=env)


# What a --detections run imports, alone: the process's fixed cost before its first frame.
_IMPORTS = ("import zerpina.cli; zerpina.cli.tune_process(); "
            "import zerpina.cli.detections, zerpina.recordings.fit_detections, zerpina.frames, "
            "tifffile")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=1000)
    p.add_argument("--size", type=int, default=512)
    p.add_argument("--particles", type=int, default=10)
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--track-frames", type=int, default=10000, help="frames of the one-particle run")
    p.add_argument("--skip", nargs="*", default=[], choices=["detections", "track", "one"])
    p.add_argument("--script", help="also time this zerpina-fit console script (e.g. a venv's "
                   "bin/zerpina-fit) on the detections")
    a = p.parse_args()
    n = a.threads
    print(f"# affinity {sorted(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}, "
          f"median of {a.repeats}")
    with tempfile.TemporaryDirectory() as tmp:
        rec = os.path.join(tmp, "rec.tif")
        truth = render(rec, a.frames, a.size, a.particles)
        det = detections(truth)
        det_path = os.path.join(tmp, "det.csv")
        det.to_csv(det_path, index=False)
        out = os.path.join(tmp, "out.csv")
        fits = len(det)
        print("case,seconds,ratio")
        if "detections" not in a.skip:
            # The ideal: every fit of the run (one thread, one fit_many call) over the threads.
            stack = tifffile.imread(rec)
            regions, starts = [], []
            for row in det.itertuples():
                j = int(np.floor(row.x / PIX + 0.5)) + a.size // 2 - 32
                i = int(np.floor(row.y / PIX + 0.5)) + a.size // 2 - 32
                regions.append(stack[row.frame, j:j + 64, i:i + 64].astype(np.float64))
                xr = row.x - (j - a.size // 2 + 32) * PIX
                yr = row.y - (i - a.size // 2 + 32) * PIX
                lvl = regions[-1].mean()
                starts.append([xr, yr, row.z, row.r, lvl, lvl])
            regions, starts = np.stack(regions), np.array(starts)
            args = [rec, "--pix", PIX, "--wavelength", WAVELENGTH, "--detections", det_path,
                    "--threads", n, "-o", out]
            # The processes run as an installed command does: its bytecode compiled once and
            # kept, even where the environment says to write none.
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                       PYTHONPYCACHEPREFIX=os.path.join(tmp, "pycache"))
            env.pop("PYTHONDONTWRITEBYTECODE", None)
            # The recording just written: its write-back would hold up the chunks' fsyncs.
            os.sync()
            cli(args, env=env)  # warm: the page cache, the bytecode
            # Each case once per round, the rounds one after another: a machine whose load
            # changes during the run changes every case alike, and the ratios hold.
            cases = {"one": lambda: zerpina.fit_many(regions, starts, PIX, WAVELENGTH, threads=1),
                     "proc": lambda: cli(args, env=env),
                     "imports": lambda: subprocess.run([sys.executable, "-c", _IMPORTS],
                                                       check=True, env=env),
                     "inproc": lambda: zerpina.fit_detections(rec, det, PIX, WAVELENGTH,
                                                              threads=n)}
            if a.script:
                cases["script"] = lambda: cli(args, [a.script], env=env)
            times = {name: [] for name in cases}
            for _ in range(a.repeats):
                for name, call in cases.items():
                    times[name].append(timed(1, call)[0])
            one, proc, imports, inproc = (statistics.median(times[k])
                                          for k in ("one", "proc", "imports", "inproc"))
            script = statistics.median(times["script"]) if a.script else None
            ideal = one / n
            print(f"ideal {fits} fits / {n} threads ({one / fits * 1e3:.3f} ms a fit),"
                  f"{ideal:.3f},1.00")
            print(f"zerpina-fit --detections --threads {n} (process),{proc:.3f},{proc / ideal:.2f}")
            if script is not None:
                print(f"{a.script} --detections --threads {n},{script:.3f},{script / ideal:.2f}")
            print(f"python start and the run's imports alone (process),{imports:.3f},"
                  f"{imports / ideal:.2f}")
            print(f"fit_detections(threads={n}) in-process,{inproc:.3f},{inproc / ideal:.2f}")
            sys.stdout.flush()
        if "track" not in a.skip:
            starts = [f"{x},{y},{z},{r}" for x, y, z, r in truth[0]]
            args = [rec, "--pix", PIX, "--wavelength", WAVELENGTH]
            for s in starts:
                args += ["--start", s]
            _tracking(a, f"--start x {a.particles} (followed together)", rec, truth[0], args,
                      tmp)
        if "one" not in a.skip:
            rec1 = os.path.join(tmp, "one.tif")
            t = render(rec1, a.track_frames, 128, 1, seed=4)
            args = [rec1, "--pix", PIX, "--wavelength", WAVELENGTH,
                    "--start", ",".join(map(str, t[0, 0]))]
            _tracking(a, f"--start x 1 through {a.track_frames} frames", rec1, t[0], args, tmp)


def _alternating(repeats, calls):
    """Median wall time of each call, the calls run in turn so that the load falls on all alike."""
    times = [[] for _ in calls]
    for _ in range(repeats):
        for k, call in enumerate(calls):
            t, _ = timed(1, call)
            times[k].append(t)
    return [statistics.median(t) for t in times]


# What a --start run imports, alone: the process's fixed cost before its first frame.
_START_IMPORTS = ("import zerpina.cli; zerpina.cli.tune_process(); import zerpina.cli.start, "
                  "zerpina.recordings.follow, zerpina.frames, tifffile")


def _tracking(a, name, rec, starts, args, tmp):
    """zerpina-fit as a process and track() in-process, one thread against a.threads, and the
    process's imports alone, all in turn in the same rounds; whether the two tables are the
    same bytes."""
    n = a.threads
    outs = {k: os.path.join(tmp, f"track{k}.csv") for k in (1, n)}
    # The processes run as an installed command does: its modules' bytecode compiled once and
    # kept (here in a folder of the run's), even where the environment says to write none.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               PYTHONPYCACHEPREFIX=os.path.join(tmp, "pycache"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    subprocess.run([sys.executable, "-c", _START_IMPORTS], check=True, env=env)  # compiled
    t1, tn, i1, i_n, imports = _alternating(a.repeats, [
        lambda: cli(args + ["-o", outs[1], "--threads", 1], env=env),
        lambda: cli(args + ["-o", outs[n], "--threads", n], env=env),
        lambda: zerpina.track(rec, starts, PIX, WAVELENGTH, threads=1),
        lambda: zerpina.track(rec, starts, PIX, WAVELENGTH, threads=n),
        lambda: subprocess.run([sys.executable, "-c", _START_IMPORTS], check=True, env=env)])
    with open(outs[1], "rb") as f1, open(outs[n], "rb") as fn:
        same = f1.read() == fn.read()
    print(f"zerpina-fit {name} --threads 1 (process),{t1:.3f},1.00")
    print(f"zerpina-fit {name} --threads {n} (process),{tn:.3f},{t1 / tn:.2f}x")
    print(f"track() {name} threads=1 (in-process),{i1:.3f},1.00")
    print(f"track() {name} threads={n} (in-process),{i_n:.3f},{i1 / i_n:.2f}x")
    # The process's ratio cannot pass this: its fixed cost on both sides of the in-process runs.
    print(f"python start and a --start run's imports alone (process),{imports:.3f},"
          f"ceiling {(imports + i1) / (imports + i_n):.2f}x")
    print(f"{name}: tables of 1 and {n} threads the same bytes,{same},")
    sys.stdout.flush()

if __name__ == "__main__":
    main()
