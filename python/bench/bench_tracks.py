"""Trajectories from a raw recording: detection in every frame and linking (with and without prediction), detect-then-follow, a crossing pair with and without neighbours, and the scaling of detection over threads and a LocalCluster."""

import argparse
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import tifffile

import zerpina
from _truth import Tracks, identity_switches, match
from timing import timed

PIX, WAVELENGTH = 5.5, 0.532
LEVEL, NOISE = 1000.0, 10.0
Z_RANGE, R_RANGE = (5000.0, 15000.0), (10.0, 30.0)


def scenario(frames, size, seed):
    """Truth (frames, P, 4: x, y, z, r) of particles moving a few pixels a frame: most wander,
    three enter across an edge, three leave across one, two pairs cross within 10 pixels of
    each other; no other two come within 40 pixels. Also the kind of each particle."""
    rng = np.random.default_rng(seed)
    half = size * PIX / 2
    t = np.arange(frames, dtype=np.float64)
    tracks = Tracks(rng, frames, PIX)
    jitter, add, paths, kinds = tracks.walk, tracks.add, tracks.paths, tracks.kinds

    # Two pairs crossing at frames F/3 and 2F/3, 8 and 6 pixels apart at their closest.
    for k, (at, gap) in enumerate(((frames // 3, 8.0), (2 * frames // 3, 6.0))):
        cx, cy = (-0.45 + 0.9 * k) * half, (0.3 - 0.6 * k) * half
        for sign in (1, -1):
            j = jitter(0.15, 20.0)
            j -= j[at]  # the gap exact at the meeting
            add(cx + sign * 1.2 * PIX * (t - at) + j[:, 0], cy + sign * gap / 2 * PIX + j[:, 1],
                8000.0 + 2000.0 * k + sign * 600.0 + j[:, 2], 18.0 + 2 * k + sign, "crossing")
    # Three entering across the top edge, three leaving across the bottom one, 2.5 pixels a
    # frame, at spread-out frames.
    for k in range(3):
        cross = frames * (k + 1) // 4
        j = jitter(0.5, 25.0)
        add(-half + 2.5 * PIX * (t - cross) + j[:, 0], (-0.75 + 0.6 * k) * half + j[:, 1],
            9000.0 + 800 * k + j[:, 2], 16.0 + 3 * k, "entering")
        j = jitter(0.5, 25.0)
        add(half + 2.5 * PIX * (t - cross) + j[:, 0], (-0.45 + 0.6 * k) * half + j[:, 1],
            10000.0 - 700 * k + j[:, 2], 22.0 - 2 * k, "leaving")
    # The rest wander 1.5 pixels a frame, never within 40 pixels of another particle.
    tries = 0
    while len(paths) < 20:
        tries += 1
        if tries > 20000:
            raise RuntimeError("no room for the wandering particles")
        start = rng.uniform(-0.85 * half, 0.85 * half, 2)
        w = jitter(1.5, 30.0) + [*start, rng.uniform(7000.0, 12000.0)]
        w[:, :2] = np.clip(w[:, :2], -half + 40 * PIX, half - 40 * PIX)
        if all(np.hypot(*(p[:, :2] - w[:, :2]).T).min() > 40 * PIX for p in paths):
            add(w[:, 0], w[:, 1], w[:, 2], rng.uniform(14.0, 26.0), "wandering")
    truth = np.stack(paths, axis=1)
    truth[:, :, 2] = np.clip(truth[:, :, 2], Z_RANGE[0] * 1.1, Z_RANGE[1] * 0.9)
    return truth, kinds


def render(path, truth, size, seed):
    rng = np.random.default_rng(seed + 1)
    with tifffile.TiffWriter(path) as tif:
        for f in range(truth.shape[0]):
            g = np.zeros((size, size))
            for x, y, z, r in truth[f]:
                g += zerpina.model(x, y, z, r, PIX, WAVELENGTH, (size, size), threads=6)
            image = LEVEL * (1.0 + g) + rng.normal(0.0, NOISE, (size, size))
            tif.write(np.clip(np.round(image), 0, 65535).astype(np.uint16), contiguous=True)


def cpu_seconds():
    """Busy seconds of the CPUs this process may run on, all processes' (None off Linux)."""
    try:
        mine = os.sched_getaffinity(0)
        tick = os.sysconf("SC_CLK_TCK")
        total = 0
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in mine:
                    v = [int(x) for x in fields]
                    total += sum(v[:3]) + sum(v[5:8])  # all but idle and iowait
        return total / tick
    except (OSError, AttributeError, ValueError):
        return None


class Busy:
    """Cores busy over a block: this process's CPU time and everyone else's on its CPUs, each
    over the wall time."""

    def __enter__(self):
        self.t, self.c, self.all = time.perf_counter(), time.process_time(), cpu_seconds()
        return self

    def __exit__(self, *exc):
        wall = time.perf_counter() - self.t
        self.ours = (time.process_time() - self.c) / wall
        end = cpu_seconds()
        self.others = (end - self.all) / wall - self.ours if end is not None else float("nan")


def inside(truth, size, border):
    half = size * PIX / 2
    return (np.abs(truth[:, :, 0]) < half - border * PIX) & \
        (np.abs(truth[:, :, 1]) < half - border * PIX)


def link_runs(det, truth, kinds, search_range, repeats):
    """The detections linked again with and without prediction over a few memories: the
    identity switches (all particles, and the crossing pairs' alone) and the link's time."""
    got = match(det, truth, 3.0, PIX)
    crossing = [p for p, k in enumerate(kinds) if k == "crossing"]
    print("link,predict,memory,seconds,identity_switches,crossing_switches")
    for predict in (False, True):
        for memory in (0, 2, 5, 6, 8):
            t, linked = timed(repeats, lambda: zerpina.link(det, search_range, memory,
                                                            predict=predict))
            print(f"link,{predict},{memory},{t:.3f},{identity_switches(linked, got)},"
                  f"{identity_switches(linked, got[:, crossing])}")
            sys.stdout.flush()


def report(name, df, truth, kinds, size, seconds):
    got = match(df, truth, 3.0, PIX)
    present = inside(truth, size, 0)
    deep = inside(truth, size, 32)
    found = (got >= 0) & present
    rows = df.loc[got[found]]
    t = truth[found]
    zs = np.stack([(rows[n].to_numpy() - t[:, k]) / rows[n + "_err"].to_numpy()
                   for k, n in enumerate(("x", "y", "z", "r"))], axis=1)
    within = np.abs(zs) < 3
    switches = identity_switches(df, got) if "particle" in df.columns else 0
    late = []
    for p, kind in enumerate(kinds):
        if kind != "entering":
            continue
        first_in = int(np.argmax(present[:, p]))
        seen = np.flatnonzero(got[:, p] >= 0)
        seen = seen[seen >= first_in]
        late.append(int(seen[0] - first_in) if len(seen) else -1)
    crossing = [p for p, k in enumerate(kinds) if k == "crossing"]
    cz = []
    for p in crossing:
        sel = np.flatnonzero(found[:, p])
        rr = df.loc[got[sel, p]]
        cz.append(np.abs((rr[["x", "y", "z", "r"]].to_numpy() - truth[sel, p]) /
                         rr[["x_err", "y_err", "z_err", "r_err"]].to_numpy()))
    cz = np.concatenate(cz)
    print(f"{name},{seconds:.2f},{found.sum() / present.sum():.4f},"
          f"{((got >= 0) & deep).sum() / deep.sum():.4f},"
          f"{within.all(axis=1).mean():.4f},{within.mean():.4f},"
          f"{'/'.join(f'{v:.3f}' for v in within.mean(axis=0))},{switches},"
          f"{'/'.join(map(str, late))},{np.mean(cz < 3):.4f},{np.median(cz):.2f},{cz.max():.1f}")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--seed", type=int, default=3)
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--search-range", type=float, default=8 * PIX)
    p.add_argument("--scaling-frames", type=int, default=12)
    p.add_argument("--scaling-chunk", type=int, default=1)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--skip", nargs="*", default=[], choices=["scaling", "dask", "tracks"])
    args = p.parse_args()
    truth, kinds = scenario(args.frames, args.size, args.seed)
    print(f"# {args.frames} frames of {args.size} x {args.size}, {truth.shape[1]} particles "
          f"({', '.join(f'{kinds.count(k)} {k}' for k in sorted(set(kinds)))}); affinity "
          f"{sorted(os.sched_getaffinity(0))}; load {os.getloadavg()[0]:.1f}")
    opts = dict(z_range=Z_RANGE, r_range=R_RANGE)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rec.tif")
        t0 = time.perf_counter()
        # The scaling alone needs only the first frames (the same pixels: drawn in order).
        render(path, truth if "tracks" not in args.skip else truth[:max(2, args.scaling_frames)],
               args.size, args.seed)
        print(f"# rendered in {time.perf_counter() - t0:.1f} s")
        if "tracks" not in args.skip:
            print("run,seconds,found,found_32px_in,rows_all_within_3sigma,values_within_3sigma,"
                  "x/y/z/r_within,identity_switches,entering_latency_frames,"
                  "crossing_within_3sigma,crossing_median_abs_z,crossing_max_abs_z")
            t_det, det = timed(1, lambda: zerpina.detect_frames(
                path, PIX, WAVELENGTH, search_range=args.search_range, memory=2,
                threads=args.threads, **opts))
            report(f"detect+link,{args.threads}", det, truth, kinds, args.size, t_det)
            link_runs(det, truth, kinds, args.search_range, args.repeats)
            t_fol, fol = timed(1, lambda: zerpina.track(path, "detect", PIX, WAVELENGTH,
                                                          redetect=20, threads=args.threads,
                                                          **opts))
            report(f"start_detect+redetect20,{args.threads}", fol, truth, kinds, args.size, t_fol)
            first = fol[(fol["frame"] == 0) & fol["success"]]
            t_alone, alone = timed(1, lambda: zerpina.track(path, first, PIX, WAVELENGTH,
                                                              neighbours=False,
                                                              threads=args.threads))
            report(f"start_frame0_no_neighbours,{args.threads}", alone, truth, kinds, args.size,
                   t_alone)
            t_with, with_ = timed(1, lambda: zerpina.track(path, first, PIX, WAVELENGTH,
                                                             threads=args.threads))
            report(f"start_frame0_neighbours,{args.threads}", with_, truth, kinds, args.size,
                   t_with)
            print(f"# follow / detect-every-frame time, {args.threads} threads each: "
                  f"{t_fol / t_det:.3f}")
        if "scaling" not in args.skip:
            sub = os.path.join(tmp, "sub.tif")
            warm = os.path.join(tmp, "warm.tif")
            with tifffile.TiffFile(path) as tif:
                tifffile.imwrite(sub, tif.asarray(key=range(args.scaling_frames)),
                                 contiguous=True)
                tifffile.imwrite(warm, tif.asarray(key=range(2))[:, :256, :256],
                                 contiguous=True)
            det = lambda chunk=args.scaling_chunk, **kw: zerpina.detect_frames(  # noqa
                sub, PIX, WAVELENGTH, chunk=chunk, **opts, **kw)
            print(f"# detection of {args.scaling_frames} frames, chunks of "
                  f"{args.scaling_chunk}, median of {args.repeats}; load "
                  f"{os.getloadavg()[0]:.1f}")
            # cores_busy: this process's CPU time over the wall time (all runs of a mode), at most
            # the threads asked for; others_busy: other processes' on the same CPUs (the load
            # that took cores from the run).
            print("mode,workers,seconds,frames_per_s,speedup,cores_busy,others_busy")
            with Busy() as b:
                base, ref = timed(args.repeats, lambda: det(threads=1))
            print(f"local,1,{base:.2f},{args.scaling_frames / base:.2f},1.00,{b.ours:.2f},"
                  f"{b.others:.2f}")
            with Busy() as b:
                t6, got = timed(args.repeats, lambda: det(threads=args.threads))
            assert got.equals(ref)
            print(f"local,{args.threads},{t6:.2f},{args.scaling_frames / t6:.2f},{base / t6:.2f},"
                  f"{b.ours:.2f},{b.others:.2f}")
            sys.stdout.flush()
            if "dask" not in args.skip:
                from distributed import Client, LocalCluster

                for n in (1, args.threads):
                    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                      local_directory=tmp) as cluster, Client(cluster) as client:
                        zerpina.detect_frames(warm, PIX, WAVELENGTH, client=client, chunk=1,
                                              **opts)  # the workers' imports, on a small file
                        with Busy() as b:  # the workers' CPU is in others_busy here
                            t, got = timed(args.repeats, lambda: det(client=client))
                        assert got.equals(ref)
                        print(f"dask,{n},{t:.2f},{args.scaling_frames / t:.2f},{base / t:.2f},"
                              f"{b.ours:.2f},{b.others:.2f}")
                        sys.stdout.flush()


if __name__ == "__main__":
    main()
