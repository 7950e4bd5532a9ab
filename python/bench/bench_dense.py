"""Dense fields and following on frames of independent physics (python/tests/_dense.py): opaque discs drawn by the far-field form of their Fresnel integral or the angular spectrum of their mask, seen by a camera (Gaussian beam divided out by the recording's median, gain, Poisson and read noise, 12 bits, hot and dead pixels, a dust shadow); 5.5 um pixels, 532 nm.

Cases and their goals:
  frames20, frames60  1024 x 1024, 20 or 60 particles r 10-40 um at z 2-20 mm and 2 bright ones
                      r 50-150 um at z 30-200 mm; zerpina.detect with model="opaque" and the
                      interference model (on I / I0 - 1), ranges z 2-200 mm, r 10-150 um:
                      recall >= 98 %, false <= 0.5 a frame, x, y, z, r within 3 sigma >= 90 %
  pairs               512 x 512, 4 pairs a frame 0-15 px apart laterally, depths 10 mm apart
                      (z 3-8 mm and 13-18 mm, r 15-30 um; ranges z 2-25 mm, r 10-40 um): both
                      found (each within 3 px and 2.5 mm) >= 95 %
  recording           200 frames of 512 x 512 (--quick: 60 of 384 x 384), 12 particles (z 4-16
                      mm, r 12-30 um): two crossing 6 px apart at 6 and 12 mm, one leaving the
                      field, one entering, the others drifting 1-2 px a frame;
                      python -m zerpina fit --model opaque --background median with --detect
                      --link and with --start detect --redetect 20: found >= 98 %, <= 1 identity
                      switch, <= 0.5 unmatched rows a frame, the entering one
                      picked up within 20 frames, z within 3 sigma >= 90 %, the follow's time
                      <= 25 % of --detect's

Run pinned, e.g.:
  PYTHONPATH=build/dev/python taskset -c 8-14 /usr/bin/python3 python/bench/bench_dense.py --quick
  PYTHONPATH=build/dev/python taskset -c 8-14 /usr/bin/python3 python/bench/bench_dense.py \
      --cache /tmp/dense-frames

A disc is drawn by the far-field form where r^2 / (lambda z) <= 0.002 (_dense.FAR_FRESNEL: there
it is within some 0.5 % of the exact field), by the angular spectrum of its mask otherwise (every
particle of these cases, the dust); a masked disc's centre and radius are its mask's own (its
centroid, the radius of its area). The fits integrate over the pixels (N = 1, --N), as the
frames' pixels do.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import zerpina

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _dense as dn  # noqa: E402
from _truth import Tracks, identity_switches  # noqa: E402

PIX, LAM = 5.5, 0.532  # micrometres
NEAR_Z, NEAR_R = (2e3, 20e3), (10.0, 40.0)
BRIGHT_Z, BRIGHT_R = (30e3, 200e3), (50.0, 150.0)
FRAME_RANGES = dict(z_range=(2e3, 200e3), r_range=(10.0, 150.0))
PAIR_RANGES = dict(z_range=(2e3, 25e3), r_range=(10.0, 40.0))
REC_RANGES = ((2e3, 25e3), (8.0, 40.0))
REACH = 3.0  # pixels: a detection this near a true particle is it
MODELS = ("opaque", "interference")
# The frames are averages over each pixel's area (_dense draws 4 x 4 samples a pixel): fitted with
# the models' pixel integration, N = 1, unless --N says otherwise (N = 0 samples the pixel
# centres: the discs at 2-3 mm come out some 2 sigma too small and too far).
PIXEL_N = 1.0
DRAWN = "d2"  # the renderer's version in the cached frames' names (d2: mask centroids, fewer far)


def log_uniform(rng, lo_hi, n=None):
    return np.exp(rng.uniform(np.log(lo_hi[0]), np.log(lo_hi[1]), n))


def spread(rng, count, shape, apart, inside, placed=()):
    """count lateral positions at least ``apart`` px from each other (and from ``placed``) and
    ``inside`` px within the edges."""
    half = np.array(shape) * PIX / 2
    out = [tuple(p) for p in placed]
    tries = 0
    while len(out) < len(placed) + count:
        tries += 1
        if tries > 200000:
            raise RuntimeError("no room for the particles")
        p = rng.uniform(-1, 1, 2) * (half - inside * PIX)
        if all(np.hypot(p[0] - q[0], p[1] - q[1]) >= apart * PIX for q in out):
            out.append(tuple(p))
    return np.array(out[len(placed):])


def cached(cache, name, make):
    """make() -> dict of arrays, kept in cache/name.npz when a cache folder is given."""
    path = os.path.join(cache, name + ".npz") if cache else None
    if path and os.path.exists(path):
        with np.load(path) as saved:
            return {k: saved[k] for k in saved.files}
    got = make()
    if path:
        os.makedirs(cache, exist_ok=True)
        np.savez(path, **got)
    return got


def match(truth, found, reach_z=None):
    """Index into found of the detection matched to each true particle (-1: none): the nearest
    pairs first, within REACH px (and within reach_z in depth, where given)."""
    from scipy.optimize import linear_sum_assignment

    idx = -np.ones(len(truth), int)
    if len(found) == 0 or len(truth) == 0:
        return idx
    fx, fy, fz = (found[c].to_numpy() for c in ("x", "y", "z"))
    d = np.hypot(truth[:, None, 0] - fx[None], truth[:, None, 1] - fy[None]) / PIX
    ok = d <= REACH
    cost = d.copy()
    if reach_z is not None:
        dz = np.abs(truth[:, None, 2] - fz[None])
        ok &= dz <= reach_z
        cost = cost + dz / reach_z
    cost = np.where(ok & np.isfinite(cost), cost, 1e6)
    r, c = linear_sum_assignment(cost)
    keep = ok[r, c]
    idx[r[keep]] = c[keep]
    return idx


def pulls(row, truth):
    return np.array([(row[c] - v) / row[c + "_err"] for c, v in zip("xyzr", truth)])


def others_median(frames, k):
    """The median of the series' other frames: a few frames' median that held the frame itself
    would dim its own fringes (its values pull the median their way)."""
    return dn.median_background(np.delete(frames, k, axis=0))


# -- frames of many particles -----------------------------------------------------------------

def frame_series(count, frames, seed, cache):
    shape = (1024, 1024)

    def make():
        rng = np.random.default_rng([seed, count])
        cam = dn.Camera(shape, PIX, LAM, seed)
        truths, images = [], []
        for k in range(frames):
            xy = spread(rng, count + 2, shape, 20, 10)
            z = np.concatenate([log_uniform(rng, NEAR_Z, count), log_uniform(rng, BRIGHT_Z, 2)])
            r = np.concatenate([rng.uniform(*NEAR_R, count), rng.uniform(*BRIGHT_R, 2)])
            discs = np.column_stack([xy, z, r])
            counts, held = cam.frame(discs, rng)
            discs[:, [0, 1, 3]] = held
            truths.append(discs)
            images.append(counts)
        return {"truth": np.stack(truths), "frames": np.stack(images)}

    return cached(cache, f"frames{count}_{frames}_{seed}_{DRAWN}", make)


def pull_breakdown(pulls_by, truths):
    """Lines of the opaque fits' pulls by band of depth and for the bright discs: the share
    within 3 sigma, then per parameter the share beyond 3, the median and the robust spread
    (1.4826 MAD) of the pulls."""
    p, t = np.array(pulls_by).reshape(-1, 4), np.array(truths).reshape(-1, 5)
    bands = [("z 2-3 mm", (t[:, 4] == 0) & (t[:, 2] < 3e3)),
             ("z 3-4 mm", (t[:, 4] == 0) & (t[:, 2] >= 3e3) & (t[:, 2] < 4e3)),
             ("z 4-8 mm", (t[:, 4] == 0) & (t[:, 2] >= 4e3) & (t[:, 2] < 8e3)),
             ("z 8-20 mm", (t[:, 4] == 0) & (t[:, 2] >= 8e3)),
             ("bright", t[:, 4] == 1)]
    lines = []
    for name, sel in bands:
        q = p[sel]
        if len(q) == 0:
            continue
        ok = np.mean(np.all(np.abs(q) <= 3, axis=1))
        med = np.median(q, axis=0)
        mad = 1.4826 * np.median(np.abs(q - med), axis=0)
        beyond = np.mean(np.abs(q) > 3, axis=0)
        lines.append(f"    {name:<10} {len(q):4d} within {ok:.2f}; beyond 3 / median / spread " +
                     ", ".join(f"{c} {b:.2f} {m:+.2f} {d:.2f}" for c, b, m, d in
                               zip("xyzr", beyond, med, mad)))
    return "\n".join(lines)


def case_frames(count, frames, seed, cache, threads, out, N):
    t0 = time.perf_counter()
    got = frame_series(count, frames, seed, cache)
    drawn = time.perf_counter() - t0
    stats = {m: {"true": 0, "hit": 0, "false": 0, "within": [], "bright": [0, 0],
                 "seconds": [], "pulls": [], "truths": []} for m in MODELS}
    for k in range(frames):
        truth = got["truth"][k]
        ratio = zerpina.normalise(got["frames"][k], others_median(got["frames"], k))
        for model in MODELS:
            data = ratio if model == "opaque" else ratio - 1.0
            t1 = time.perf_counter()
            found = zerpina.detect(data, PIX, LAM, N, threads=threads, model=model,
                                   **FRAME_RANGES)
            s = stats[model]
            s["seconds"].append(time.perf_counter() - t1)
            found = found[found["success"]].reset_index(drop=True)
            idx = match(truth, found)
            s["true"] += len(truth)
            s["hit"] += int((idx >= 0).sum())
            s["false"] += len(found) - int((idx >= 0).sum())
            s["bright"][0] += 2
            s["bright"][1] += int((idx[-2:] >= 0).sum())
            for t in np.flatnonzero(idx >= 0):
                p = pulls(found.iloc[idx[t]], truth[t])
                s["within"].append(bool((np.abs(p) <= 3).all()))
                s["pulls"].append(p)
                s["truths"].append([*truth[t], float(t >= count)])
        print(f"  frames{count} frame {k}: " + ", ".join(
            f"{m} {stats[m]['hit']}/{stats[m]['true']} (+{stats[m]['false']})" for m in MODELS),
            flush=True)
    for model in MODELS:
        s = stats[model]
        out.append((f"frames{count} {model}", {
            "recall": s["hit"] / s["true"], "false/frame": s["false"] / frames,
            "within 3 sigma": np.mean(s["within"]) if s["within"] else np.nan,
            "bright recall": s["bright"][1] / max(s["bright"][0], 1),
            "s/frame": float(np.median(s["seconds"]))},
            f"{frames} frames drawn in {drawn:.0f} s, N = {N:g}" + (
                "; pulls:\n" + pull_breakdown(s["pulls"], s["truths"])
                if model == "opaque" and s["pulls"] else "")))


# -- pairs --------------------------------------------------------------------------------------

def pair_series(frames, seed, cache):
    shape = (512, 512)

    def make():
        rng = np.random.default_rng([seed, 7])
        cam = dn.Camera(shape, PIX, LAM, seed)
        truths, images = [], []
        for k in range(frames):
            centres = spread(rng, 4, shape, 180, 60)
            discs = []
            for cx, cy in centres:
                gap = rng.uniform(0.0, 15.0) * PIX
                angle = rng.uniform(0, 2 * np.pi)
                z1 = rng.uniform(3e3, 8e3)
                for sign, z in ((1, z1), (-1, z1 + 10e3)):
                    discs.append([cx + sign * 0.5 * gap * np.cos(angle),
                                  cy + sign * 0.5 * gap * np.sin(angle), z,
                                  rng.uniform(15.0, 30.0)])
            discs = np.array(discs)
            counts, held = cam.frame(discs, rng)
            discs[:, [0, 1, 3]] = held
            truths.append(discs)
            images.append(counts)
        return {"truth": np.stack(truths), "frames": np.stack(images)}

    return cached(cache, f"pairs_{frames}_{seed}_{DRAWN}", make)


def case_pairs(frames, seed, cache, threads, out, N):
    t0 = time.perf_counter()
    got = pair_series(frames, seed, cache)
    drawn = time.perf_counter() - t0
    bgs = [others_median(got["frames"], k) for k in range(frames)]
    for model in MODELS:
        both, total, false, by_gap = 0, 0, 0, {}
        seconds = []
        for k in range(frames):
            truth = got["truth"][k]
            ratio = zerpina.normalise(got["frames"][k], bgs[k])
            data = ratio if model == "opaque" else ratio - 1.0
            t1 = time.perf_counter()
            found = zerpina.detect(data, PIX, LAM, N, threads=threads, model=model,
                                   **PAIR_RANGES)
            seconds.append(time.perf_counter() - t1)
            found = found[found["success"]].reset_index(drop=True)
            idx = match(truth, found, reach_z=2.5e3)
            false += len(found) - int((idx >= 0).sum())
            for p in range(0, len(truth), 2):
                gap = np.hypot(*(truth[p, :2] - truth[p + 1, :2])) / PIX
                ok = bool(idx[p] >= 0 and idx[p + 1] >= 0)
                both += ok
                total += 1
                band = "0-5" if gap < 5 else "5-10" if gap < 10 else "10-15"
                by_gap.setdefault(band, []).append(ok)
        out.append((f"pairs {model}", {"both found": both / total,
                                       "false/frame": false / frames,
                                       "s/frame": float(np.median(seconds))},
                    f"{total} pairs, drawn in {drawn:.0f} s; both found by gap (px): " + ", ".join(
                        f"{b} {np.mean(v):.2f} of {len(v)}" for b, v in sorted(by_gap.items()))))


# -- a recording ----------------------------------------------------------------------------------

def bounce(u, lo, hi):
    """u reflected into [lo, hi], as a particle bouncing off the field's edges."""
    w = hi - lo
    m = np.mod(u - lo, 2 * w)
    return lo + np.where(m > w, 2 * w - m, m)


def recording_truth(frames, size, seed):
    """(frames, 12, 4) x, y, z, r and each particle's kind."""
    rng = np.random.default_rng([seed, 11])
    half = size * PIX / 2
    t = np.arange(frames, dtype=np.float64)
    tracks = Tracks(rng, frames, PIX)
    walk, add, paths, kinds = tracks.walk, tracks.add, tracks.paths, tracks.kinds

    mid = frames // 2
    for sign, z in ((1, 6e3), (-1, 12e3)):  # cross at mid-recording, 6 px apart
        j = walk(0.1, 8.0)
        j -= j[mid]
        add(0.1 * half + sign * 1.0 * PIX * (t - mid) + j[:, 0],
            -0.15 * half + sign * 3.0 * PIX + j[:, 1], z + j[:, 2], 20.0 + 2 * sign, "crossing")
    enter, leave = int(0.3 * frames), int(0.6 * frames)
    j = walk(0.3, 10.0)
    add(-half + 2.0 * PIX * (t - enter) + j[:, 0] - j[enter, 0], 0.55 * half + j[:, 1],
        9e3 + j[:, 2], 18.0, "entering")
    j = walk(0.3, 10.0)
    add(half + 2.0 * PIX * (t - leave) + j[:, 0] - j[leave, 0], -0.6 * half + j[:, 1],
        8e3 + j[:, 2], 24.0, "leaving")
    # The rest drift 1-2 px a frame (bouncing off the field's edges) and wander a little: a
    # particle that stayed put would be in the recording's median background.
    lo, hi = -half + 30 * PIX, half - 30 * PIX
    tries = 0
    while len(paths) < 12:
        tries += 1
        if tries > 50000:
            raise RuntimeError("no room for the wandering particles")
        start = rng.uniform(lo, hi, 2)
        angle, speed = rng.uniform(0, 2 * np.pi), rng.uniform(1.0, 2.0) * PIX
        w = walk(0.3, 12.0) + [*start, log_uniform(rng, (4e3, 16e3))]
        w[:, 0] = bounce(w[:, 0] + speed * np.cos(angle) * t, lo, hi)
        w[:, 1] = bounce(w[:, 1] + speed * np.sin(angle) * t, lo, hi)
        if all(np.hypot(*(p[:, :2] - w[:, :2]).T).min() > 12 * PIX for p in paths):
            add(w[:, 0], w[:, 1], w[:, 2], rng.uniform(12.0, 30.0), "wandering")
    truth = np.stack(paths, axis=1)
    truth[:, :, 2] = np.clip(truth[:, :, 2], 4e3, 16e3)
    return truth, kinds


def recording(frames, size, seed, cache):
    def make():
        truth, kinds = recording_truth(frames, size, seed)
        rng = np.random.default_rng([seed, 12])
        cam = dn.Camera((size, size), PIX, LAM, seed)
        images = []
        half = size * PIX / 2
        for f in range(frames):
            # Particles whose rings can reach the frame are drawn (held at their masks' centres
            # and radii).
            near = np.all(np.abs(truth[f, :, :2]) < half + 60 * PIX, axis=1)
            counts, held = cam.frame(truth[f, near], rng)
            truth[f, np.flatnonzero(near)[:, None], [0, 1, 3]] = held
            images.append(counts)
        return {"truth": truth, "frames": np.stack(images), "kinds": np.array(kinds)}

    return cached(cache, f"recording2_{frames}_{size}_{seed}_{DRAWN}", make)


def score_recording(df, truth, kinds, size):
    from scipy.optimize import linear_sum_assignment

    frames = truth.shape[0]
    half = size * PIX / 2
    present = np.all(np.abs(truth[:, :, :2]) < half, axis=2)
    ok = df[df["success"]]
    got = np.full(truth.shape[:2], -1, np.int64)
    unmatched = 0
    for f, g in ok.groupby("frame"):
        d = np.hypot(truth[f, :, None, 0] - g["x"].to_numpy()[None],
                     truth[f, :, None, 1] - g["y"].to_numpy()[None]) / PIX
        d = np.where(np.isfinite(d) & present[f][:, None], d, 1e9)
        r, c = linear_sum_assignment(d)
        keep = d[r, c] <= REACH
        got[f, r[keep]] = g.index.to_numpy()[c[keep]]
        unmatched += len(g) - int(keep.sum())
    found = (got >= 0) & present
    rows = df.loc[got[found]]
    zpull = np.abs(rows["z"].to_numpy() - truth[found][:, 2]) / rows["z_err"].to_numpy()
    switches = identity_switches(df, got) if "particle" in df.columns else 0
    late = []
    for p in np.flatnonzero(kinds == "entering"):
        first = int(np.argmax(present[:, p]))
        seen = np.flatnonzero(got[first:, p] >= 0)
        late.append(int(seen[0]) if len(seen) else -1)
    return {"found": found.sum() / present.sum(), "switches": switches,
            "unmatched/frame": unmatched / frames, "entering latency": late[0] if late else -1,
            "z within 3 sigma": float(np.mean(zpull < 3)) if len(zpull) else np.nan}


def run_cli(path, args, threads, tmp, name, N):
    out = os.path.join(tmp, name + ".csv")
    (zmin, zmax), (rmin, rmax) = REC_RANGES
    cmd = [sys.executable, "-m", "zerpina", "fit", path, "--pix", str(PIX), "--wavelength",
           str(LAM),
           "--model", "opaque", "--background", "median", "--z-range", f"{zmin},{zmax}",
           "--r-range", f"{rmin},{rmax}", "--N", f"{N:g}", "--threads", str(threads), "-q",
           "-o", out, *args]
    t0 = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr}")
    import pandas as pd

    return pd.read_csv(out), seconds


def case_recording(frames, size, seed, cache, threads, out, N):
    t0 = time.perf_counter()
    got = recording(frames, size, seed, cache)
    drawn = time.perf_counter() - t0
    truth, kinds = got["truth"], got["kinds"]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "recording.npy")
        np.save(path, got["frames"])
        link = f"{8 * PIX:g}"
        det, t_det = run_cli(path, ["--detect", "--link", link, "--memory", "2"], threads, tmp,
                             "detect", N)
        fol, t_fol = run_cli(path, ["--start", "detect", "--redetect", "20"], threads, tmp,
                             "follow", N)
    for name, df, seconds in (("--detect --link", det, t_det),
                              ("--start detect --redetect 20", fol, t_fol)):
        figures = score_recording(df, truth, kinds, size)
        figures["seconds"] = seconds
        if df is fol:
            figures["time / detect's"] = t_fol / t_det
        out.append((f"recording {name}", figures,
                    f"{frames} frames of {size} x {size}, drawn in {drawn:.0f} s"))


# -- the table -------------------------------------------------------------------------------

GOALS = {"recall": (">=", 0.98), "false/frame": ("<=", 0.5), "within 3 sigma": (">=", 0.90),
         "both found": (">=", 0.95), "found": (">=", 0.98), "switches": ("<=", 1),
         "unmatched/frame": ("<=", 0.5), "entering latency": ("in", (0, 20)),
         "z within 3 sigma": (">=", 0.90), "time / detect's": ("<=", 0.25)}


def verdict(key, value):
    goal = GOALS.get(key)
    if goal is None:
        return ""
    how, bound = goal
    if how == ">=":
        return "ok" if value >= bound else "MISS"
    if how == "<=":
        return "ok" if value <= bound else "MISS"
    return "ok" if bound[0] <= value <= bound[1] else "MISS"


def table(rows):
    print(f"\n{'case':<40} {'figure':<18} {'value':>9}  {'goal':<10} ")
    for case, figures, note in rows:
        for key, value in figures.items():
            goal = GOALS.get(key)
            gtext = "" if goal is None else (f"{goal[0]} {goal[1]:g}" if goal[0] != "in"
                                             else f"{goal[1][0]}-{goal[1][1]}")
            print(f"{case:<40} {key:<18} {value:>9.3f}  {gtext:<10} {verdict(key, value)}")
        print(f"{'':<40} ({note})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="few frames, a short recording")
    ap.add_argument("--cases", nargs="*", default=["frames20", "frames60", "pairs", "recording"],
                    choices=["frames20", "frames60", "pairs", "recording"])
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--cache", default=None, help="folder keeping the drawn frames")
    ap.add_argument("--N", type=float, default=PIXEL_N,
                    help="the fits' pixel integration (default 1: the frames' pixels average)")
    args = ap.parse_args()
    n_frames = 6 if args.quick else 12
    n_pairs = 8 if args.quick else 25
    rec = (60, 384) if args.quick else (200, 512)
    print(f"# affinity {sorted(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}, "
          f"{'quick' if args.quick else 'full'}, seed {args.seed}", flush=True)
    rows = []
    for case in args.cases:
        t0 = time.perf_counter()
        if case == "frames20":
            case_frames(20, n_frames, args.seed, args.cache, args.threads, rows, args.N)
        elif case == "frames60":
            case_frames(60, n_frames, args.seed, args.cache, args.threads, rows, args.N)
        elif case == "pairs":
            case_pairs(n_pairs, args.seed, args.cache, args.threads, rows, args.N)
        else:
            case_recording(*rec, args.seed, args.cache, args.threads, rows, args.N)
        print(f"# {case}: {time.perf_counter() - t0:.0f} s", flush=True)
    table(rows)


if __name__ == "__main__":
    main()
