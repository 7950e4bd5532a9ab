"""The opaque detector on overlapping pairs and on particles at an edge, frames drawn by this
script's own renderer: each disc's field in the Fresnel approximation (its radial integral by
quadrature of scipy.special.j0, the far field with scipy.special.j1 where the Fresnel number is
small), I = |1 - sum U_k|^2 averaged over 3 x 3 points a pixel, with shot, read and quantisation
noise. Nothing of zerpina's formulas draws a frame.

pairs: 8 pairs a 1024 x 1024 frame, centres 0 to 15 px apart, depths 10 mm apart: both found.
edge: 8 particles a 512 x 512 frame, 1 to 8 px inside an edge or up to 6 px outside it: found,
pulls (error / uncertainty) and z errors at a converged status. inner: the same 60 to 90 px
inside, the peer that tells the edge's share of the pulls from the model's.

Run pinned, e.g.: taskset -c 8-14 python3 python/bench/bench_pairs.py --case pairs --frames 6
"""

import argparse
import time

import numpy as np
from scipy.special import j0, j1

import zerpina

PIX, LAM = 5.5, 0.532  # micrometres
ZR, RR = (2000.0, 20000.0), (10.0, 40.0)
SUB = 3  # points a pixel side (--sub)
REACH = 1.0  # a field drawn out to where its fringe is 1 / REACH pixels wide (--reach)
NPIX = 1  # the fits average their model over each pixel, as the camera does (--point: 0)


def grid(n, p=PIX):
    return (np.floor(-n * 0.5) + np.arange(n)) * p


def radial_field(z, r, rho):
    """U(rho) of an opaque disc of radius r at distance z (Fresnel approximation): the field
    scattered, so that the transmitted field is 1 - U."""
    k = 2 * np.pi / LAM
    fres = r * r / (LAM * z)
    if fres < 0.02:
        v = k * r * rho / z
        jinc = np.where(v > 1e-9, 2 * j1(v) / np.where(v > 1e-9, v, 1), 1.0)
        return -1j * np.pi * fres * jinc * np.exp(1j * k * rho * rho / (2 * z))
    # Gauss-Legendre over the disc's radius, enough nodes for J0's and the phase's turns.
    turns = k * r * rho.max() / z / np.pi + fres
    n = int(min(6000, max(64, 4 * turns)))
    t, w = np.polynomial.legendre.leggauss(n)
    s = 0.5 * r * (t + 1)
    w = 0.5 * r * w
    out = np.empty(rho.shape, complex)
    phase_s = np.exp(1j * k * s * s / (2 * z)) * s * w
    for lo in range(0, rho.size, 2048):
        rr = rho[lo:lo + 2048]
        out[lo:lo + 2048] = j0(k * rr[:, None] * s[None, :] / z) @ phase_s
    return (k / (1j * z)) * np.exp(1j * k * rho * rho / (2 * z)) * out


def render(parts, shape, rng, level=2000.0):
    """|1 - sum U_k|^2 over each pixel (SUB x SUB points), then camera noise: shot noise at
    `level` electrons for I = 1, read noise of 3 electrons, 12-bit quantisation, divided back to
    the background's 1."""
    xs = grid(shape[0])
    ys = grid(shape[1])
    off = (np.arange(SUB) + 0.5) / SUB - 0.5
    field = np.zeros((shape[0] * SUB, shape[1] * SUB), complex)
    fx = (xs[:, None] + off[None, :] * PIX).ravel()
    fy = (ys[:, None] + off[None, :] * PIX).ravel()
    for x, y, z, r in parts:
        # Out to where a fringe is a pixel wide (beyond, a pixel's average leaves little).
        reach = min(REACH * LAM * z / PIX, 0.75 * max(shape) * PIX)
        j = np.nonzero(np.abs(fx - x) <= reach)[0]
        i = np.nonzero(np.abs(fy - y) <= reach)[0]
        if j.size == 0 or i.size == 0:
            continue
        rho = np.hypot(fx[j][:, None] - x, fy[i][None, :] - y)
        table_rho = np.arange(0.0, rho.max() + 0.2, 0.1)
        u = radial_field(z, r, table_rho)
        taper = np.clip((reach - table_rho) / (0.2 * reach), 0, 1)
        u = u * taper
        flat = rho.ravel()
        val = np.interp(flat, table_rho, u.real) + 1j * np.interp(flat, table_rho, u.imag)
        field[np.ix_(j, i)] += val.reshape(rho.shape)
    inten = np.abs(1 - field) ** 2
    inten = inten.reshape(shape[0], SUB, shape[1], SUB).mean(axis=(1, 3))
    e = rng.poisson(inten * level) + rng.normal(0, 3.0, shape)
    adu = np.clip(np.round(e * (4095 / (3 * level))), 0, 4095)
    return adu / (4095 / (3 * level)) / level


def depth_radius(rng, lo=ZR[0], hi=ZR[1]):
    return np.exp(rng.uniform(np.log(lo), np.log(hi))), rng.uniform(*RR)


def draw_pairs(rng, shape=(1024, 1024)):
    """8 pairs, 0 to 15 px apart, depths 10 mm apart, each pair 150 px from the others and
    from the edges."""
    half = np.array(shape) * PIX / 2
    parts, seps = [], []
    while len(seps) < 8:
        x, y = rng.uniform(-1, 1, 2) * (half - 100 * PIX)
        if any(np.hypot(x - q[0], y - q[1]) < 150 * PIX for q in parts):
            continue
        d = rng.uniform(0, 15) * PIX
        a = rng.uniform(0, 2 * np.pi)
        z1 = np.exp(rng.uniform(np.log(ZR[0]), np.log(ZR[1] - 10000.0)))
        parts.append((x, y, z1, rng.uniform(*RR)))
        parts.append((x + d * np.cos(a), y + d * np.sin(a), z1 + 10000.0, rng.uniform(*RR)))
        seps.append(d / PIX)
    return np.array(parts), np.array(seps)


def draw_edge(rng, shape=(512, 512), inner=False):
    """8 particles, each 1 to 8 px inside an edge (or up to 6 px outside it, one in four),
    120 px from each other."""
    half = np.array(shape) * PIX / 2
    parts, inset = [], []
    while len(parts) < 8:
        side = rng.integers(4)
        d = rng.uniform(1, 8) if rng.uniform() < 0.75 else -rng.uniform(0, 6)
        d = rng.uniform(60, 90) if inner else d
        t = rng.uniform(-1, 1) * (half[0] - 40 * PIX)
        hi, lo = half[0] - PIX - d * PIX, -half[0] + d * PIX  # pixel centres: -half to half - p
        x, y = [(hi, t), (lo, t), (t, hi), (t, lo)][side]
        if any(np.hypot(x - q[0], y - q[1]) < 120 * PIX for q in parts):
            continue
        parts.append((x, y, *depth_radius(rng)))
        inset.append(d)
    return np.array(parts), np.array(inset)


def match(truth, found, reach=3 * PIX):
    """Index of the found particle within reach of each true one (-1 if none), greedy by the
    distance in x, y, z scaled (z by a tenth)."""
    idx = -np.ones(len(truth), int)
    if len(found) == 0:
        return idx
    fx, fy, fz = (found[c].to_numpy() for c in ("x", "y", "z"))
    d = np.hypot(truth[:, None, 0] - fx[None], truth[:, None, 1] - fy[None])
    cost = d + 0.1 * np.abs(truth[:, None, 2] - fz[None])
    used = set()
    for t, f in sorted(((t, f) for t in range(len(truth)) for f in range(len(found))),
                       key=lambda tf: cost[tf]):
        if d[t, f] <= reach and abs(truth[t, 2] - fz[f]) <= 0.25 * truth[t, 2] and \
                idx[t] < 0 and f not in used:
            idx[t] = f
            used.add(f)
    return idx


def detect(image, threads, margin):
    return zerpina.detect(image, PIX, LAM, NPIX, z_range=ZR, r_range=RR, margin=margin,
                          threads=threads, model="opaque")


def run_pairs(args, rng):
    both, seps_all, lost, false, total, times = [], [], 0, 0, 0, []
    for f in range(args.frames):
        parts, seps = draw_pairs(rng)
        image = render(parts, (1024, 1024), rng)
        t0 = time.perf_counter()
        found = detect(image, args.threads, 0)
        times.append(time.perf_counter() - t0)
        idx = match(parts, found)
        total += len(found)
        false += len(found) - int((idx >= 0).sum())
        for k, s in enumerate(seps):
            ok = idx[2 * k] >= 0 and idx[2 * k + 1] >= 0
            both.append(ok)
            seps_all.append(s)
        lost += int((idx < 0).sum())
        print(f"frame {f}: found {len(found)} of 16, lost {int((idx < 0).sum())} at "
              f"{[round(s, 1) for k, s in enumerate(seps) if idx[2 * k] < 0 or idx[2 * k + 1] < 0]}"
              f" px, {times[-1]:.2f} s", flush=True)
    both, seps_all = np.array(both), np.array(seps_all)
    for lo, hi in ((0, 2.5), (2.5, 5), (5, 10), (10, 15)):
        sel = (seps_all >= lo) & (seps_all < hi)
        if sel.any():
            print(f"  pairs {lo:4.1f}-{hi:4.1f} px: both found {both[sel].mean():.3f} of "
                  f"{sel.sum()}")
    n = 2 * len(both)
    print(f"pairs: both found {both.mean():.3f} of {len(both)}; particles lost {lost} of {n} "
          f"({lost / n:.3f}); false {false} of {total}; median {np.median(times):.2f} s a frame")


def run_edge(args, rng):
    pulls, zrel, conv_bad, found_n, n, false, total = [], [], 0, 0, 0, 0, 0
    for f in range(args.frames):
        parts, inset = draw_edge(rng, inner=args.case == "inner")
        image = render(parts, (512, 512), rng)
        found = detect(image, args.threads, 30)
        idx = match(parts, found, reach=6 * PIX)
        n += len(parts)
        total += len(found)
        false += len(found) - int((idx >= 0).sum())
        for k in range(len(parts)):
            if idx[k] < 0:
                continue
            found_n += 1
            row = found.iloc[idx[k]]
            pulls.append([(row[c] - parts[k, m]) / row[c + "_err"]
                          for m, c in enumerate(("x", "y", "z", "r"))])
            if np.max(np.abs(pulls[-1])) > 4:
                print(f"  pull {np.round(pulls[-1], 1)}: inset {inset[k]:.1f} px, truth "
                      f"{np.round(parts[k], 1)}, z_err {row['z_err']:.1f}, status "
                      f"{row['status']}", flush=True)
            rel = abs(row["z"] - parts[k, 2]) / parts[k, 2]
            zrel.append(rel)
            if row["status"] > 0 and rel > 0.05:
                conv_bad += 1
                print(f"  converged ({row['status']}) z off {rel:.3f}: inset {inset[k]:.1f} px, "
                      f"z {parts[k, 2]:.0f} -> {row['z']:.0f} +- {row['z_err']:.0f}, r "
                      f"{parts[k, 3]:.1f} -> {row['r']:.1f}", flush=True)
        print(f"frame {f}: found {int((idx >= 0).sum())} of {len(parts)}, {len(found)} rows",
              flush=True)
    pulls = np.array(pulls)
    mad = 1.4826 * np.median(np.abs(pulls - np.median(pulls, axis=0)), axis=0)
    print(f"edge: found {found_n} of {n}; false {false} of {total}")
    print("  pull spread (std) x, y, z, r: " + ", ".join(f"{v:.2f}" for v in pulls.std(axis=0)))
    print("  pull spread (1.4826 MAD)    : " + ", ".join(f"{v:.2f}" for v in mad))
    print(f"  |z error| > 5 % at a converged status: {conv_bad} of {found_n}; median |z error| "
          f"{np.median(zrel):.4f}")


def main():
    global NPIX, SUB, REACH
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=("pairs", "edge", "inner"), default="pairs")
    ap.add_argument("--frames", type=int, default=6)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--point", action="store_true",
                    help="fit point-sampled models (N = 0) to the pixel-averaged frames")
    ap.add_argument("--sub", type=int, default=SUB, help="points a pixel side in the renderer")
    ap.add_argument("--reach", type=float, default=REACH,
                    help="each field drawn out to where its fringe is 1 / reach pixels wide")
    args = ap.parse_args()
    NPIX, SUB, REACH = (0 if args.point else 1), args.sub, args.reach
    rng = np.random.default_rng(args.seed)
    (run_pairs if args.case == "pairs" else run_edge)(args, rng)


if __name__ == "__main__":
    main()
