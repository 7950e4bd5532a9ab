"""Opaque discs propagated numerically (python/tests/_propagated.py) against the package: the
opaque model's image and the far-field form 1 - 4 g + 4 (A jinc)^2 over Fresnel numbers 0.005
to 2 (--part image), and the detector on 1024 x 1024 frames of 20 discs with 3 % noise, the
opaque model beside the interference model (--part detect; --incoherent: the same frames with the
discs' intensities added, not their fields, so without their interference with each other).

Run pinned, e.g.: taskset -c 8-14 python3 python/bench/bench_propagated.py --frames 10 --cache /tmp/discs
"""

import argparse
import inspect
import os
import sys
import time

import numpy as np
from scipy.special import j1

import zerpina

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _propagated as pr  # noqa: E402

PIX, LAM = 5.5, 0.532  # micrometres
SHAPE = (1024, 1024)
ZR, RR = (20e3, 200e3), (10.0, 80.0)
NOISE = 0.03


def has_opaque():
    return "model" in inspect.signature(zerpina.model).parameters


def grid(n, p):
    return (np.floor(-n / 2) + np.arange(n)) * p


def far_field(x, y, z, r, pix, shape):
    """1 - 4 g + 4 (A jinc)^2 at the pixel centres, g the package's interference image."""
    g = zerpina.model(x, y, z, r, pix, LAM, shape)
    rho = np.hypot(grid(shape[0], pix)[:, None] - x, grid(shape[1], pix)[None, :] - y)
    u = 2 * np.pi * r * rho / (LAM * z)
    jinc = np.where(u > 0, j1(u) / np.where(u > 0, u, 1), 0.5)
    return 1 - 4 * g + 4 * (np.pi * r * r / (LAM * z) * jinc) ** 2


def opaque(x, y, z, r, pix, shape, N=0):
    return zerpina.model(x, y, z, r, pix, LAM, shape, N=N, model="opaque")


def part_image():
    """Max |model - propagated| over a 128 x 128 frame, relative to the fringe amplitude
    max |I - 1| of the propagated disc, both averaged over the same 4 x 4 samples a pixel
    (and the opaque model's own pixel integration, N = 1, beside them; and on 8 x 8 samples,
    where the mask's staircase is finer, for z up to 100 mm, whose patches fit in memory)."""
    shape = (128, 128)
    cases = [(0.005, 20.0), (0.01, 20.0), (0.02, 30.0), (0.05, 40.0), (0.1, 40.0), (0.2, 60.0),
             (0.5, 60.0), (1.0, 80.0), (1.4, 80.0), (2.0, 80.0)]
    print("max error / fringe amplitude, 128 x 128 px of 5.5 um, 532 nm, disc at (3.1, -7.7) um")
    head = f"{'F':>6} {'r um':>5} {'z mm':>7} {'amplitude':>9} {'far field':>10}"
    if has_opaque():
        head += f" {'opaque':>10} {'opaque N=1':>10} {'opaque 8x8':>10} {'N=1 8x8':>10}"
    head += f" {'seconds':>8}"
    print(head)
    for fresnel, r in cases:
        z = r * r / (LAM * fresnel)
        x, y = 3.1, -7.7
        t0 = time.perf_counter()
        ref = pr.frame([[x, y, z, r]], PIX, LAM, shape)
        sec = time.perf_counter() - t0
        re = pr.effective_radius(x, y, r, PIX, shape)
        amp = np.abs(ref - 1).max()
        ff = pr.on_subsamples(lambda X, Y, p, s: far_field(X, Y, z, re, p, s), x, y, PIX, shape)
        line = (f"{fresnel:6.3f} {r:5.0f} {z / 1e3:7.2f} {amp:9.4f} "
                f"{np.abs(ff - ref).max() / amp:10.4f}")
        if has_opaque():
            op = pr.on_subsamples(lambda X, Y, p, s: opaque(X, Y, z, re, p, s), x, y, PIX, shape)
            op1 = opaque(x, y, z, re, PIX, shape, N=1)
            line += (f" {np.abs(op - ref).max() / amp:10.4f}"
                     f" {np.abs(op1 - ref).max() / amp:10.4f}")
            if z <= 100e3:
                ref8 = pr.frame([[x, y, z, r]], PIX, LAM, shape, sub=8)
                re8 = pr.effective_radius(x, y, r, PIX, shape, sub=8)
                op8 = pr.on_subsamples(lambda X, Y, p, s: opaque(X, Y, z, re8, p, s), x, y, PIX,
                                       shape, sub=8)
                amp8 = np.abs(ref8 - 1).max()
                line += (f" {np.abs(op8 - ref8).max() / amp8:10.4f}"
                         f" {np.abs(opaque(x, y, z, re8, PIX, shape, N=1) - ref8).max() / amp8:10.4f}")
            else:
                line += f" {'-':>10} {'-':>10}"
        print(line + f" {sec:8.2f}", flush=True)


def draw(rng):
    """20 discs at least 40 px apart and 20 px inside the edges, z log-uniform, r uniform."""
    half = np.array(SHAPE) * PIX / 2
    parts = []
    while len(parts) < 20:
        x, y = rng.uniform(-1, 1, 2) * (half - 20 * PIX)
        if all(np.hypot(x - p[0], y - p[1]) >= 40 * PIX for p in parts):
            parts.append((x, y, np.exp(rng.uniform(*np.log(ZR))), rng.uniform(*RR)))
    return np.array(parts)


def frame_of(k, seed, cache, window=None, coherent=True):
    """Frame k of the seed's series: the discs (centre and radius made the mask's own) and the
    image (with coherent=False the discs' intensities added: the same discs and noise, less the
    discs' interference with each other)."""
    tag = ("" if window is None else f"_w{window}") + ("" if coherent else "_incoherent")
    path = os.path.join(cache, f"discs_{seed}_{k}{tag}.npz") if cache else None
    rng = np.random.default_rng([seed, k])
    drawn = draw(rng)
    centres = np.array([pr.effective_centre(x, y, r, PIX, SHAPE) for x, y, _, r in drawn])
    if path and os.path.exists(path):
        saved = np.load(path)
        discs = saved["discs"]
        discs[:, :2] = centres
        return discs, saved["image"]
    discs = drawn.copy()
    clean = pr.frame(discs, PIX, LAM, SHAPE, window=window, coherent=coherent)
    discs[:, 3] = [pr.effective_radius(x, y, r, PIX, SHAPE) for x, y, _, r in discs]
    image = clean + rng.normal(0.0, NOISE, SHAPE)
    if path:
        os.makedirs(cache, exist_ok=True)
        np.savez(path, discs=discs, image=image)
    discs[:, :2] = centres
    return discs, image


def match(truth, found, reach=3 * PIX):
    """Index of the found particle within reach of each true one (-1 if none), nearest first."""
    idx = -np.ones(len(truth), int)
    if len(found) == 0:
        return idx
    d = np.hypot(truth[:, None, 0] - found.x.to_numpy()[None], truth[:, None, 1] -
                 found.y.to_numpy()[None])
    used = set()
    for t, f in sorted(((t, f) for t in range(len(truth)) for f in range(len(found))),
                       key=lambda tf: d[tf]):
        if d[t, f] <= reach and idx[t] < 0 and f not in used:
            idx[t] = f
            used.add(f)
    return idx


def part_detect(frames, seed, cache, threads, window=None, coherent=True):
    variants = []
    if has_opaque():
        variants.append(("opaque", {"model": "opaque"}, False))
        variants.append(("interference", {"model": "interference"}, False))
    else:
        variants.append(("interference", {}, False))
    variants.append(("interference on 2 - I", {}, True))
    stats = {label: {"recalled": 0, "false": 0, "found": 0, "within": [], "pulls": [],
                     "fresnel": [], "false_near": 0, "seconds": []} for label, _, _ in variants}
    total = 0
    for k in range(frames):
        t0 = time.perf_counter()
        discs, image = frame_of(k, seed, cache, window, coherent)
        drawn = time.perf_counter() - t0
        total += len(discs)
        line = f"frame {k}: drawn in {drawn:.1f} s;"
        for label, options, invert in variants:
            data = 2.0 - image if invert else image
            t0 = time.perf_counter()
            found = zerpina.detect(data, PIX, LAM, z_range=ZR, r_range=RR, threads=threads,
                                   **options)
            s = stats[label]
            s["seconds"].append(time.perf_counter() - t0)
            found = found[found["success"]]
            idx = match(discs, found)
            s["found"] += len(found)
            s["recalled"] += int((idx >= 0).sum())
            s["false"] += len(found) - int((idx >= 0).sum())
            extra = np.setdiff1d(np.arange(len(found)), idx[idx >= 0])
            if len(extra):
                gap = np.hypot(found.x.to_numpy()[extra, None] - discs[None, :, 0],
                               found.y.to_numpy()[extra, None] - discs[None, :, 1]).min(axis=1)
                s["false_near"] += int((gap <= 20 * PIX).sum())
            for t in np.flatnonzero(idx >= 0):
                row = found.iloc[idx[t]]
                pull = [(row[c] - v) / row[c + "_err"] for c, v in zip("xyzr", discs[t])]
                s["pulls"].append(pull)
                s["within"].append(all(abs(p) <= 3 for p in pull))
                s["fresnel"].append(discs[t, 3] ** 2 / (LAM * discs[t, 2]))
            hits = int((idx >= 0).sum())
            line += f" {label} {hits}/{len(discs)} (+{len(found) - hits})"
        print(line, flush=True)
    print(f"\n{frames} frames of {SHAPE[0]} x {SHAPE[1]}, {total} discs, r {RR} um, z {ZR} um, "
          f"noise {NOISE}")
    for label, _, _ in variants:
        s = stats[label]
        pulls = np.array(s["pulls"]).reshape(-1, 4)
        print(f"{label}: recall {s['recalled'] / total:.4f} ({s['recalled']}/{total}), false "
              f"{s['false'] / max(s['found'], 1):.4f} ({s['false']}/{s['found']}), within 3 "
              f"sigma (x, y, z, r) {np.mean(s['within']) if s['within'] else np.nan:.3f}, "
              f"median seconds {np.median(s['seconds']):.2f}")
        print(f"   false detections within 20 px of a disc: {s['false_near']} of {s['false']}")
        if len(pulls):
            fr, ok = np.array(s["fresnel"]), np.array(s["within"])
            print("   within 3 sigma by Fresnel number: " + ", ".join(
                f"[{lo:g}, {hi:g}) {ok[(fr >= lo) & (fr < hi)].mean():.3f} of "
                f"{int(((fr >= lo) & (fr < hi)).sum())}"
                for lo, hi in ((0, 0.03), (0.03, 0.1), (0.1, 0.3), (0.3, 1))
                if ((fr >= lo) & (fr < hi)).any()))
            print("   pulls (found - true) / err:   " + "  ".join(
                f"{c}: median {np.median(pulls[:, i]):+.2f} mean {np.mean(pulls[:, i]):+.2f} "
                f"std {np.std(pulls[:, i]):.2f} in 3 {np.mean(np.abs(pulls[:, i]) <= 3):.3f}"
                for i, c in enumerate("xyzr")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--part", choices=("image", "detect", "all"), default="all")
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--cache", default=None, help="folder keeping the drawn frames")
    ap.add_argument("--window", type=int, default=None,
                    help="each disc's patch side in pixels (default: _propagated's)")
    ap.add_argument("--incoherent", action="store_true",
                    help="add the discs' intensities, not their fields: frames without the discs' "
                         "interference with each other, the same discs and noise otherwise")
    args = ap.parse_args()
    if args.part in ("image", "all"):
        part_image()
    if args.part in ("detect", "all"):
        part_detect(args.frames, args.seed, args.cache, args.threads, args.window,
                    not args.incoherent)


if __name__ == "__main__":
    main()
