"""Every particle of a full frame with no start given, and the image of many particles."""

import numpy as np

from . import _convert, _core

_COLUMNS = ["x", "y", "z", "r", "amplitude", "offset"]


def detect(frame, pix, wavelength, N=0, *, z_range, r_range, threshold=5.0, margin=0,
           max_particles=None, threads=None, noise=None, region=64, background=None,
           model="interference"):
    """Find the particles of a frame: matched filters, fits, subtraction, repeated passes.

    The frame is correlated with model holograms over a grid of depths (by FFT, on the frame
    binned 2 x 2 when it is 256 pixels a side or more, 4 x 4 from 512 where the nearest depth's
    fringes allow: ``attrs["binning"]``); peaks above ``threshold`` times the noise
    are each refined by a start search and a fit of x, y, z, r, amplitude and offset; the fitted
    models are subtracted and the search repeated on the residual until no peak is left. Every
    particle is then refitted with all the others subtracted, until nothing moves by a tenth of
    its uncertainty.

    Parameters
    ----------
    frame : array_like, shape (rows, cols)
        The recorded hologram. NaN or Inf pixels are missing data: left out of the correlations
        and the fits, and counted (``result.attrs["missing"]``).
    pix, wavelength, N
        As for :func:`zerpina.model`; x and y are on that grid for the frame's shape.
    z_range, r_range : (float, float)
        Depths and radii searched, 0 < min <= max, as for :func:`zerpina.estimate`.
    threshold : float, optional
        A peak's least signal-to-noise ratio (the matched filter's, in units of its noise).
    margin : int, optional
        Pixels beyond each edge where centres are searched too (a particle outside the sensor
        whose rings reach in).
    max_particles : int or None, optional
        Report at most this many (the strongest); None: all.
    threads : int or None, optional
        As for :func:`zerpina.model`; the result is the same for any count.
    noise : float or None, optional
        A pixel's noise (standard deviation); None estimates it from the residual (1.4826 times
        its median absolute deviation).
    region : int, optional
        Side of the fit regions (clipped to the frame); far particles are refined over more of
        their rings, up to 3 times this.
    background : None, array or path, optional
        An image of the background (finite and non-zero everywhere): the detector then sees
        frame / background - 1 (with ``model="opaque"`` the ratio itself), as
        :func:`zerpina.detect_frames` gives it.
    model : {"interference", "opaque"}, optional
        The model of the fits (as for :func:`zerpina.fit`): "opaque" for opaque particles on a
        frame divided by its background (or raw, its level the offset); its rows' amplitude is
        -4 times their offset. The particles' scattered light interferes: the frame's model is
        c |1 - sum U_k|^2 and each fit is made beside the other particles' fields.

    Returns
    -------
    pandas.DataFrame
        One row per particle, the highest ``snr`` first: x, y, z, r, amplitude, offset, their
        ``_err`` columns (standard uncertainties of the last fit), snr (the peak's), variance
        (the fit's s^2), iterations, status (the fit's, see :func:`zerpina.fit`), success
        (status > 0). ``attrs`` holds noise, missing, passes, sweeps, nodes, binning and seconds
        (time in FFTs, peaks, fits). An empty frame, or one with nothing above the threshold,
        gives no rows and the same columns.
    """
    import pandas as pd

    kind = _convert.model_kind(model)
    if background is not None:
        from .recordings.sources.frames import divided
        from .recordings.regions import BACKGROUND_LEVEL

        frame = divided(frame, background, BACKGROUND_LEVEL[model])
    arr = _convert.real_array(frame, "frame", 2)
    zmin, zmax = _convert.real_pair(z_range, "z_range")
    rmin, rmax = _convert.real_pair(r_range, "r_range")
    threshold = float(threshold)
    if not (np.isfinite(threshold) and threshold > 0):
        raise ValueError(f"threshold must be finite and > 0, got {threshold!r}")
    given = 0.0 if noise is None else float(noise)
    if not (np.isfinite(given) and given >= 0) or (noise is not None and given == 0):
        raise ValueError(f"noise must be None or finite and > 0, got {noise!r}")
    margin = _count(margin, "margin", 0)
    region = _count(region, "region", 8)
    limit = 0 if max_particles is None else _count(max_particles, "max_particles", 1)
    if max(arr.shape) > 2**31 - 1:
        raise ValueError(f"frame is too large: shape {arr.shape}")
    data = np.ascontiguousarray(arr.T, dtype=np.float64)  # the core's column-major frame
    out = _core.detect(data, pix, wavelength, N, zmin, zmax, rmin, rmax, threshold, given,
                       margin, region, limit, threads, kind)
    table = {}
    for i, name in enumerate(_COLUMNS):
        table[name] = out["params"][:, i]
    for i, name in enumerate(_COLUMNS):
        table[name + "_err"] = out["errors"][:, i]
    table["snr"] = out["snr"]
    table["variance"] = out["variance"]
    table["iterations"] = out["iterations"]
    table["status"] = out["status"]
    table["success"] = out["status"] > 0
    result = pd.DataFrame(table)
    result.attrs.update({key: out[key] for key in
                         ("noise", "missing", "passes", "sweeps", "nodes", "binning")})
    result.attrs["seconds"] = dict(zip(("fft", "peaks", "fits"), out["seconds"]))
    return result


def model_many(particles, pix, wavelength, shape, N=0, threads=None, offset=None, *,
               model="interference"):
    """The image of many particles on one frame: offset + sum of amplitude_k * model_k.

    With ``model="opaque"``: offset + sum of c_k (I_k - 1), I_k particle k's opaque image
    (:func:`zerpina.model`) and c_k its offset (the frame's offset where a particle has none);
    amplitudes are not used.

    Parameters
    ----------
    particles : pandas.DataFrame or array_like
        A table with columns x, y, z, r and optionally amplitude (1 when absent) and offset (as
        :func:`detect` returns), or an array of shape (K, 4) (x, y, z, r) or (K, 6) (x, y, z, r,
        amplitude, offset).
    pix, wavelength, shape, N, threads
        As for :func:`zerpina.model`.
    offset : float or None, optional
        The frame's background; None takes the median of the particles' offsets (0 without any
        for the interference model, 1 for the opaque one).

    Returns
    -------
    numpy.ndarray
        float64, shape (rows, cols), on the grid of :func:`zerpina.model`; the same bits for any
        thread count.
    """
    kind = _convert.model_kind(model)
    table = _particle_table(particles)
    empty = 1.0 if kind == _convert.MODELS["opaque"] else 0.0
    if offset is None:
        offsets = table[:, 5]
        offset = float(np.median(offsets)) if offsets.size and not np.isnan(offsets).all() \
            else empty
        if np.isnan(offset):
            offset = empty
    offset = float(offset)
    if kind == _convert.MODELS["opaque"]:
        # A particle's pattern scales with its own background: the frame's where none is given.
        table[np.isnan(table[:, 5]), 5] = offset
    image = _core.model_many(table, offset, pix, wavelength, shape, N, threads, kind)
    return image.T


def _particle_table(particles):
    """(K, 6) float64 rows x, y, z, r, amplitude, offset (offset NaN where not given)."""
    try:
        import pandas as pd
    except ImportError:  # arrays need no pandas
        pd = None
    if pd is not None and isinstance(particles, pd.DataFrame):
        missing = [c for c in ("x", "y", "z", "r") if c not in particles.columns]
        if missing:
            raise ValueError(f"particles lacks the columns {missing}")
        k = len(particles)
        table = np.empty((k, 6))
        for i, name in enumerate(("x", "y", "z", "r")):
            table[:, i] = particles[name].to_numpy(dtype=np.float64)
        table[:, 4] = (particles["amplitude"].to_numpy(dtype=np.float64)
                       if "amplitude" in particles.columns else 1.0)
        table[:, 5] = (particles["offset"].to_numpy(dtype=np.float64)
                       if "offset" in particles.columns else np.nan)
        return table
    arr = _convert.real_array(particles, "particles", 2) if np.size(particles) else \
        np.empty((0, 4))
    if arr.shape[1] not in (4, 6):
        raise ValueError(f"particles must have 4 or 6 columns, got shape {arr.shape}")
    table = np.empty((arr.shape[0], 6))
    table[:, :arr.shape[1]] = arr
    if arr.shape[1] == 4:
        table[:, 4] = 1.0
        table[:, 5] = np.nan
    return table


def _count(value, name, least):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < least or value > 2**30:
        raise ValueError(f"{name} must be from {least} to 2**30, got {value}")
    return int(value)
