"""Fits of one particle to image regions, and coarse starts for them, through the core's fit engine."""

from typing import NamedTuple, Optional

import numpy as np

from . import _convert, _core

_NAMES4 = ("x", "y", "z", "r")
_NAMES6 = _NAMES4 + ("amplitude", "offset")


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


def fit(data, start, pix, wavelength, N=0, threads=None):
    """Fit one particle to one image region.

    Parameters
    ----------
    data : array_like, shape (rows, cols)
        The region, indexed [row, col] like :func:`zerpina.model`'s image, with the pixel
        positions that model gives for that shape (the particle's x, y are relative to them).
    start : array_like, 4 or 6 values
        x, y, z, r to start from; with 6 values also an amplitude a and an offset c, and the
        model fitted is c + a * g(x, y, z, r). The fit evaluates g from its formula, within
        about 1e-9 of A of :func:`zerpina.model`'s tabulated image.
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
    region = _convert.real_array(data, "data", 2)
    first = _convert.real_array(start, "start", 1)
    if first.shape[0] not in (4, 6):
        raise ValueError(f"start must hold 4 (x, y, z, r) or 6 (and amplitude, offset) values, "
                         f"got {first.shape[0]}")
    # One region, column-major: (cols, rows) in C order.
    if region.size == 0:
        raise ValueError(f"data must not be empty, got shape {region.shape}")
    region = _convert.column_major_regions(region[np.newaxis], "data")[0]
    params, errors, variance, iterations, evaluations, status, message, pixels = _core.fit_one(
        region, np.array(first, dtype=np.float64), pix, wavelength, N, threads)
    p = params.tolist()
    e = errors.tolist()
    if len(p) == 4:
        p += [None, None]
        e += [None, None]
    return FitResult(*p, *e, variance, iterations, evaluations, status, status > 0, message,
                     params, errors, pixels)


def fit_many(stack, starts, pix, wavelength, N=0, threads=None):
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

    Returns
    -------
    pandas.DataFrame
        One row per region (index ``region``), columns x, y, z, r[, amplitude, offset], x_err,
        y_err, z_err, r_err[, amplitude_err, offset_err], variance, iterations, evaluations,
        status, success, message, pixels (the pixels each fit used: missing ones, NaN, infinite
        or masked, are left out as in :func:`fit`).
    """
    import pandas as pd

    columns = _fit_columns(stack, starts, pix, wavelength, N, threads)
    return pd.DataFrame(columns, index=pd.RangeIndex(len(columns["status"]), name="region"))


def _fit_columns(stack, starts, pix, wavelength, N, threads, reuse=False):
    """fit_many's columns as a dict of NumPy arrays (messages an object array), no DataFrame.

    ``reuse``: the column-major copy of the stack in this thread's scratch array.
    """
    regions, first = _regions_and_starts(stack, starts, "stack", "starts", reuse)
    if regions.shape[0] == 0:  # no regions: an empty table with the columns
        n = first.shape[1]
        out = dict(params=np.empty((0, n)), errors=np.empty((0, n)), variance=np.empty(0),
                   iterations=np.empty(0, np.int32), evaluations=np.empty(0, np.int32),
                   status=np.empty(0, np.int32), pixels=np.empty(0, np.int64))
    else:
        out = _core.fit(regions, first, pix, wavelength, N, threads)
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


def estimate(data, center, pix, wavelength, N=0, *, z_range, r_range, threads=None):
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
                           threads, False, "data")
    if not ok[0]:
        raise ValueError("estimate found no start: center, pix, wavelength or N not finite, no "
                         "more than 6 finite pixels in data, or no finite start in the ranges")
    return starts[0]


def estimate_many(stack, centers, pix, wavelength, N=0, *, z_range, r_range, threads=None):
    """:func:`estimate` for each region of a (K, rows, cols) stack, spread over threads.

    ``centers`` has shape (K, 2) (K may be 0). Returns a (K, 6) array, the ``starts`` that :func:`fit_many`
    takes; a region whose centre is not finite, with no more than 6 finite pixels, or without a
    finite start in the ranges gets a row of NaN (which fit_many then reports with status -1).
    """
    stack = _convert.real_array(stack, "stack", 3)
    centers = _check_centers(centers, "centers", stack.shape[0])
    starts, _ = _estimate(stack, centers, pix, wavelength, N, z_range, r_range, threads, True,
                          "stack")
    return starts


def _estimate(stack, centers, pix, wavelength, N, z_range, r_range, threads, many, name):
    zmin, zmax = _convert.real_pair(z_range, "z_range")
    rmin, rmax = _convert.real_pair(r_range, "r_range")
    regions = _convert.column_major_regions(stack, name)
    if regions.shape[0] == 0:
        return np.empty((0, 6)), np.empty(0, bool)
    return _core.estimate(regions, centers, pix, wavelength, N, zmin, zmax, rmin, rmax, threads,
                          many)
