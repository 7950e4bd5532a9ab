"""The recorded droplet pair (tests/data/droplets): its optics, reading, normalising, detecting and matching the droplets of its two planes."""

import inspect
import json
import os

import numpy as np

import zerpina

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data",
                    "droplets")
PIX, WAVELENGTH = 10.0, 0.6328  # micrometres, as the data's note states
SEPARATION = 80e3               # holo2's plane lies 80 mm further from the droplets
Z_RANGES = {"holo1": (80e3, 180e3), "holo2": (80e3 + SEPARATION, 180e3 + SEPARATION)}
R_RANGE = (15.0, 200.0)
SMOOTH = 40.0                   # pixels: the Gaussian of the smoothed copy that stands for the beam


def has_model_kinds():
    """Whether zerpina.detect takes model= (the opaque model is there)."""
    return "model" in inspect.signature(zerpina.detect).parameters


def read(name):
    """holo1 or holo2 as a float64 (rows, cols) array of its 8-bit grey values."""
    from PIL import Image

    with Image.open(os.path.join(DATA, name + ".png")) as im:
        return np.asarray(im, dtype=np.float64)


def normalise(frame, smooth=SMOOTH):
    """The frame divided by its background: with no background frame, a heavily smoothed copy."""
    return zerpina.normalise(frame, smooth=smooth)


def detect(name, model=None, invert=False, threads=None, **options):
    """The droplets of one hologram: normalised, detected over its plane's depths. model None
    leaves the detector's default; invert detects on 2 - I (opaque fringes made bright)."""
    frame = normalise(read(name))
    if invert:
        frame = 2.0 - frame
    if model is not None:
        options["model"] = model
    return zerpina.detect(frame, PIX, WAVELENGTH, z_range=Z_RANGES[name], r_range=R_RANGE,
                          threads=threads, **options)


def outside(found, name, sigmas=0.0):
    """Rows whose fitted z or r lie outside the searched ranges by more than sigmas of their
    uncertainties (0: outside at all)."""
    (z0, z1), (r0, r1) = Z_RANGES[name], R_RANGE
    z, r = found["z"].to_numpy(), found["r"].to_numpy()
    sz, sr = sigmas * found["z_err"].to_numpy(), sigmas * found["r_err"].to_numpy()
    inside = (z + sz >= z0) & (z - sz <= z1) & (r + sr >= r0) & (r - sr <= r1)
    return found[~inside]


def match(a, b, reach=40.0, rounds=5):
    """Droplets of table a and table b that are each other's nearest in x, y once a common shift
    (the cameras' alignment) is allowed: (index into a, index into b, shift (dx, dy)).

    The shift starts at the densest cell of all pair displacements within 2 mm (50 um cells) and
    is then the median displacement of the matched pairs."""
    ax, ay = a["x"].to_numpy(), a["y"].to_numpy()
    bx, by = b["x"].to_numpy(), b["y"].to_numpy()
    empty = np.zeros(0, int)
    if len(ax) == 0 or len(bx) == 0:
        return empty, empty, np.zeros(2)
    dx = (bx[None, :] - ax[:, None]).ravel()
    dy = (by[None, :] - ay[:, None]).ravel()
    near = np.hypot(dx, dy) < 2000.0
    hist, ex, ey = np.histogram2d(dx[near], dy[near], bins=80, range=[[-2000, 2000]] * 2)
    i, j = np.unravel_index(int(hist.argmax()), hist.shape)
    shift = np.array([ex[i] + 25.0, ey[j] + 25.0])
    ia = ib = empty
    for _ in range(rounds):
        d = np.hypot(ax[:, None] + shift[0] - bx[None, :], ay[:, None] + shift[1] - by[None, :])
        nb = d.argmin(axis=1)
        na = d.argmin(axis=0)
        ia = np.flatnonzero((d[np.arange(len(ax)), nb] < reach) & (na[nb] == np.arange(len(ax))))
        ib = nb[ia]
        if len(ia) == 0:
            break
        shift = np.array([np.median(bx[ib] - ax[ia]), np.median(by[ib] - ay[ia])])
    return ia, ib, shift


def depth_pairs(a, b):
    """For the matched droplets: z2 - z1, its combined uncertainty, r1, r2, and the shift."""
    ia, ib, shift = match(a, b)
    dz = b["z"].to_numpy()[ib] - a["z"].to_numpy()[ia]
    err = np.hypot(a["z_err"].to_numpy()[ia], b["z_err"].to_numpy()[ib])
    return dz, err, a["r"].to_numpy()[ia], b["r"].to_numpy()[ib], shift


def spread(dz, err):
    """The normalised residuals (dz - median) / err: 1.4826 x their median absolute value (a
    spread that outliers leave alone) and their standard deviation."""
    if len(dz) == 0:
        return np.nan, np.nan
    t = (dz - np.median(dz)) / err
    return 1.4826 * float(np.median(np.abs(t))), float(np.std(t))


def source_particles():
    """The source's own result (particles.json) for holo1 as x, y, z rows in micrometres on
    zerpina's grid: its values are [column, row, slice], z = 80 mm + slice x 0.1 mm."""
    with open(os.path.join(DATA, "particles.json"), encoding="utf-8") as f:
        values = np.array(list(json.load(f).values()), dtype=np.float64)
    col, row, sl = values.T
    return np.column_stack([(row - 512.0) * PIX, (col - 512.0) * PIX, 80e3 + sl * 100.0])
