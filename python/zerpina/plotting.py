"""The picture of a tracked recording: x-y paths coloured by particle over a frame, z against frame beside them."""

import numpy as np

from .regions import origin

__all__ = ["plot_tracks"]


def _axes(ax):
    if ax is None:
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


def plot_tracks(table, ax=None, *, frame=None, pix=None, unit="µm", cmap="tab10"):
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
        The length unit written on the axes.
    cmap : str or Colormap
        Colours of the particles, one after another.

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
    xy, zax = _axes(ax)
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
    colours = _colours(cmap)
    groups = df.groupby("particle", sort=True) if "particle" in df.columns else [(None, df)]
    for k, (pid, part) in enumerate(groups):
        part = part.sort_values("frame")
        colour = colours(k % colours.N) if pid is not None else "tab:orange"
        label = None if pid is None else f"{pid}"
        style = dict(marker="." if pid is None else None, linestyle="none" if pid is None else "-")
        xy.plot(part["y"], part["x"], color=colour, lw=1.2, label=label, **style)
        if pid is not None and len(part):
            xy.plot(part["y"].iloc[0], part["x"].iloc[0], "o", color=colour, ms=3)
        if zax is not None and "z" in part.columns:
            zax.plot(part["frame"], part["z"], color=colour, lw=1.2, label=label, **style)
    xy.set_xlabel(f"y ({unit}), along the columns")
    xy.set_ylabel(f"x ({unit}), along the rows")
    xy.set_aspect("equal", adjustable="box" if frame is not None else "datalim")
    xy.set_title("paths in x, y" + (" over the first frame" if frame is not None else ""))
    if zax is not None:
        if "particle" in df.columns and 0 < df["particle"].nunique() <= 12:
            zax.legend(title="particle", fontsize="small", ncols=2)
        zax.set_xlabel("frame")
        zax.set_ylabel(f"z ({unit})")
        zax.set_title("z of each particle")
    return xy, zax


def _colours(cmap):
    import matplotlib

    return matplotlib.colormaps[cmap] if isinstance(cmap, str) else cmap
