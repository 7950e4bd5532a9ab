"""Regions cut from a frame around a particle, the exact change between frame and region coordinates, and one region's fit as a result row."""

import math

import numpy as np

from ..fitting import REGION, region_side
from ..fitting import fit as _fit_one
from ..hologram import model as _model_image

# Statuses of this layer, beside the fit engine's (> 0 converged, 0 iteration limit, -1..-6).
STATUS_BAD_FRAME = -10  # the frame could not be read, had another size, or the region not finite
STATUS_LOST = -11  # the particle's region left the frame (in this frame or before)
# A followed particle's fit that left the ranges or jumped: its last good values are kept.
STATUS_REFUSED = -12

PARAMS = ("x", "y", "z", "r", "amplitude", "offset")
COLUMNS = (("frame", "particle") + PARAMS + tuple(p + "_err" for p in PARAMS)
           + ("variance", "iterations", "evaluations", "status", "success", "message"))


def depth_size(z, pix, wavelength, N, frame_shape):
    """The (rows, cols) of a region for a particle at depth z where no size is given:
    :func:`zerpina.region_side` (REGION where z is not known), cut to twice the frame as the
    recordings cut a size given."""
    side = region_side(z, pix, wavelength, N)
    return tuple(min(side, 2 * int(n) + 2) for n in frame_shape)


def default_size(frame_shape):
    """The region of a particle whose depth is still to be found."""
    return tuple(min(REGION, 2 * int(n) + 2) for n in frame_shape)


def origin(n):
    """Index offset of a length-n axis: pixel j sits at (origin(n) + j) * pix."""
    return -(n // 2) if n % 2 == 0 else -((n + 1) // 2)


def region_shift(j0, n_frame, n_region):
    """Whole pixels s such that a position in the frame is the region's position + s * pix.

    Frame pixel j0 + j' is at (origin(n_frame) + j0 + j') * pix, region pixel j' at
    (origin(n_region) + j') * pix: they differ by s = origin(n_frame) + j0 - origin(n_region).
    """
    return origin(n_frame) + j0 - origin(n_region)


def cut_window(x, pix, n_frame, size):
    """The rows [j0, j1) of a size-long window centred on position x, clipped to the frame.

    Returns None when the pixel nearest x lies outside the frame (the particle has left it).
    """
    if not math.isfinite(x):
        return None
    centre = math.floor(x / pix + 0.5) - origin(n_frame)  # frame pixel nearest x
    if not 0 <= centre < n_frame:
        return None
    j0 = centre + origin(size)  # the window's own centre pixel on that frame pixel
    return max(0, j0), min(n_frame, j0 + size)


class Region:
    """Rows [j0, j1) and columns [i0, i1) of a frame and their shifts to frame coordinates."""

    __slots__ = ("j0", "j1", "i0", "i1", "sx", "sy")

    def __init__(self, rows, cols, frame_shape):
        self.j0, self.j1 = rows
        self.i0, self.i1 = cols
        self.sx = region_shift(self.j0, frame_shape[0], self.j1 - self.j0)
        self.sy = region_shift(self.i0, frame_shape[1], self.i1 - self.i0)

    @classmethod
    def around(cls, x, y, pix, frame_shape, size):
        rows = cut_window(x, pix, frame_shape[0], size[0])
        cols = cut_window(y, pix, frame_shape[1], size[1])
        if rows is None or cols is None:
            return None
        return cls(rows, cols, frame_shape)

    @property
    def shape(self):
        return (self.j1 - self.j0, self.i1 - self.i0)

    def cut(self, image):
        return image[self.j0:self.j1, self.i0:self.i1]

    def to_region(self, x, y, pix):
        return x - self.sx * pix, y - self.sy * pix

    def to_frame(self, x, y, pix):
        return x + self.sx * pix, y + self.sy * pix


# Over a background, frame / background - BACKGROUND_LEVEL[model] is fitted: the interference
# model's pattern is about 0 there, the opaque model's image about 1.
BACKGROUND_LEVEL = {"interference": 1.0, "opaque": 0.0}


def linear_start(data, x, y, z, r, pix, wavelength, N, model="interference"):
    """[x, y, z, r, a, c] with the amplitude a and offset c that fit data best at this particle.

    One model evaluation and a 2-parameter least-squares solve: the start of a 6-parameter fit
    wherever only x, y, z and r are known (raw or normalised frames alike). For the opaque
    model c alone is solved (c |1 - U|^2), a reported as -4 c.
    """
    g = _model_image(x, y, z, r, pix, wavelength, data.shape, N, threads=1,
                     model=model).ravel()
    d = np.asarray(data, dtype=np.float64).ravel()
    present = np.isfinite(d)  # missing pixels left out, as the fit leaves them
    if not present.all():
        g, d = g[present], d[present]
    if model == "opaque":
        den = float(g @ g) if d.size else 0.0
        c = float(g @ d) / den if den > 0 else 1.0
        if not math.isfinite(c):
            c = 1.0
        return np.array([x, y, z, r, -4.0 * c, c], dtype=np.float64)
    if d.size == 0:
        return np.array([x, y, z, r, 1.0, 0.0], dtype=np.float64)
    gm, dm = g.mean(), d.mean()
    gc = g - gm
    den = float(gc @ gc)
    a = float(gc @ (d - dm)) / den if den > 0 else 1.0
    if not math.isfinite(a):
        a = 1.0
    c = float(dm - a * gm)
    return np.array([x, y, z, r, a, c], dtype=np.float64)


def empty_row(frame, particle, status, message):
    row = dict.fromkeys(COLUMNS, math.nan)
    row.update(frame=int(frame), particle=int(particle), iterations=0, evaluations=0,
               status=int(status), success=False, message=message)
    return row


def fit_region(data, region, start, pix, wavelength, N, frame, particle, model="interference"):
    """Fit a 6-parameter start (frame coordinates) to the region's data: a row in frame coordinates."""
    if not np.isfinite(data).any():  # other non-finite pixels are missing data to the fit
        return empty_row(frame, particle, STATUS_BAD_FRAME,
                         f"frame {frame}: no pixel of the region is finite")
    xr, yr = region.to_region(start[0], start[1], pix)
    first = np.array([xr, yr, *start[2:6]], dtype=np.float64)
    res = _fit_one(data, first, pix, wavelength, N, threads=1, model=model,
                   region=max(data.shape))  # the region as cut, whole
    x, y = region.to_frame(res.x, res.y, pix)
    row = {"frame": int(frame), "particle": int(particle), "x": x, "y": y, "z": res.z,
           "r": res.r, "amplitude": res.amplitude, "offset": res.offset,
           "x_err": res.x_err, "y_err": res.y_err, "z_err": res.z_err, "r_err": res.r_err,
           "amplitude_err": res.amplitude_err, "offset_err": res.offset_err,
           "variance": res.variance, "iterations": res.iterations,
           "evaluations": res.evaluations, "status": res.status, "success": res.success,
           "message": res.message}
    return row


def rows_frame(rows):
    """Result rows as the DataFrame of fits, columns in their fixed order and types."""
    import pandas as pd

    df = pd.DataFrame(list(rows), columns=list(COLUMNS))
    return typed(df)


def rows_columns(rows):
    """Result rows as columns of their fixed types: a table's worth without a DataFrame's cost."""
    out = {}
    for name in COLUMNS:
        values = [row[name] for row in rows]
        if name in ("frame", "particle", "iterations", "evaluations", "status"):
            out[name] = np.array(values, dtype=np.int64)
        elif name == "success":
            out[name] = np.array(values, dtype=bool)
        elif name == "message":
            out[name] = np.array(values, dtype=object)
        else:
            out[name] = np.array(values, dtype=np.float64)
    return out


_INTEGERS = ("frame", "particle", "iterations", "evaluations", "status")
_FLOATS = PARAMS + tuple(p + "_err" for p in PARAMS) + ("variance",)


def typed(df):
    for name in _INTEGERS:
        df[name] = df[name].astype(np.int64)
    df["success"] = df["success"].astype(bool)
    for name in _FLOATS:
        df[name] = df[name].astype(np.float64)
    df["message"] = df["message"].astype(object)
    return df


def typed_columns(cols):
    """A mapping of the result columns as arrays of the types :func:`typed` gives a table."""
    out = {name: np.asarray(cols[name]).astype(np.int64) for name in _INTEGERS}
    out["success"] = np.asarray(cols["success"]).astype(bool)
    out.update((name, np.asarray(cols[name]).astype(np.float64)) for name in _FLOATS)
    out["message"] = np.asarray(cols["message"]).astype(object)
    return {name: out[name] for name in COLUMNS}
