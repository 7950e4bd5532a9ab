"""Synthetic recordings for the recordings tests, drawn from the model's formula with scipy's J1 (not through zerpina)."""

import numpy as np
from scipy.special import j1

PIX = 5.5
WAVELENGTH = 0.532
RADIUS = 20.0


def hologram(x, y, z, r, shape, pix=PIX, wavelength=WAVELENGTH):
    """A * jinc(kj rho) * sin(ks rho^2) on the frame's centred pixel grid (x along the rows)."""
    rows, cols = shape
    xs = (np.floor(-rows / 2) + np.arange(rows)) * pix - x
    ys = (np.floor(-cols / 2) + np.arange(cols)) * pix - y
    rho2 = xs[:, None] ** 2 + ys[None, :] ** 2
    lz = wavelength * z
    u = 2 * np.pi * r / lz * np.sqrt(rho2)
    jinc = np.where(u < 1e-12, 0.5, j1(u) / np.where(u < 1e-12, 1.0, u))
    return np.pi * r * r / lz * jinc * np.sin(np.pi / lz * rho2)


def diffusing(frames=24, shape=(128, 128), seed=7, level=1000.0, noise=10.0, start=(8.0, -12.0, 8000.0)):
    """A particle diffusing in 3-D: (stack of level * (1 + hologram) + noise, truth (F, 3))."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 1.0, (frames, 3)) * [1.5, 1.5, 40.0]
    steps[0] = 0.0
    truth = np.cumsum(steps, axis=0) + start
    stack = np.empty((frames,) + tuple(shape))
    for f, (x, y, z) in enumerate(truth):
        stack[f] = level * (1.0 + hologram(x, y, z, RADIUS, shape)) + rng.normal(0.0, noise, shape)
    return stack, truth


def zscores(df, truth):
    """(fitted - true) / fitted uncertainty for x, y, z and r, one row per frame."""
    cols = []
    for k, name in enumerate(("x", "y", "z")):
        cols.append((df[name].to_numpy() - truth[:, k]) / df[name + "_err"].to_numpy())
    cols.append((df["r"].to_numpy() - RADIUS) / df["r_err"].to_numpy())
    return np.stack(cols, axis=1)


def assert_calibrated(df, truth):
    """Every fit converged, 97 % of the values within 3 sigma of the truth, none beyond 5."""
    assert df["success"].all(), df.loc[~df["success"], ["frame", "message"]]
    z = np.abs(zscores(df, truth))
    assert np.mean(z < 3) >= 0.97, z
    assert z.max() < 5, z
