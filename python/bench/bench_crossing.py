"""Linking with and without prediction: pairs of particles crossing close at different depths, detected in every frame and linked over memories (frames one of a pair is merged away, identity switches, link time); and paths drawn as tables (wandering, drifting, circling) linked with velocities over 1 to 5 steps."""

import argparse
import os
import sys

import numpy as np
import pandas as pd

import zerpina
from _truth import identity_switches, match
from timing import timed

PIX, WAVELENGTH = 5.5, 0.532
LEVEL, NOISE = 1000.0, 10.0
Z_RANGE, R_RANGE = (5000.0, 15000.0), (10.0, 30.0)


def scenario(pairs, frames, size, gap, seed):
    """Truth (frames, 2 * pairs, 4: x, y, z, r): pairs of particles on straight lines in x, y
    and z, each pair meeting gap pixels apart in x, y near the middle frame, the two at depths
    300 to 1500 apart there; every pair drawn anew: speeds 0.3 to 1.2 pixels a frame each, the
    direction, the depths and their drift, the radii. Pairs sit on a grid 128 pixels apart."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(pairs)))
    if (side + 1) * 128 > size:
        raise ValueError(f"{pairs} pairs need frames of {(side + 1) * 128} pixels")
    t = np.arange(frames, dtype=np.float64)
    truth = np.empty((frames, 2 * pairs, 4))
    for k in range(pairs):
        centre = (np.array([k // side, k % side]) - (side - 1) / 2) * 128 * PIX
        at = frames / 2 + rng.uniform(-3, 3)
        angle = rng.uniform(0, np.pi)
        along = np.array([np.cos(angle), np.sin(angle)])
        across = np.array([-along[1], along[0]])
        z0, dz = rng.uniform(7000.0, 12000.0), rng.uniform(300.0, 1500.0)
        for s, side_sign in ((0, 1), (1, -1)):
            speed = rng.uniform(0.3, 1.2) * PIX
            xy = centre + side_sign * (gap / 2 * PIX * across + speed * np.outer(t - at, along))
            z = z0 + side_sign * dz / 2 + rng.uniform(-30.0, 30.0) * (t - at)
            truth[:, 2 * k + s] = np.column_stack([xy, z, np.full(frames,
                                                                  rng.uniform(15.0, 25.0))])
    return truth


def render(truth, size, seed, threads):
    rng = np.random.default_rng(seed + 1)
    stack = np.empty((truth.shape[0], size, size))
    for f in range(truth.shape[0]):
        g = np.zeros((size, size))
        for x, y, z, r in truth[f]:
            g += zerpina.model(x, y, z, r, PIX, WAVELENGTH, (size, size), threads=threads)
        stack[f] = LEVEL * (1.0 + g) + rng.normal(0.0, NOISE, (size, size))
    return stack


def drawn_paths(kind, seed, n=150, frames=100, size=400.0, noise=0.1):
    """A table (frame, truth, x, y, in pixels) of n particles in a square: "wandering" steps of
    1.5 pixels (each axis), "drifting" 2 pixels a frame each its own way plus steps of 0.5,
    "circling" 3 pixels a frame on circles of radius 30; positions with noise of 0.1."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)[:, None]
    start = rng.uniform(0.0, size, (n, 2))
    if kind == "circling":
        phase = rng.uniform(0.0, 2 * np.pi, n) + rng.choice([-1, 1], n) * 0.1 * t
        xy = start + 30.0 * np.stack([np.cos(phase), np.sin(phase)], axis=2)
    else:
        step, drift = (1.5, 0.0) if kind == "wandering" else (0.5, 2.0)
        way = rng.uniform(0.0, 2 * np.pi, n)
        xy = start + drift * t[:, :, None] * np.stack([np.cos(way), np.sin(way)], axis=1) + \
            np.cumsum(rng.normal(0.0, step, (frames, n, 2)), axis=0)
    xy = xy + rng.normal(0.0, noise, xy.shape)
    return pd.DataFrame({"frame": np.repeat(np.arange(frames), n), "truth": np.tile(
        np.arange(n), frames), "x": xy[:, :, 0].ravel(), "y": xy[:, :, 1].ravel()})


def drawn_switches(linked):
    changes = sum(int(np.count_nonzero(np.diff(g["particle"].to_numpy())))
                  for _, g in linked.sort_values("frame", kind="stable").groupby("truth"))
    return changes + int((linked.groupby("particle")["truth"].nunique() - 1).sum())


def drawn(seeds, search_range):
    """Identity switches on the drawn paths, without prediction and with velocities over 1 to
    5 steps (3 is link's)."""
    from zerpina import linking

    print(f"# drawn paths, 150 particles in 400 x 400 pixels, 100 frames, seeds {seeds}, "
          f"search range {search_range:g} pixels, memory 0")
    print("paths,no_predict,steps_1,steps_2,steps_3,steps_4,steps_5")
    steps = linking._Recent.STEPS
    try:
        for kind in ("wandering", "drifting", "circling"):
            tables = [drawn_paths(kind, seed) for seed in seeds]
            counts = [sum(drawn_switches(zerpina.link(df, search_range, predict=False))
                          for df in tables)]
            for linking._Recent.STEPS in range(1, 6):
                counts.append(sum(drawn_switches(zerpina.link(df, search_range))
                                  for df in tables))
            print(kind + "," + ",".join(map(str, counts)))
            sys.stdout.flush()
    finally:
        linking._Recent.STEPS = steps


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--pairs", type=int, default=16)
    p.add_argument("--frames", type=int, default=40)
    p.add_argument("--size", type=int, default=640)
    p.add_argument("--gap", type=float, default=6.0, help="pixels between a pair at its meeting")
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--search-range", type=float, default=5 * PIX)
    p.add_argument("--memories", type=int, nargs="+", default=[0, 1, 2, 3, 4, 5, 6, 8])
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--skip", nargs="*", default=[], choices=["crossing", "drawn"])
    args = p.parse_args()
    if "drawn" not in args.skip:
        drawn(args.seeds, 6.0)
    if "crossing" in args.skip:
        return
    print(f"# {args.pairs} pairs crossing {args.gap:g} pixels apart, {args.frames} frames of "
          f"{args.size} x {args.size}, seeds {args.seeds}, search range "
          f"{args.search_range / PIX:g} pixels; affinity {sorted(os.sched_getaffinity(0))}; "
          f"load {os.getloadavg()[0]:.1f}")
    tables = []
    merged = []
    for seed in args.seeds:
        truth = scenario(args.pairs, args.frames, args.size, args.gap, seed)
        det = zerpina.detect_frames(render(truth, args.size, seed, args.threads), PIX,
                                    WAVELENGTH, z_range=Z_RANGE, r_range=R_RANGE,
                                    threads=args.threads)
        # Within a pixel, so that the one detection of a merged pair (2 to 3 pixels from each)
        # counts for neither.
        got = match(det, truth, 1.0, PIX)
        # Frames a pair's particle goes unfound (the two merged into one detection).
        missing = (got < 0).reshape(args.frames, args.pairs, 2).any(axis=2).sum(axis=0)
        merged.extend(missing.tolist())
        tables.append((det, got))
    print("# frames one of a pair is unfound, per pair: "
          + " ".join(f"{m}:{merged.count(m)}" for m in sorted(set(merged))))
    print("predict,memory,identity_switches,pairs_switched,link_ms_median")
    sys.stdout.flush()
    for predict in (False, True):
        for memory in args.memories:
            total, pairs_hit, ms = 0, 0, []
            for det, got in tables:
                t, linked = timed(args.repeats, lambda: zerpina.link(
                    det, args.search_range, memory, predict=predict))
                ms.append(t * 1e3)
                total += identity_switches(linked, got)
                for k in range(args.pairs):
                    pairs_hit += identity_switches(linked, got[:, 2 * k:2 * k + 2]) > 0
            print(f"{predict},{memory},{total},{pairs_hit}/{args.pairs * len(tables)},"
                  f"{np.median(ms):.1f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
