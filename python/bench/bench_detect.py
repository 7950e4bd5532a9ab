"""The detector on synthetic frames drawn with a formula of this script's own (scipy.special.j1):
recall, false detections, accuracy against the uncertainties, depth errors beside a
back-propagation baseline, and the time of a frame beside one pass of a NumPy matched filter.
Particles are bright (1 + g) by default; --amplitude -4 draws them as opaque particles are
recorded (1 - 4 g, fringes that begin dark), --mixed gives each a random sign.

Run pinned, e.g.: taskset -c 8-14 python3 python/bench/bench_detect.py --frames 50 (and with
--model opaque --amplitude -4 for the opaque model's detections)
"""

import argparse
import time

import numpy as np
import scipy.fft
from scipy.special import j1

import zerpina

PIX, LAM = 5.5, 0.532  # micrometres
SHAPE = (1024, 1024)
ZR, RR = (10000.0, 100000.0), (10.0, 40.0)
MARGIN = 30


def grid(n, p):
    return (np.floor(-n * 0.5) + np.arange(n)) * p


def hologram(particles, shape, p=PIX, lam=LAM, scale=None):
    """1 + sum of s_k A jinc(kj rho) sin(ks rho^2) (s_k = scale[k], 1 by default), evaluated
    directly (not zerpina's tables)."""
    xs, ys = grid(shape[0], p)[:, None], grid(shape[1], p)[None, :]
    image = np.ones(shape)
    scale = np.ones(len(particles)) if scale is None else scale
    for (x, y, z, r), s in zip(particles, scale):
        rho2 = (xs - x) ** 2 + (ys - y) ** 2
        rho = np.sqrt(rho2)
        u = (2 * np.pi * r / (lam * z)) * rho
        jinc = np.where(u > 0, j1(u) / np.where(u > 0, u, 1), 0.5)
        image += s * (np.pi * r * r / (lam * z)) * jinc * np.sin((np.pi / (lam * z)) * rho2)
    return image


def draw(rng):
    """20 particles: three pairs closer than 20 px, two centres up to 30 px outside, the rest
    at least 40 px from all others."""
    half = np.array(SHAPE) * PIX / 2
    parts = []

    def apart(x, y, d):
        return all(np.hypot(x - q[0], y - q[1]) >= d * PIX for q in parts)

    def depth_radius():
        return np.exp(rng.uniform(np.log(ZR[0]), np.log(ZR[1]))), rng.uniform(*RR)

    for _ in range(2):  # outside the frame by up to 30 px
        while True:
            side = rng.integers(4)
            out = rng.uniform(2, 30) * PIX
            t = rng.uniform(-1, 1) * (half[0] - 60 * PIX)
            x, y = [(half[0] + out, t), (-half[0] - out, t), (t, half[1] + out),
                    (t, -half[1] - out)][side]
            if apart(x, y, 40):
                parts.append((x, y, *depth_radius()))
                break
    for _ in range(3):  # close pairs
        while True:
            x, y = rng.uniform(-1, 1, 2) * (half - 40 * PIX)
            a = rng.uniform(0, 2 * np.pi)
            d = rng.uniform(10, 19) * PIX
            x2, y2 = x + d * np.cos(a), y + d * np.sin(a)
            if apart(x, y, 40) and apart(x2, y2, 40):
                parts.append((x, y, *depth_radius()))
                parts.append((x2, y2, *depth_radius()))
                break
    while len(parts) < 20:
        x, y = rng.uniform(-1, 1, 2) * (half - 20 * PIX)
        if apart(x, y, 40):
            parts.append((x, y, *depth_radius()))
    return np.array(parts)


def amplitude(parts):
    return np.pi * parts[:, 3] ** 2 / (LAM * parts[:, 2])


def match(truth, found, reach=3 * PIX):
    """Index of the found particle within reach of each true one (-1 if none), greedy by
    distance."""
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


def backprop_depths(image, parts, zs):
    """Angular-spectrum back-propagation to each depth; per particle the depth of best focus,
    where its centre stands out most from the background (|I - mean I| largest)."""
    n0, n1 = image.shape
    field = scipy.fft.fft2(image, workers=6)
    f0 = scipy.fft.fftfreq(n0, PIX)[:, None]
    f1 = scipy.fft.fftfreq(n1, PIX)[None, :]
    arg = np.maximum(0.0, 1.0 / LAM ** 2 - f0 ** 2 - f1 ** 2)
    kz = 2 * np.pi * np.sqrt(arg)
    xs, ys = grid(n0, PIX), grid(n1, PIX)
    inside = [(int(round((x - xs[0]) / PIX)), int(round((y - ys[0]) / PIX))) for x, y, _, _ in
              parts]
    best = np.full(len(parts), np.inf)
    depth = np.full(len(parts), np.nan)
    for z in zs:
        u = scipy.fft.ifft2(field * np.exp(-1j * kz * z), workers=6)
        inten = np.abs(u) ** 2
        mean = inten.mean()
        for k, (j, i) in enumerate(inside):
            if 0 <= j < n0 and 0 <= i < n1:
                v = -abs(inten[j, i] - mean)
                if v < best[k]:
                    best[k], depth[k] = v, z
    return depth


def numpy_matched_filter_pass(image, zs, radii_px):
    """One pass of a matched filter in NumPy: template spectra computed once (outside the
    timing), one rfft2 of the padded frame and one irfft2 per depth node."""
    n0, n1 = image.shape
    m = scipy.fft.next_fast_len(max(n0, n1) + MARGIN + int(max(radii_px)) + 1, real=True)
    spectra = []
    for z, rad in zip(zs, radii_px):
        rad = int(rad)
        t = zerpina.model(-PIX, -PIX, z, RR[0], PIX, LAM, (2 * rad + 1, 2 * rad + 1))
        yy, xx = np.mgrid[-rad:rad + 1, -rad:rad + 1]
        t = np.where(xx ** 2 + yy ** 2 <= rad * rad, t, 0.0)
        pad = np.zeros((m, m))
        pad[np.ix_(np.arange(-rad, rad + 1) % m, np.arange(-rad, rad + 1) % m)] = t
        spectra.append(scipy.fft.rfft2(pad, workers=6))
    padded = np.zeros((m, m))

    def run():
        padded[:n0, :n1] = image - np.median(image)
        f = scipy.fft.rfft2(padded, workers=6)
        best = None
        for s in spectra:
            c = scipy.fft.irfft2(f * s, s=(m, m), workers=6)
            best = c if best is None else np.maximum(best, c)
        return best

    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--amplitude", type=float, default=1.0,
                    help="each particle's a in 1 + a g (-4: as an opaque particle is recorded)")
    ap.add_argument("--mixed", action="store_true", help="each particle's sign drawn at random")
    ap.add_argument("--model", default="interference",
                    help="the detector's model: interference or opaque (with --amplitude -4)")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    ratios, recalled, false, total_found = [], [], 0, 0
    within, within_close, n_close = [], [], 0
    zerr_fit, zerr_bp = [], []
    t_detect, split = [], []
    without_ok, with_ok = [], []
    outside, sign_ok = 0, []
    nodes = binning = None
    for f in range(args.frames):
        parts = draw(rng)
        scale = np.full(len(parts), args.amplitude)
        if args.mixed:
            scale *= rng.choice([-1.0, 1.0], len(parts))
        amp = abs(args.amplitude) * amplitude(parts)
        sigma = 0.03 * np.median(amp)
        image = hologram(parts, SHAPE, scale=scale) + rng.normal(0, sigma, SHAPE)
        t0 = time.perf_counter()
        found = zerpina.detect(image, PIX, LAM, z_range=ZR, r_range=RR, margin=MARGIN,
                               threads=args.threads, model=args.model)
        t_detect.append(time.perf_counter() - t0)
        split.append([found.attrs["seconds"][k] for k in ("fft", "peaks", "fits")])
        nodes = found.attrs["nodes"]
        binning = found.attrs["binning"]
        idx = match(parts, found)
        total_found += len(found)
        outside += int(((found.z < ZR[0]) | (found.z > ZR[1]) | (found.r < RR[0]) |
                        (found.r > RR[1])).sum())
        false += len(found) - int((idx >= 0).sum())
        close = np.zeros(len(parts), bool)
        close[2:8] = True
        for k in range(len(parts)):
            ratios.append(amp[k] / sigma)
            recalled.append(idx[k] >= 0)
            if idx[k] >= 0:
                row = found.iloc[idx[k]]
                ok = all(abs(row[c] - v) <= 3 * row[c + "_err"]
                         for c, v in zip(("x", "y", "z", "r"), parts[k]))
                within.append(ok)
                if close[k]:
                    within_close.append(ok)
                zerr_fit.append(abs(row["z"] - parts[k, 2]))
                sign_ok.append(np.sign(row["amplitude"]) == np.sign(scale[k]))
        # Fits from the exact positions, without and with the other (true) particles subtracted.
        for k in range(len(parts)):
            x, y, z, r = parts[k]
            xs, ys = grid(SHAPE[0], PIX), grid(SHAPE[1], PIX)
            j = int(round((x - xs[0]) / PIX)) - 32
            i = int(round((y - ys[0]) / PIX)) - 32
            if not (0 <= j <= SHAPE[0] - 64 and 0 <= i <= SHAPE[1] - 64):
                continue
            region = image[j:j + 64, i:i + 64]
            others = np.delete(parts, k, axis=0)
            sub = hologram(np.column_stack([others[:, 0] - (xs[j] - grid(64, PIX)[0]),
                                            others[:, 1] - (ys[i] - grid(64, PIX)[0]),
                                            others[:, 2:]]), (64, 64),
                           scale=np.delete(scale, k)) - 1.0
            start = [x - (xs[j] - grid(64, PIX)[0]), y - (ys[i] - grid(64, PIX)[0]), z, r,
                     scale[k], 1]
            for data, store in ((region, without_ok), (region - sub, with_ok)):
                res = zerpina.fit(data, start, PIX, LAM, threads=1)
                store.append(all(abs(res.params[c] - start[c]) <= 3 * res.errors[c]
                                 for c in range(4)))
        zs = np.exp(np.linspace(np.log(ZR[1]), np.log(ZR[0]), nodes))
        inside = [(k, p) for k, p in enumerate(parts) if abs(p[0]) < SHAPE[0] * PIX / 2 and
                  abs(p[1]) < SHAPE[1] * PIX / 2]
        bp = backprop_depths(image, np.array([p for _, p in inside]), zs)
        zerr_bp += list(np.abs(bp - np.array([p[2] for _, p in inside])))
        print(f"frame {f}: found {len(found)} of 20, {t_detect[-1]:.3f} s, passes "
              f"{found.attrs['passes']}, sweeps {found.attrs['sweeps']}, missed "
              f"{[(round(a, 1), tuple(np.round(p[:2]))) for a, p, i in zip(amp / sigma, parts, idx) if i < 0]}",
              flush=True)

    ratios, recalled = np.array(ratios), np.array(recalled)
    print("\nrecall against amplitude / noise")
    print("  A/noise      particles  recall")
    edges = [0, 1, 2, 4, 8, 16, 32, 64, np.inf]
    for lo, hi in zip(edges[:-1], edges[1:]):
        sel = (ratios >= lo) & (ratios < hi)
        if sel.any():
            print(f"  [{lo:4g}, {hi:4g})  {sel.sum():9d}  {recalled[sel].mean():6.3f}")
    sel = ratios >= 2
    print(f"recall (A >= 2 noise): {recalled[sel].mean():.4f} of {sel.sum()}")
    print(f"false detections: {false} of {total_found} ({false / max(total_found, 1):.4f})")
    print(f"rows with z or r outside the ranges asked: {outside}; amplitude of the particle's "
          f"sign: {np.mean(sign_ok):.4f} of {len(sign_ok)}")
    print(f"within 3 sigma (x, y, z, r): {np.mean(within):.4f} of {len(within)}; close pairs "
          f"{np.mean(within_close):.4f} of {len(within_close)}")
    print(f"fits from the exact positions within 3 sigma: without the others subtracted "
          f"{np.mean(without_ok):.3f}, with them {np.mean(with_ok):.3f} ({len(with_ok)} fits)")
    print(f"median |z error|: detector {np.median(zerr_fit):.1f} um, back-propagation "
          f"{np.nanmedian(zerr_bp):.1f} um ({nodes} nodes)")
    t = np.median(t_detect)
    s = np.median(np.array(split), axis=0)
    print(f"detect, median of {len(t_detect)} frames on {args.threads} threads: {t:.3f} s "
          f"(FFTs {s[0]:.3f}, peaks and residuals {s[1]:.3f}, fits {s[2]:.3f}; {nodes} nodes, "
          f"search binned {binning} x {binning})")
    zs = np.exp(np.linspace(np.log(ZR[1]), np.log(ZR[0]), nodes))
    radii = np.clip(np.ceil(np.sqrt(4 * LAM * zs) / (2 * PIX)), 8, 48) * 2
    run = numpy_matched_filter_pass(image, zs, radii)
    times = []
    for _ in range(5):
        image = image + rng.normal(0, 1e-6, SHAPE)  # a new frame each call
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    tn = np.median(times)
    print(f"NumPy matched filter, one pass, {nodes} nodes, scipy.fft workers=6: {tn:.3f} s; "
          f"ratio {tn / t:.2f}")


if __name__ == "__main__":
    main()
