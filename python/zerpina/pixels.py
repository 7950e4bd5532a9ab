"""Positions in pixels (row and column from a frame's first pixel, or trackpy's x = column) and zerpina's centred lengths, either way."""

import numpy as np

from .recordings.regions import origin

__all__ = ["to_pixels", "from_pixels"]


def _shape(shape):
    shape = getattr(shape, "shape", shape)  # a frame source or an image gives its own
    shape = tuple(int(s) for s in shape)[-2:]
    if len(shape) != 2 or min(shape) < 1:
        raise ValueError(f"shape must be the frames' (rows, cols), got {shape!r}")
    return shape


def _pix(pix):
    pix = float(pix)
    if not (np.isfinite(pix) and pix > 0):
        raise ValueError(f"pix must be finite and > 0, got {pix!r}")
    return pix


def _table(table):
    import pandas as pd

    if isinstance(table, pd.DataFrame):
        return table.copy()
    return pd.DataFrame(table)


def to_pixels(table, pix, shape, trackpy=False):
    """A copy of ``table`` with its x, y (lengths from the frame's centre pixel) in pixels.

    Parameters
    ----------
    table : pandas.DataFrame or mapping of columns
        Columns x and y, zerpina's: x along the rows, both in the unit of ``pix``, 0 at the
        pixel ``(ceil(rows / 2), ceil(cols / 2))`` (the pixel positions of :func:`zerpina.model`).
    pix : float
        Pixel pitch.
    shape : (rows, cols), or a frame source or image of that shape
        The frames' size.
    trackpy : bool
        False adds columns ``row`` and ``col`` (pixels from the frame's first pixel, row 0 at
        the top); True replaces x and y by trackpy's (x the column, y the row, in pixels).

    Returns
    -------
    pandas.DataFrame
        The other columns (z, r, ...) as they were, still lengths.
    """
    df = _table(table)
    pix = _pix(pix)
    rows, cols = _shape(shape)
    for name in ("x", "y"):
        if name not in df.columns:
            raise ValueError(f"to_pixels needs columns x and y; no column {name!r}")
    row = np.asarray(df["x"], dtype=np.float64) / pix - origin(rows)
    col = np.asarray(df["y"], dtype=np.float64) / pix - origin(cols)
    if trackpy:
        df["x"], df["y"] = col, row
    else:
        df["row"], df["col"] = row, col
    return df


def from_pixels(table, pix, shape, trackpy=False):
    """A copy of ``table`` with x, y in zerpina's lengths, from positions in pixels.

    ``table`` holds ``row`` and ``col`` (pixels from the frame's first pixel; fractions
    allowed), or with ``trackpy=True`` trackpy's x (the column) and y (the row). The result has
    x = (row + origin) * pix along the rows and y likewise along the columns, the origin putting
    0 at pixel ``(ceil(rows / 2), ceil(cols / 2))``; trackpy's x and y are replaced, row and col kept.
    ``pix`` and ``shape`` as for :func:`to_pixels`.
    """
    df = _table(table)
    pix = _pix(pix)
    rows, cols = _shape(shape)
    names = ("y", "x") if trackpy else ("row", "col")
    for name in names:
        if name not in df.columns:
            raise ValueError(f"from_pixels needs columns {names[0]} and {names[1]}"
                             f"{' (trackpy: y the row, x the column)' if trackpy else ''}; "
                             f"no column {name!r}")
    row = np.asarray(df[names[0]], dtype=np.float64)
    col = np.asarray(df[names[1]], dtype=np.float64)
    df["x"] = (row + origin(rows)) * pix
    df["y"] = (col + origin(cols)) * pix
    return df


def lengths_table(table, pix, shape, what):
    """A table by its column names, with x, y taken from row, col where it gives only those."""
    df = _table(table)
    if not {"x", "y"} <= set(df.columns):
        if {"row", "col"} <= set(df.columns):
            return from_pixels(df, pix, shape)
        raise ValueError(f"{what} need columns x, y (lengths from the frame's centre) or row, "
                         f"col (pixels from its first pixel); got columns {list(df.columns)}")
    return df
