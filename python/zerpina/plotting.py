"""The picture of a tracked recording: x-y paths coloured by particle over a frame, z against frame beside them."""

import os

import numpy as np

from .recordings.regions import origin

__all__ = ["plot_tracks"]


# Names of micrometres as users write them; z is drawn in mm where it reads better so.
_MICROMETRES = {"µm", "um", "μm", "micrometre", "micrometres", "micrometer", "micrometers",
                "micron", "microns"}
# Markers beside the colours: each particle of a plot keeps a pair no other has.
_MARKERS = ("o", "s", "^", "D", "v", "P", "X", "*", "<", ">", "h", "p")


def _axes(ax, path):
    if ax is None:
        if path is not None:  # a figure of its own, drawn without pyplot (and no display)
            from matplotlib.figure import Figure

            fig = Figure(figsize=(11, 5), layout="constrained")
            axes = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1.1, 1]})
        else:
            import matplotlib.pyplot as plt

            _, axes = plt.subplots(1, 2, figsize=(11, 5), gridspec_kw={"width_ratios": [1.1, 1]},
                                   layout="constrained")
        return axes[0], axes[1]
    if isinstance(ax, (tuple, list, np.ndarray)):
        flat = list(np.ravel(ax))
        if len(flat) != 2:
            raise ValueError(f"ax must be one Axes (paths only) or two (paths, z), got {len(flat)}")
        return flat[0], flat[1]
    return ax, None


def plot_tracks(table, ax=None, *, frame=None, pix=None, unit="µm", cmap=None, path=None):
    """Draw the particles' paths: x-y over a frame, and z against frame number.

    Parameters
    ----------
    table : pandas.DataFrame
        Columns frame, particle, x, y, z (e.g. of :func:`zerpina.track`, or
        :func:`zerpina.detect_frames` linked); rows with ``success`` False are left out. Without
        a particle column every row is drawn as a point of one colour.
    ax : None, an Axes, or two Axes
        None makes a figure of two panels; one Axes gets the x-y paths only.
    frame : 2-D array, optional
        An image drawn under the paths (e.g. the recording's first frame), with ``pix`` its
        pitch, in the table's geometry: x along the rows (down the picture), y along the
        columns.
    unit : str
        The table's length unit, written on the axes ("um" is written µm). In micrometres, z
        beyond 1000 µm is drawn in mm.
    cmap : str or Colormap, optional
        Colours of the particles. By default tab10 (up to 10 particles), tab20 (up to 20), else
        colours spread over turbo; beyond a qualitative map's colours, markers tell apart the
        particles that share one, so that no two particles of a plot look alike.
    path : path, optional
        Save the figure there (any format matplotlib writes, by the suffix).

    Returns
    -------
    (Axes, Axes or None)
        The x-y panel and the z panel.
    """
    import pandas as pd

    df = table if isinstance(table, pd.DataFrame) else pd.DataFrame(table)
    for name in ("frame", "x", "y"):
        if name not in df.columns:
            raise ValueError(f"plot_tracks needs columns frame, x, y[, z, particle]; no column "
                             f"{name!r}")
    if frame is not None and pix is None:
        raise ValueError("plot_tracks: a frame needs its pixel pitch pix")
    if path is not None:
        folder = os.path.dirname(os.path.abspath(os.fspath(path)))
        if not os.path.isdir(folder):
            raise ValueError(f"plot_tracks: {os.fspath(path)}: no folder {folder}")
    unit = "µm" if str(unit).strip().lower() in _MICROMETRES else str(unit)
    xy, zax = _axes(ax, path)
    if "success" in df.columns:
        df = df[np.asarray(df["success"], dtype=bool)]
    if frame is not None:
        image = np.asarray(frame, dtype=np.float64)
        if image.ndim != 2:
            raise ValueError(f"plot_tracks: frame must be a 2-D image, got shape {image.shape}")
        rows, cols = image.shape
        pix = float(pix)
        x0, y0 = origin(rows) * pix, origin(cols) * pix
        extent = (y0 - pix / 2, y0 + (cols - 0.5) * pix, x0 + (rows - 0.5) * pix, x0 - pix / 2)
        lo, hi = np.nanpercentile(image, [1, 99]) if np.isfinite(image).any() else (0, 1)
        xy.imshow(image, cmap="gray", extent=extent, origin="upper", vmin=lo, vmax=hi,
                  interpolation="nearest")
    else:
        xy.invert_yaxis()  # x grows down the picture, as the rows of an image
    groups = list(df.groupby("particle", sort=True)) if "particle" in df.columns else \
        [(None, df)]
    styles = _styles(len(groups), cmap)
    z_scale, z_unit = 1.0, unit
    if unit == "µm" and "z" in df.columns and len(df) and np.nanmedian(np.abs(df["z"])) >= 1000:
        z_scale, z_unit = 1e-3, "mm"
    for k, (pid, part) in enumerate(groups):
        part = part.sort_values("frame")
        colour, marker = styles[k] if pid is not None else ("tab:orange", ".")
        label = None if pid is None else f"{pid}"
        style = dict(marker=marker, markevery=max(1, len(part) // 8) if pid is not None else 1,
                     ms=4 if pid is not None else 6, linestyle="none" if pid is None else "-")
        xy.plot(part["y"], part["x"], color=colour, lw=1.2, label=label, **style)
        if zax is not None and "z" in part.columns:
            zax.plot(part["frame"], part["z"] * z_scale, color=colour, lw=1.2, label=label,
                     **style)
    xy.set_xlabel(f"y ({unit}), along the columns")
    xy.set_ylabel(f"x ({unit}), along the rows")
    xy.set_aspect("equal", adjustable="box" if frame is not None else "datalim")
    xy.set_title("paths in x, y" + (" over the first frame" if frame is not None else ""))
    if zax is not None:
        if "particle" in df.columns and 0 < df["particle"].nunique() <= 12:
            zax.legend(title="particle", fontsize="small", ncols=2)
        zax.set_xlabel("frame")
        zax.set_ylabel(f"z ({z_unit})")
        zax.set_title("z of each particle")
    if path is not None:
        xy.figure.savefig(os.fspath(path), dpi=120)
    return xy, zax


def _styles(count, cmap):
    """(colour, marker) of each of ``count`` particles, no two alike."""
    import matplotlib

    if cmap is None:
        cmap = "tab10" if count <= 10 else "tab20" if count <= 20 else "turbo"
    colours = matplotlib.colormaps[cmap] if isinstance(cmap, str) else cmap
    listed = getattr(colours, "colors", None)
    if listed is not None and len(listed) < 256:  # a qualitative map: its colours, markers beside
        n = len(listed)
        return [(colours(k % n), _MARKERS[(k // n) % len(_MARKERS)]) for k in range(count)]
    spread = np.linspace(0.05, 0.95, max(count, 1))  # a continuous map: colours spread over it
    return [(colours(v), _MARKERS[k % len(_MARKERS)]) for k, v in enumerate(spread)]
