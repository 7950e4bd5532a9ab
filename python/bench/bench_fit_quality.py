"""What a user relies on without looking, measured from outside with an independent model.

Regions are made with scipy.special.j1 (not zerpina's tables) and fitted through the package:

  convergence  1 + g regions (a hologram divided by its background), noise 0.003, 6 parameters,
               started near the truth: how many stop at the iteration limit, how many converged
               fits lie beyond 4 uncertainties, and how far a second fit from the result moves.
  search       estimate, then fit: exact centre, z over z_range, r over r_range, noise 3 % of the
               pattern's amplitude: the share within 4 uncertainties (x, y, z, r), the share of
               starts with r within 25 %, and the search's time per region on one thread.
  noise        1 + g regions under camera noise correlated from pixel to pixel (stripes along
               columns or rows, a blurred noise field, a background divided out imperfectly) and
               white noise, 6 parameters started near the truth: the spread of (fit - truth) /
               error for x, y, z, r with the reported errors and with the white-noise errors
               sqrt(diag(s^2 (J'J)^-1)) that fits reported before (computed here from
               zerpina.jacobian at each result), for near (z 10-30 mm) and far (50-100 mm) particles.
  integration  the N = 1 image against an 8 x 8 Gauss-Legendre average of the point model over
               each pixel, and the bias of z fitted with N = 1 to such averaged regions.

Run against the dev build, pinned to cores 8-14 (the fits use 7 threads, the timing one):
  PYTHONPATH=build/dev/python taskset -c 8-14 /usr/bin/python3 python/bench/bench_fit_quality.py \
      [--fits 2000] [--part convergence|search|noise|integration]
"""

import argparse
import time

import numpy as np
from scipy.ndimage import gaussian_filter
from scipy.special import j1, roots_legendre

import zerpina

PIX, LAM = 5.5, 0.532  # micrometres
SHAPE = (64, 64)
NAMES = ("x", "y", "z", "r", "amplitude", "offset")


def grid(n, p):
    return (np.floor(-n * 0.5) + np.arange(n)) * p


def point_model(x, y, z, r, xs, ys):
    """A jinc(kj rho) sin(ks rho^2) at the points xs (rows) by ys (columns), in double precision."""
    dx = x - xs[:, None]
    dy = y - ys[None, :]
    rho = np.hypot(dx, dy)
    lz = LAM * z
    u = (2 * np.pi * r / lz) * rho
    safe = np.where(u == 0, 1.0, u)
    jinc = np.where(u == 0, 0.5, j1(safe) / safe)
    return (np.pi * r * r / lz) * jinc * np.sin((np.pi / lz) * rho**2)


def exact(x, y, z, r, N):
    """The model as defined: the point model times the two sinc factors for N != 0."""
    p = N * PIX if N > 1 else PIX
    xs, ys = grid(SHAPE[0], p), grid(SHAPE[1], p)
    g = point_model(x, y, z, r, xs, ys)
    if N != 0:
        kc = np.pi * N * PIX / (LAM * z)
        g = g * np.sinc(kc * (x - xs)[:, None] / np.pi) * np.sinc(kc * (y - ys)[None, :] / np.pi)
    return g


def averaged(x, y, z, r, order=8):
    """The point model averaged over each pixel (N = 1) by order x order Gauss-Legendre nodes."""
    t, w = roots_legendre(order)
    xs, ys = grid(SHAPE[0], PIX), grid(SHAPE[1], PIX)
    out = np.zeros(SHAPE)
    for ti, wi in zip(t, w):
        for tj, wj in zip(t, w):
            out += (wi * wj / 4) * point_model(x, y, z, r, xs + 0.5 * PIX * ti, ys + 0.5 * PIX * tj)
    return out


def pulls(table, truths, count=4):
    return np.column_stack([(table[n].to_numpy() - truths[:, i]) / table[n + "_err"].to_numpy()
                            for i, n in enumerate(NAMES[:count])])


def convergence(fits, rng):
    for N, scale in ((1.0, 1.0), (1.0, 1e5), (0.0, 1.0)):
        stack, starts, truths = [], [], []
        for _ in range(fits):
            x, y = rng.uniform(-3, 3, 2) * PIX
            z, r = 10e3 * 10 ** rng.uniform(0, 1), rng.uniform(5, 40)
            g = exact(x, y, z, r, N)
            stack.append(scale * (1 + g + rng.normal(0, 0.003, SHAPE)))
            truths.append([x, y, z, r, scale, scale])
            starts.append([x + rng.uniform(-1, 1) * PIX, y + rng.uniform(-1, 1) * PIX,
                           z * rng.uniform(0.95, 1.05), r * rng.uniform(0.95, 1.05), scale, 0.0])
        stack, truths = np.array(stack), np.array(truths)
        table = zerpina.fit_many(stack, np.array(starts), PIX, LAM, N, threads=7)
        ok = table["status"].to_numpy() > 0
        p4 = np.abs(pulls(table, truths, 4)).max(axis=1)
        p6 = np.abs(pulls(table, truths, 6)).max(axis=1)
        again = zerpina.fit_many(stack, table[list(NAMES)].to_numpy(), PIX, LAM, N, threads=7)
        errs = table[[n + "_err" for n in NAMES]].to_numpy()
        moved = np.abs(again[list(NAMES)].to_numpy() - table[list(NAMES)].to_numpy()) / errs
        statuses = dict(sorted(table["status"].value_counts().to_dict().items()))
        print(f"convergence N={N:g} scale={scale:g} fits={fits}: status {statuses}; "
              f"status 0 {np.mean(table['status'] == 0):.2%}; converged beyond 4 sigma: "
              f"x,y,z,r {np.sum(ok & (p4 > 4))}, any of 6 {np.sum(ok & (p6 > 4))}; "
              f"refit from the result moves at most {np.nanmax(moved[ok]):.3g} sigma "
              f"(median iterations {np.median(table['iterations']):.0f})")


def search(fits, rng, z_range, r_range):
    stack, truths, centres = [], [], []
    for _ in range(fits):
        x, y = rng.uniform(-3, 3, 2) * PIX
        z = z_range[0] * (z_range[1] / z_range[0]) ** rng.uniform()
        r = rng.uniform(*r_range)
        g = exact(x, y, z, r, 1.0)
        A = np.pi * r * r / (LAM * z)
        stack.append(1 + g + rng.normal(0, 0.03 * A, SHAPE))
        truths.append([x, y, z, r, 1.0, 1.0])
        centres.append([x, y])
    stack, truths = np.array(stack), np.array(truths)
    times, peer = [], []
    for k in range(min(fits, 60)):  # one thread, one region per call, beside its fit as the peer
        t0 = time.perf_counter()
        start = zerpina.estimate(stack[k], centres[k], PIX, LAM, 1.0, z_range=z_range,
                                 r_range=r_range, threads=1)
        times.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        zerpina.fit(stack[k], start, PIX, LAM, 1.0, threads=1)
        peer.append(time.perf_counter() - t0)
    starts = zerpina.estimate_many(stack, np.array(centres), PIX, LAM, 1.0, z_range=z_range,
                                   r_range=r_range, threads=7)
    table = zerpina.fit_many(stack, starts, PIX, LAM, 1.0, threads=7)
    ok = table["status"].to_numpy() > 0
    within = ok & (np.abs(pulls(table, truths, 4)).max(axis=1) <= 4)
    r_ok = np.abs(starts[:, 3] / truths[:, 3] - 1) <= 0.25
    z = truths[:, 2]
    bands = []
    for lo, hi in ((z_range[0], 50e3), (50e3, 85e3), (85e3, z_range[1])):
        sel = (z >= lo) & (z < hi) if hi < z_range[1] else (z >= lo)
        if lo < hi and sel.any():
            bands.append(f"{lo / 1e3:g}-{hi / 1e3:g} mm {within[sel].mean():.1%}")
    print(f"search z {z_range[0] / 1e3:g}-{z_range[1] / 1e3:g} mm, r {r_range[0]:g}-"
          f"{r_range[1]:g} um, {fits} regions: within 4 sigma (x,y,z,r) {within.mean():.1%} "
          f"[{', '.join(bands)}]; start r within 25 % {r_ok.mean():.1%}; "
          f"search {1e3 * np.median(times):.1f} ms per region on one thread (median), "
          f"{np.median(times) / np.median(peer):.1f} times its 6-parameter fit")


def smooth_field(rng, shape, width):
    """White noise blurred by a Gaussian of width pixels, scaled to a standard deviation of 1."""
    pad = int(4 * width) + 1
    f = gaussian_filter(rng.normal(0, 1, (shape[0] + 2 * pad, shape[1] + 2 * pad)), width)
    f = f[pad:-pad, pad:-pad]
    return f / (0.5 / (np.sqrt(np.pi) * width))  # the blurred field's own standard deviation


def camera_noise(kind, rng, sigma, clean):
    """A region 1 + g under one kind of noise of about sigma per pixel."""
    white = rng.normal(0, sigma, SHAPE)
    if kind == "white":
        return clean + white
    if kind == "column stripes":  # one offset per column, the same down all its rows
        return clean + white + rng.normal(0, 0.5 * sigma, (1, SHAPE[1]))
    if kind == "row stripes":
        return clean + white + rng.normal(0, 0.5 * sigma, (SHAPE[0], 1))
    if kind == "blurred":  # the noise itself blurred by 1 pixel (a slightly soft camera)
        return clean + sigma * smooth_field(rng, SHAPE, 1.0)
    if kind == "background":  # divided by a background off by a smooth gain of 8-pixel scale
        return clean * (1 + sigma * smooth_field(rng, SHAPE, 8.0)) + white
    raise ValueError(kind)


def white_errors(row, N):
    """sqrt(diag(s^2 (J'J)^-1)) at a 6-parameter result: the errors of fits before."""
    g, J = zerpina.jacobian(row.x, row.y, row.z, row.r, PIX, LAM, SHAPE, N)
    cols = np.column_stack([row.amplitude * J.reshape(-1, 4), g.ravel(), np.ones(g.size)])
    return np.sqrt(row.variance * np.diag(np.linalg.inv(cols.T @ cols)))[:4]


def noise(fits, rng):
    kinds = ("white", "column stripes", "row stripes", "blurred", "background")
    for kind in kinds:
        stack, starts, truths = [], [], []
        for _ in range(fits):
            x, y = rng.uniform(-3, 3, 2) * PIX
            z = 10e3 * 10 ** rng.uniform(0, 1)
            r = rng.uniform(10, 40)
            A = np.pi * r * r / (LAM * z)
            stack.append(camera_noise(kind, rng, 0.03 * A, 1 + exact(x, y, z, r, 1.0)))
            truths.append([x, y, z, r, 1.0, 1.0])
            starts.append([x + rng.uniform(-1, 1) * PIX, y + rng.uniform(-1, 1) * PIX,
                           z * rng.uniform(0.95, 1.05), r * rng.uniform(0.95, 1.05), 1.0, 0.0])
        truths = np.array(truths)
        table = zerpina.fit_many(np.array(stack), np.array(starts), PIX, LAM, 1.0, threads=7)
        ok = (table["status"] > 0).to_numpy()
        after = pulls(table, truths, 4)
        white = np.array([white_errors(row, 1.0) for row in table.itertuples()])
        before = (table[list(NAMES[:4])].to_numpy() - truths[:, :4]) / white
        z = truths[:, 2]
        parts = []
        for name, sel in (("near", ok & (z < 30e3)), ("far", ok & (z >= 50e3))):
            b = " ".join(f"{v:.2f}" for v in before[sel].std(axis=0))
            a = " ".join(f"{v:.2f}" for v in after[sel].std(axis=0))
            parts.append(f"{name} ({sel.sum()}): before {b}, now {a}")
        print(f"noise {kind}, {fits} fits, spread of the pulls x y z r: " + "; ".join(parts))


def integration(fits, rng):
    diffs = []
    for _ in range(20):
        x, y = rng.uniform(-3, 3, 2) * PIX
        z, r = 5e3 * 20 ** rng.uniform(0, 1), rng.uniform(5, 40)
        A = np.pi * r * r / (LAM * z)
        diffs.append(np.abs(zerpina.model(x, y, z, r, PIX, LAM, SHAPE, 1) -
                            averaged(x, y, z, r)).max() / A)
    print(f"integration: N = 1 image against the 8 x 8 Gauss-Legendre pixel average: largest "
          f"difference {min(diffs):.2g} to {max(diffs):.2g} of A (20 particles, z 5-100 mm, "
          f"r 5-40 um)")
    for z in (5e3, 10e3, 20e3):
        x, y, r = 2.0, -3.0, 20.0
        A = np.pi * r * r / (LAM * z)
        clean = averaged(x, y, z, r)
        for noise in (0.03, 0.01, 0.003):
            stack = clean + rng.normal(0, noise * A, (fits,) + SHAPE)
            starts = np.tile([x + 1, y - 1, z * 1.02, r * 0.98], (fits, 1))
            table = zerpina.fit_many(stack, starts, PIX, LAM, 1.0, threads=7)
            dz = table["z"].to_numpy() - z
            pz = dz / table["z_err"].to_numpy()
            print(f"integration: z {z / 1e3:g} mm, r {r:g} um, noise {noise:.1%} of A, {fits} "
                  f"fits of 4 parameters with N = 1 to pixel-averaged regions: z bias "
                  f"{np.mean(dz) / z:+.2e} of z = {np.mean(pz):+.2f} sigma; within 3 sigma "
                  f"{np.mean(np.abs(pz) < 3):.0%}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fits", type=int, default=2000)
    ap.add_argument("--part", choices=("convergence", "search", "noise", "integration"),
                    action="append")
    ap.add_argument("--seed", type=int, default=20261225)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    parts = args.part or ["convergence", "search", "noise", "integration"]
    if "convergence" in parts:
        convergence(args.fits, rng)
    if "search" in parts:
        search(args.fits, rng, (5e3, 100e3), (5.0, 40.0))
        search(args.fits // 4, rng, (10e3, 100e3), (5.0, 40.0))
        search(args.fits // 4, rng, (2e3, 20e3), (5.0, 40.0))
    if "noise" in parts:
        noise(max(args.fits // 4, 100), rng)
    if "integration" in parts:
        integration(max(args.fits // 5, 50), rng)


if __name__ == "__main__":
    main()
