"""Bright and near opaque discs (A = pi r^2 / (lambda z) up to about 20): single discs drawn by the angular spectrum of their 0/1 mask (python/tests/_propagated.py), 1 % noise, 5.5 um pixels, 532 nm, over a grid of r 20-80 um by z 2-20 mm; zerpina.estimate + zerpina.fit and zerpina.detect, both with model="opaque".

Per path and per band of A: the share at the true minimum (|dz| < 3 z_err and < 2 % of z), the
share wrong with success (success but not at the truth), the share reported not converged or
not found, and the median |pull| of z over those at the truth. Goal: none wrong with success.

Run pinned, e.g.:
  PYTHONPATH=build/dev/python taskset -c 8-14 /usr/bin/python3 python/bench/bench_bright.py \
      --cache /tmp/bright-frames
"""

import argparse
import os
import sys
import time

import numpy as np

import zerpina

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _dense as dn  # noqa: E402
import _propagated as pr  # noqa: E402

PIX, LAM = 5.5, 0.532
SHAPE = (256, 256)
RADII = (20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0)
DEPTHS = (2e3, 3e3, 4e3, 5e3, 6e3, 8e3, 10e3, 14e3, 20e3)
RANGES = dict(z_range=(1.5e3, 30e3), r_range=(10.0, 120.0))
BANDS = ((0.0, 1.2), (1.2, 5.0), (5.0, 1e9))
NOISE = 0.01


def draw(r, z, seed, cache, camera=False, paraxial=False):
    """The frame of one disc near the centre (its centre off the pixel grid by a random
    fraction) with 1 % noise, or recorded by _dense.Camera (gain, Poisson and read noise, 12
    bits; divided by its beam, the stuck pixels missing), and its true x, y, z, r (the mask's
    own centre and radius). paraxial: propagated with the Fresnel approximation's transfer
    function (the model's own approximation)."""
    rng = np.random.default_rng([seed, int(r), int(z)])
    x, y = rng.uniform(-0.5, 0.5, 2) * PIX
    name = f"bright_{int(r)}_{int(z)}_{seed}{'_paraxial' if paraxial else ''}.npz"
    path = os.path.join(cache, name) if cache else None
    if path and os.path.exists(path):
        with np.load(path) as f:
            clean, truth = f["clean"], f["truth"]
    else:
        clean = pr.frame([[x, y, z, r]], PIX, LAM, SHAPE, paraxial=paraxial)
        ex, ey = pr.effective_centre(x, y, r, PIX, SHAPE)
        truth = np.array([ex, ey, z, pr.effective_radius(x, y, r, PIX, SHAPE)])
        if path:
            os.makedirs(cache, exist_ok=True)
            np.savez(path, clean=clean, truth=truth)
    if camera:
        cam = dn.Camera(SHAPE, PIX, LAM, seed)
        noisy = cam.record(clean, rng) / cam.beam
        noisy.reshape(-1)[np.concatenate([cam.hot, cam.dead])] = np.nan
        return noisy, truth
    noisy = clean + rng.normal(0.0, NOISE, clean.shape)
    return noisy, truth


def verdict(z, z_err, success, truth_z):
    """'true' (|dz| < 3 z_err and < 2 %), 'biased' (within 2 % but beyond 3 z_err: the true
    minimum, shifted by what the model leaves out), 'wrong' (success more than 2 % away: another
    minimum) or 'failed' (not converged or not found)."""
    if not success or not np.isfinite(z):
        return "failed"
    dz = abs(z - truth_z)
    if dz >= 0.02 * truth_z:
        return "wrong"
    return "true" if dz < 3 * z_err else "biased"


def run_fit(data, truth, N):
    centre = (np.round(truth[0] / PIX) * PIX, np.round(truth[1] / PIX) * PIX)
    try:
        st = zerpina.estimate(data, centre, PIX, LAM, N, model="opaque", **RANGES)
    except ValueError:
        return np.nan, np.nan, np.nan, False
    f = zerpina.fit(data, st, PIX, LAM, N, model="opaque")
    return f.z, f.z_err, f.r, bool(f.success)



def run_detect(data, truth, N):
    found = zerpina.detect(data, PIX, LAM, N, model="opaque", **RANGES)
    if len(found) == 0:
        return np.nan, np.nan, np.nan, False
    d = np.hypot(found["x"] - truth[0], found["y"] - truth[1])
    k = int(np.argmin(d.to_numpy()))
    if d.iloc[k] > 3 * PIX:
        return np.nan, np.nan, np.nan, False
    row = found.iloc[k]
    return row["z"], row["z_err"], row["r"], bool(row["success"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cache", default=None, help="folder keeping the drawn frames")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--paths", nargs="*", default=["fit", "detect"])
    ap.add_argument("--verbose", action="store_true", help="one line per case")
    ap.add_argument("--camera", action="store_true",
                    help="frames recorded by _dense.Camera in place of 1 % white noise")
    ap.add_argument("--paraxial", action="store_true",
                    help="discs propagated in the Fresnel approximation (what it leaves out)")
    ap.add_argument("--N", type=int, default=1,
                    help="the model's pixel integration (the frames are pixel averages)")
    args = ap.parse_args()
    paths = {"fit": run_fit, "detect": run_detect}
    rows = {p: [] for p in args.paths}
    t0 = time.perf_counter()
    for r in RADII:
        for z in DEPTHS:
            data, truth = draw(r, z, args.seed, args.cache, args.camera, args.paraxial)
            a = np.pi * truth[3] ** 2 / (LAM * truth[2])
            for p in args.paths:
                fz, ez, fr, ok = paths[p](data, truth, args.N)
                v = verdict(fz, ez, ok, truth[2])
                pull = (fz - truth[2]) / ez if v == "true" else np.nan
                rows[p].append((a, v, pull))
                if args.verbose or v in ("wrong", "biased"):
                    print(f"  {p:6} r {r:4.0f} z {z / 1e3:5.1f} mm A {a:5.2f}: {v:6} z {fz:9.1f} "
                          f"+- {ez:7.2f} r {fr:6.2f} (true {truth[3]:.2f})", flush=True)
    print(f"# {time.perf_counter() - t0:.0f} s")
    print(f"\n{'path':<7} {'A band':<12} {'cases':>5} {'at truth':>9} {'biased':>7} "
          f"{'wrong+ok':>9} {'failed':>7} {'med|pull z|':>12}")
    for p in args.paths:
        for lo, hi in BANDS + ((0.0, 1e9),):
            sel = [t for t in rows[p] if lo <= t[0] < hi]
            if not sel:
                continue
            n = len(sel)
            at = sum(t[1] == "true" for t in sel) / n
            wrong = sum(t[1] == "wrong" for t in sel) / n
            biased = sum(t[1] == "biased" for t in sel) / n
            failed = sum(t[1] == "failed" for t in sel) / n
            pz = [abs(t[2]) for t in sel if t[1] == "true"]
            med = np.median(pz) if pz else np.nan
            band = f"{lo:g}-{hi:g}" if hi < 1e9 else f">= {lo:g}"
            print(f"{p:<7} {band:<12} {n:>5} {at:>9.2f} {biased:>7.2f} {wrong:>9.2f} {failed:>7.2f} {med:>12.2f}")


if __name__ == "__main__":
    main()
