"""Fits of one particle to image regions, and coarse starts for them, through the core's fit engine."""

from typing import NamedTuple, Optional

import numpy as np

from . import _convert, _core

_NAMES4 = ("x", "y", "z", "r")
_NAMES6 = _NAMES4 + ("amplitude", "offset")

# The detector's rule for a fit region's side: the first TEMPLATE_ZONES Fresnel zones of the
# particle's depth (diameter 2 sqrt(zones lambda z)), at least REGION pixels and at most
# WIDE_REGION times that (core/detect.cpp, side_at). A far particle's fringes outgrow 64 pixels:
# its first zone alone is sqrt(lambda z), 35 to 50 pixels of 5.5 um at 50 to 100 mm.
TEMPLATE_ZONES = 4.0
REGION = 64
WIDE_REGION = 3


def region_side(z, pix, wavelength, N=0, region=REGION):
    """The side in pixels of a fit region for a particle at depth z, as the detector chooses it.

    ``2 sqrt(4 wavelength |z|) / pitch`` (the pitch ``N * pix`` for N > 1, else ``pix``) rounded
    and clamped to ``[region, 3 region]``; ``region`` for a z that is not finite. z may be an
    array (an integer array back).
    """
    pitch = N * pix if N > 1 else pix
    with np.errstate(invalid="ignore", over="ignore"):
        side = 2.0 * np.sqrt(TEMPLATE_ZONES * wavelength * np.abs(np.asarray(z, np.float64)))
        side = side / pitch
        side = np.where(side >= region, np.floor(side + 0.5), region)  # NaN too: region
    side = np.minimum(side, WIDE_REGION * region).astype(np.int64)
    return int(side) if side.ndim == 0 else side


def _axis_origin(n):
    """Index offset of a length-n axis: pixel j sits at (origin + j) * pitch."""
    return -(n // 2) if n % 2 == 0 else -((n + 1) // 2)


def _window(x, pitch, n, side):
    """Rows [j0, j1) of the side-long window whose centre pixel is the one nearest x, clipped
    to an axis of n pixels; the whole axis when it is no longer than side or x is not on it."""
    if n <= side or not np.isfinite(x):
        return 0, n
    centre = int(np.floor(x / pitch + 0.5)) - _axis_origin(n) if abs(x / pitch) < 2**52 else -1
    if not 0 <= centre < n:
        return 0, n
    j0 = centre + _axis_origin(side)
    return max(0, j0), min(n, j0 + side)


def _cut(shape, start, pix, N, side):
    """The window (j0, j1, i0, i1) of a region of ``shape`` fitted from ``start``, and the
    shifts (in lengths) from its coordinates to the region's."""
    pitch = N * pix if N > 1 else pix
    j0, j1 = _window(start[0], pitch, shape[0], side)
    i0, i1 = _window(start[1], pitch, shape[1], side)
    sx = (_axis_origin(shape[0]) + j0 - _axis_origin(j1 - j0)) * pitch
    sy = (_axis_origin(shape[1]) + i0 - _axis_origin(i1 - i0)) * pitch
    return (j0, j1, i0, i1), sx, sy


def _optics(pix, wavelength, N):
    """pix, wavelength, N as floats where each is a finite real scalar, else None (the core then
    reports the faulty one, or computes NaN, with the region whole)."""
    out = []
    for value in (pix, wavelength, N):
        if isinstance(value, (bool, np.bool_)) or np.ndim(value) != 0 or \
                np.asarray(value).dtype.kind not in "iuf":
            return None
        value = float(value)
        if not np.isfinite(value):
            return None
        out.append(value)
    return out if out[0] > 0 and out[1] > 0 else None


def _side(region, z, pix, wavelength, N):
    if region is None:
        return region_side(z, pix, wavelength, N)
    if isinstance(region, (bool, np.bool_)) or not isinstance(region, (int, np.integer)):
        raise TypeError(f"region must be None or an integer, not {type(region).__name__}")
    if region < 1:
        raise ValueError(f"region must be at least 1 pixel, got {region}")
    return region


class FitResult(NamedTuple):
    """One region's fit.

    ``x, y, z, r`` (and ``amplitude, offset`` for a 6-value start; None otherwise) are the fitted
    values, z and r as magnitudes; ``*_err`` their standard uncertainties, which hold for camera
    noise correlated between pixels (stripes, blur, smooth structure) as well as for independent
    noise (then about sqrt(variance * diag(inv(J'J)))); ``variance`` the residual variance RSS /
    (pixels - parameters). ``status`` > 0 converged, 0 the iteration limit, < 0 failed (``message``
    says how); ``success`` is ``status > 0``. ``params`` and ``errors`` hold the same values as
    arrays, in the order x, y, z, r[, amplitude, offset]. ``pixels`` is the number of pixels
    the fit used: NaN and infinite pixels (and the masked ones of a masked array) are missing
    data, left out of every sum.
    """

    x: float
    y: float
    z: float
    r: float
    amplitude: Optional[float]
    offset: Optional[float]
    x_err: float
    y_err: float
    z_err: float
    r_err: float
    amplitude_err: Optional[float]
    offset_err: Optional[float]
    variance: float
    iterations: int
    evaluations: int
    status: int
    success: bool
    message: str
    params: np.ndarray
    errors: np.ndarray
    pixels: int


def _regions_and_starts(stack, starts, stack_name, starts_name, reuse=False):
    stack = _convert.real_array(stack, stack_name, 3)
    starts = _convert.real_array(starts, starts_name, 2)
    if starts.shape[1] not in (4, 6):
        raise ValueError(f"{starts_name} must hold 4 (x, y, z, r) or 6 (and amplitude, offset) "
                         f"values per region, got shape {starts.shape}")
    if starts.shape[0] != stack.shape[0]:
        raise ValueError(f"{starts_name} has {starts.shape[0]} rows for {stack.shape[0]} regions")
    regions = _convert.column_major_regions(stack, stack_name, reuse)
    return regions, np.array(starts, dtype=np.float64, order="C")


def fit(data, start, pix, wavelength, N=0, threads=None, *, model="interference", region=None):
    """Fit one particle to one image region.

    Parameters
    ----------
    data : array_like, shape (rows, cols)
        The region, indexed [row, col] like :func:`zerpina.model`'s image, with the pixel
        positions that model gives for that shape (the particle's x, y are relative to them).
    start : array_like, 4 or 6 values
        x, y, z, r to start from; with 6 values also an amplitude a and an offset c, and the
        model fitted is c + a * g(x, y, z, r). The fit evaluates g from its formula, within
        about 1e-9 of A of :func:`zerpina.model`'s tabulated image. With ``model="opaque"``
        the model is c |1 - U|^2 (see :func:`zerpina.model`): 4 values fit x, y, z, r with
        c = 1, 6 values free c too, the start's a unused and reported as -4 c (its error 4
        times c's): the coefficient of g in the far-field form 1 - 4 g + ..., so that a and
        c read alike for both models.
    model : {"interference", "opaque"}, optional
        The model fitted (ValueError for another name).
    region : int or None, optional
        The side of the square of pixels fitted, centred on the start's nearest pixel and
        clipped to data; an axis no longer than it is fitted whole. None (the default): the
        side the start's depth needs, :func:`region_side` (at least 64 pixels: a 64 x 64
        region is fitted whole, as given). x and y stay in data's coordinates either way.
    pix, wavelength, N
        As for :func:`zerpina.model`. With N = 1 the model's pixel integration is an
        approximation: z fitted to truly pixel-averaged data is off by about 2e-4 of z for near
        particles (z 5-10 mm), more than ``z_err`` once the noise is below about 1 % of A.
    threads : int or None, optional
        Checked as for :func:`zerpina.model`, but a single fit always runs on the calling
        thread: its model evaluations are too small to gain from a team, and the result is bit
        for bit the same whatever the count. To fit many regions at once use
        :func:`fit_many`, or call ``fit`` from several Python threads (it releases the GIL).

    Returns
    -------
    FitResult
        NaN or infinite pixels of ``data`` (dead or hot pixels, a masked border), and the masked
        pixels of a :class:`numpy.ma.MaskedArray`, are missing: the fit runs over the others,
        ``pixels`` says how many, and the uncertainties grow as pixels go. With no more pixels
        than parameters left, ``status`` is -3. A non-finite start gives ``status`` -1. Failures
        give NaN values, not an exception.
    """
    kind = _convert.model_kind(model)
    image = _convert.real_array(data, "data", 2)
    first = _convert.real_array(start, "start", 1)
    if first.shape[0] not in (4, 6):
        raise ValueError(f"start must hold 4 (x, y, z, r) or 6 (and amplitude, offset) values, "
                         f"got {first.shape[0]}")
    # One region, column-major: (cols, rows) in C order.
    if image.size == 0:
        raise ValueError(f"data must not be empty, got shape {image.shape}")
    first = np.array(first, dtype=np.float64)
    optics = _optics(pix, wavelength, N)
    whole = True
    if region is not None or (optics is not None and max(image.shape) > REGION):
        side = _side(region, first[2], *(optics or (1.0, 1.0, 0.0)))
        if optics is not None:
            (j0, j1, i0, i1), sx, sy = _cut(image.shape, first, optics[0], optics[2], side)
            whole = (j1 - j0, i1 - i0) == image.shape
    if not whole:
        image = image[j0:j1, i0:i1]
        first[0] -= sx
        first[1] -= sy
    cm = _convert.column_major_regions(image[np.newaxis], "data")[0]
    params, errors, variance, iterations, evaluations, status, message, pixels = _core.fit_one(
        cm, first, pix, wavelength, N, threads, kind)
    if not whole:
        params[0] += sx
        params[1] += sy
    p = params.tolist()
    e = errors.tolist()
    if len(p) == 4:
        p += [None, None]
        e += [None, None]
    return FitResult(*p, *e, variance, iterations, evaluations, status, status > 0, message,
                     params, errors, pixels)


def fit_many(stack, starts, pix, wavelength, N=0, threads=None, *, model="interference",
             region=None):
    """Fit one particle in each region of a stack, the regions spread over threads.

    Parameters
    ----------
    stack : array_like, shape (K, rows, cols)
        K regions (K may be 0), each indexed [row, col] as in :func:`fit`.
    starts : array_like, shape (K, 4) or (K, 6)
        One start per region, as in :func:`fit`.
    pix, wavelength, N
        As for :func:`zerpina.model`.
    threads : int or None, optional
        OpenMP threads over which the regions are spread, each fit on one thread. Results are
        bit for bit what :func:`fit` gives, for any count.
    model, region
        As for :func:`fit`, region k's square centred on start k (None: each from its z).

    Returns
    -------
    pandas.DataFrame
        One row per region (index ``region``), columns x, y, z, r[, amplitude, offset], x_err,
        y_err, z_err, r_err[, amplitude_err, offset_err], variance, iterations, evaluations,
        status, success, message, pixels (the pixels each fit used: missing ones, NaN, infinite
        or masked, are left out as in :func:`fit`).
    """
    import pandas as pd

    kind = _convert.model_kind(model)
    stack = _convert.real_array(stack, "stack", 3)
    first = _convert.real_array(starts, "starts", 2)
    windows = None
    optics = _optics(pix, wavelength, N)
    if region is not None:
        _side(region, None, 1.0, 1.0, 0.0)  # checked
    if first.ndim == 2 and first.shape[1] in (4, 6) and first.shape[0] == stack.shape[0] \
            and stack.shape[0] and min(stack.shape[1:]) > 0 and optics is not None \
            and (region is not None or max(stack.shape[1:]) > REGION):
        first = np.array(first, dtype=np.float64)
        sides = _side(region, first[:, 2], *optics) if region is None else \
            np.full(len(first), region)
        cuts = [_cut(stack.shape[1:], s, optics[0], optics[2], int(side))
                for s, side in zip(first, sides)]
        if any((w[1] - w[0], w[3] - w[2]) != stack.shape[1:] for w, _, _ in cuts):
            windows = cuts
    if windows is None:  # every region fitted whole, as given
        columns = fit_columns(stack, first, pix, wavelength, N, threads, kind=kind)
    else:
        columns = _fit_windows(stack, first, windows, pix, wavelength, N, threads, kind)
    return pd.DataFrame(columns, index=pd.RangeIndex(len(columns["status"]), name="region"))


def _fit_windows(stack, starts, windows, pix, wavelength, N, threads, kind):
    """fit_many's columns where regions are cut to windows: those of one shape fitted together,
    x and y shifted back to the regions' coordinates."""
    groups = {}
    for k, (w, _, _) in enumerate(windows):
        groups.setdefault((w[1] - w[0], w[3] - w[2]), []).append(k)
    columns = None
    for ks in groups.values():
        cut = np.stack([stack[k, windows[k][0][0]:windows[k][0][1],
                              windows[k][0][2]:windows[k][0][3]] for k in ks])
        first = starts[ks].copy()
        shift = np.array([[windows[k][1], windows[k][2]] for k in ks])
        first[:, :2] -= shift
        part = fit_columns(cut, first, pix, wavelength, N, threads, kind=kind)
        part["x"] = part["x"] + shift[:, 0]
        part["y"] = part["y"] + shift[:, 1]
        if columns is None:
            columns = {name: np.empty(len(starts), dtype=col.dtype) for name, col in part.items()}
        for name, col in part.items():
            columns[name][ks] = col
    return columns


def fit_columns(stack, starts, pix, wavelength, N, threads, reuse=False, kind=0):
    """fit_many's columns as a dict of NumPy arrays (messages an object array), no DataFrame.

    ``reuse``: the column-major copy of the stack in this thread's scratch array; ``kind`` the
    core's model number.
    """
    regions, first = _regions_and_starts(stack, starts, "stack", "starts", reuse)
    if regions.shape[0] == 0:  # no regions: an empty table with the columns
        n = first.shape[1]
        out = dict(params=np.empty((0, n)), errors=np.empty((0, n)), variance=np.empty(0),
                   iterations=np.empty(0, np.int32), evaluations=np.empty(0, np.int32),
                   status=np.empty(0, np.int32), pixels=np.empty(0, np.int64))
    else:
        out = _core.fit(regions, first, pix, wavelength, N, threads, kind)
    names = _NAMES6 if first.shape[1] == 6 else _NAMES4
    columns = {}
    for i, name in enumerate(names):
        columns[name] = out["params"][:, i]
    for i, name in enumerate(names):
        columns[name + "_err"] = out["errors"][:, i]
    status = out["status"]
    columns["variance"] = out["variance"]
    columns["iterations"] = out["iterations"]
    columns["evaluations"] = out["evaluations"]
    columns["status"] = status
    columns["success"] = status > 0
    # One message object per distinct status, spread by index (a fit gives one or two kinds).
    kinds, which = np.unique(status, return_inverse=True)
    messages = np.empty(len(kinds), dtype=object)
    messages[:] = [_core.status_message(int(s)) for s in kinds]
    columns["message"] = messages[which.reshape(-1)]
    columns["pixels"] = out["pixels"]
    return columns


def _check_centers(centers, name, count):
    centers = _convert.real_array(centers, name, 2)
    if centers.shape != (count, 2):
        raise ValueError(f"{name} must have shape ({count}, 2), got {centers.shape}")
    return np.array(centers, dtype=np.float64, order="C")


def estimate(data, center, pix, wavelength, N=0, *, z_range, r_range, threads=None,
             model="interference"):
    """A start for :func:`fit`: the best of a grid of distances and radii, refined.

    Parameters
    ----------
    data : array_like, shape (rows, cols)
        The region, as for :func:`fit`.
    center : (float, float)
        The particle's x, y (found by the caller, e.g. the region's centre).
    pix, wavelength, N
        As for :func:`zerpina.model`.
    z_range, r_range : (float, float)
        Distances and radii searched: 256 distances evenly spaced in 1/z over z_range and 8
        radii log-spaced over r_range, the ends included, the best node then refined;
        0 < min <= max.
    threads : int or None, optional
        As for :func:`zerpina.model`.
    model : {"interference", "opaque"}, optional
        The model searched with, as for :func:`fit` (for "opaque" the offset c is solved and
        the amplitude reported as -4 c).

    Returns
    -------
    numpy.ndarray
        6 values x, y, z, r, amplitude, offset, the amplitude and offset solved in closed form.
        NaN, infinite and masked pixels are missing and left out, as in :func:`fit`. Raises
        ValueError when the centre is not finite, no more than 6 finite pixels remain, or the
        ranges give no finite start (e.g. ``z_range=(1e-300, 1e300)``).
    """
    region = _convert.real_array(data, "data", 2)
    centers = _check_centers(_convert.real_array(center, "center", 1)[np.newaxis], "center", 1)
    starts, ok = _estimate(region[np.newaxis], centers, pix, wavelength, N, z_range, r_range,
                           threads, False, "data", _convert.model_kind(model))
    if not ok[0]:
        raise ValueError("estimate found no start: center, pix, wavelength or N not finite, no "
                         "more than 6 finite pixels in data, or no finite start in the ranges")
    return starts[0]


def estimate_many(stack, centers, pix, wavelength, N=0, *, z_range, r_range, threads=None,
                  model="interference"):
    """:func:`estimate` for each region of a (K, rows, cols) stack, spread over threads.

    ``centers`` has shape (K, 2) (K may be 0). Returns a (K, 6) array, the ``starts`` that :func:`fit_many`
    takes; a region whose centre is not finite, with no more than 6 finite pixels, or without a
    finite start in the ranges gets a row of NaN (which fit_many then reports with status -1).
    """
    kind = _convert.model_kind(model)
    stack = _convert.real_array(stack, "stack", 3)
    centers = _check_centers(centers, "centers", stack.shape[0])
    starts, _ = _estimate(stack, centers, pix, wavelength, N, z_range, r_range, threads, True,
                          "stack", kind)
    return starts


def _estimate(stack, centers, pix, wavelength, N, z_range, r_range, threads, many, name, kind=0):
    zmin, zmax = _convert.real_pair(z_range, "z_range")
    rmin, rmax = _convert.real_pair(r_range, "r_range")
    regions = _convert.column_major_regions(stack, name)
    if regions.shape[0] == 0:
        return np.empty((0, 6)), np.empty(0, bool)
    return _core.estimate(regions, centers, pix, wavelength, N, zmin, zmax, rmin, rmax, threads,
                          many, kind)
