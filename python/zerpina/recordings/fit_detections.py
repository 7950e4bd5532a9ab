"""Tables of detections fitted row by row, each on its own region: the parallel path for whole data sets."""

import math
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .._convert import MODELS, scratch
from ..fitting import estimate_many as _estimate_many
from ..fitting import fit_columns, region_side
from ..normalising import smoothed
from .regions import (BACKGROUND_LEVEL, COLUMNS, STATUS_BAD_FRAME, STATUS_LOST, origin)
from .runs import (check_model, chunk_for, execute, geometry, inputs, region_size, run_region,
                   with_model)
from .sources.base import BlockFrames, digest
from .sources.frames import frame_selection, load_background, open_frames, source_description
from .store import check_output

__all__ = ["fit_detections"]


def _windows(pos, pix, n_frame, size):
    """Vectorised cut_window: first rows j0, the clipped [lo, hi), and which lie in the frame."""
    with np.errstate(invalid="ignore"):
        centre = np.floor(pos / pix + 0.5) - origin(n_frame)
    inside = np.isfinite(centre) & (centre >= 0) & (centre < n_frame)
    j0 = np.where(inside, centre, 0).astype(np.int64) + origin(size)
    return j0, np.maximum(j0, 0), np.minimum(j0 + size, n_frame), inside


def _read_many(source, indices):
    # The task's frames in this thread's scratch array where the source can (its own sources
    # can; a FrameSource of the user's may predate the keyword).
    if isinstance(source, BlockFrames):
        return source.read_many(indices, reuse=True)
    return source.read_many(indices)


def detections_task(source, background, table, pix, wavelength, N, size, z_range, r_range,
                    model="interference"):
    """The detections of a few frames (columns frame, particle, x, y, z, r), each fitted alone.

    Frames are read once, the regions cut and normalised for the whole task in a few array
    operations, and each region size fitted in one fit_many call on one thread: the task holds
    the GIL for little more than its bookkeeping, so tasks on threads of one process scale.
    Returns the result columns (a dict of arrays). With size None each detection's region
    comes from its z (the default side where z is to be searched), the detections of one side
    fitted together.
    """
    if size is not None:
        return _detections_of_size(source, background, table, pix, wavelength, N, size, z_range,
                                   r_range, model)
    side = np.asarray(region_side(table["z"], pix, wavelength, N)).reshape(-1)
    parts = []
    for s in np.unique(side):
        pick = side == s
        part = {name: col[pick] for name, col in table.items()}
        sized = tuple(min(int(s), 2 * int(n) + 2) for n in source.shape)
        parts.append(_detections_of_size(source, background, part, pix, wavelength, N, sized,
                                         z_range, r_range, model))
    out = {name: np.concatenate([p[name] for p in parts]) for name in COLUMNS}
    order = np.lexsort((out["particle"], out["frame"]))
    return {name: out[name][order] for name in COLUMNS}


def _detections_of_size(source, background, table, pix, wavelength, N, size, z_range, r_range,
                        model):
    """detections_task for regions of one size."""
    n = len(table["frame"])
    shape = tuple(source.shape)
    x, y = table["x"], table["y"]
    j0, jlo, jhi, in_rows = _windows(x, pix, shape[0], size[0])
    i0, ilo, ihi, in_cols = _windows(y, pix, shape[1], size[1])
    status = np.zeros(n, dtype=np.int64)
    message = np.empty(n, dtype=object)
    outside = ~(in_rows & in_cols)
    for k in np.flatnonzero(outside):
        status[k] = STATUS_LOST
        message[k] = f"detection at x={float(x[k])!r}, y={float(y[k])!r} is outside the frame"
    cols = {name: np.full(n, np.nan) for name in COLUMNS
            if name not in ("frame", "particle", "status", "success", "message")}
    cols["iterations"] = np.zeros(n, dtype=np.int64)
    cols["evaluations"] = np.zeros(n, dtype=np.int64)
    hs, ws = jhi - jlo, ihi - ilo
    full = (hs == size[0]) & (ws == size[1])
    # The frames read at once (one read for a TIFF stored in one block), the regions cut at once.
    regions = scratch("regions", (n,) + size, np.float64)  # this thread's, reused by its next task
    clipped = {}
    todo = ~outside
    frame_of = np.asarray(table["frame"], dtype=np.int64)
    needed, where = np.unique(frame_of[todo], return_inverse=True)
    stack, ok, errors = _read_many(source, needed)
    dets = np.flatnonzero(todo)
    for k, text in errors.items():
        lost = dets[where == k]
        status[lost], message[lost], todo[lost] = STATUS_BAD_FRAME, text, False
    keep = ok[where]
    dets, where = dets[keep], where[keep]
    whole = full[dets]
    if whole.any():
        # Every full window of every frame as a view; indexing it copies just the regions wanted.
        d, w = dets[whole], where[whole]
        regions[d] = sliding_window_view(stack, size, axis=(1, 2))[w, jlo[d], ilo[d]]
    for k, w in zip(dets[~whole], where[~whole]):
        clipped[k] = stack[w, jlo[k]:jhi[k], ilo[k]:ihi[k]].astype(np.float64)
    # Frames of integers, not divided: every pixel finite, so the passes that look for the
    # others are left out (the same levels: a mean over the same values in the same order).
    integers = background is None and stack.dtype.kind in "iub"
    # Regions of one clipped size fitted together: full-size ones (nearly all) in one group.
    for h, w in {(int(a), int(b)) for a, b in zip(hs[todo], ws[todo])}:
        pick = np.flatnonzero(todo & (hs == h) & (ws == w))
        if (h, w) == size:
            data = regions if len(pick) == n else regions[pick]  # no copy when all are full
        else:
            data = np.stack([clipped[k] for k in pick])
        if background is not None:
            with np.errstate(divide="ignore", invalid="ignore"):
                data = data / sliding_window_view(background, (h, w))[jlo[pick], ilo[pick]] \
                    - BACKGROUND_LEVEL[model]
        # A region shifted by s pixels from the frame's origin: x_frame = x_region + s * pix.
        sx = origin(shape[0]) + jlo[pick] - origin(h)
        sy = origin(shape[1]) + ilo[pick] - origin(w)
        xr, yr = x[pick] - sx * pix, y[pick] - sy * pix
        # Non-finite pixels are missing data to the fits; a region of nothing else is bad.
        finite = np.ones(len(pick), dtype=bool) if integers else \
            np.isfinite(data).any(axis=(1, 2))
        for k in pick[~finite]:
            status[k] = STATUS_BAD_FRAME
            message[k] = f"frame {int(table['frame'][k])}: no pixel of the region is finite"
        if not finite.all():
            pick, data, sx, sy, xr, yr = (v[finite] for v in (pick, data, sx, sy, xr, yr))
        if len(pick) == 0:
            continue
        z, r = table["z"][pick], table["r"][pick]
        known = np.isfinite(z) & np.isfinite(r)
        starts = np.empty((len(pick), 6))
        starts[:, 0], starts[:, 1], starts[:, 2], starts[:, 3] = xr, yr, z, r
        # Amplitude and offset start from the region's level: raw frames are about
        # level * (1 + g), normalised ones g; to the opaque model about level * (1 - 4 g) and
        # 1 - 4 g.
        level = (np.mean if integers else np.nanmean)(data, axis=(1, 2))
        if model == "opaque":
            starts[:, 5] = level if background is None else 1.0
            starts[:, 4] = -4.0 * starts[:, 5]
        else:
            starts[:, 4] = level if background is None else 1.0
            starts[:, 5] = level if background is None else 0.0
        if not known.all():
            found = _estimate_many(data[~known], np.stack([xr, yr], axis=1)[~known], pix,
                                   wavelength, N, z_range=z_range, r_range=r_range, threads=1,
                                   model=model)
            starts[~known] = found
        res = fit_columns(data, starts, pix, wavelength, N, threads=1, reuse=True,
                          kind=MODELS[model])
        for name in cols:
            cols[name][pick] = res[name]
        cols["x"][pick] += sx * pix
        cols["y"][pick] += sy * pix
        status[pick] = res["status"]
        message[pick] = res["message"]
    out = {"frame": np.asarray(table["frame"], dtype=np.int64),
           "particle": np.asarray(table["particle"], dtype=np.int64)}
    out.update(cols)
    out["status"], out["success"], out["message"] = status, status > 0, message
    order = np.lexsort((out["particle"], out["frame"]))
    return {name: out[name][order] for name in COLUMNS}


_INT64 = 2.0 ** 63


def _column(df, name, where, integer=False, finite=False):
    """Column ``name`` as float64 (int64 when ``integer``), or ValueError naming column and row."""
    raw = df[name]
    exact = raw.to_numpy()
    if integer and exact.dtype.kind in "iu":  # ids beyond 2**53 kept exactly
        bad = (exact < 0) if name == "frame" else np.zeros(len(exact), dtype=bool)
        if exact.dtype.kind == "u":
            bad |= exact > np.iinfo(np.int64).max
        values = None
    else:
        values = _numeric(raw)
        bad = ~np.isfinite(values) if integer or finite else np.isnan(values) & ~_missing(raw)
    if integer and values is not None:
        with np.errstate(invalid="ignore"):
            bad |= (values != np.floor(values)) | (values < -_INT64) | (values >= _INT64)
            if name == "frame":
                bad |= values < 0
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        want = ("whole numbers >= 0" if name == "frame" else "whole numbers") if integer \
            else "finite numbers" if finite else "numbers"
        raise ValueError(f"detections{where}: column {name!r} must hold {want}; "
                         f"{_row(k, where)} holds {raw.iloc[k]!r}")
    if integer:
        return exact.astype(np.int64) if values is None else values.astype(np.int64)
    return values


def _row(k, where):
    return f"line {k + 2}" if where else f"row {k}"


def _missing(raw):
    import pandas as pd

    return np.asarray(pd.isna(raw), dtype=bool)


def _numeric(raw):
    import pandas as pd

    if raw.dtype.kind in "iufb":
        return raw.to_numpy(dtype=np.float64)
    return pd.to_numeric(raw, errors="coerce").to_numpy(dtype=np.float64)


def detections_table(detections, pix=None, shape=None):
    import pandas as pd

    where = ""
    if isinstance(detections, (str, os.PathLike)):
        path = os.fspath(detections)
        if os.path.isdir(path):
            raise ValueError(f"detections {path}: a folder, not a CSV file")
        where = f" {path}"
        detections = pd.read_csv(path, float_precision="round_trip")
    df = pd.DataFrame(detections)
    if shape is not None and not {"x", "y"} <= set(df.columns) and {"row", "col"} <= set(df.columns):
        from ..pixels import from_pixels

        df = from_pixels(df, pix, shape)
    for name in ("frame", "x", "y"):
        if name not in df.columns:
            raise ValueError(f"detections{where} need columns frame, x, y (or row, col in pixels)"
                             f"[, z, r]; no column {name!r}")
    n = len(df)
    table = {"frame": _column(df, "frame", where, integer=True),
             "particle": (_column(df, "particle", where, integer=True)
                          if "particle" in df.columns else np.arange(n, dtype=np.int64))}
    for name in ("x", "y"):
        table[name] = _column(df, name, where, finite=True)
    for name in ("z", "r"):
        table[name] = (_column(df, name, where) if name in df.columns else np.full(n, np.nan))
    return table


def detections_plan(source, table, bg, geometry, size, chunk, ranges, placement,
                    model="interference"):
    """The run's description and its tasks, one a chunk of frames, as the API and the command
    both run them: the same description, so either resumes the other's run."""
    pix, wavelength, N = geometry
    z_range, r_range = ranges
    threads, client, output, resume = placement
    run = {"task": "detections", "source": source_description(source),
           "detections": digest(np.stack([table[c].astype(np.float64)
                                          for c in ("frame", "particle", "x", "y", "z", "r")])),
           "pix": pix, "wavelength": wavelength, "N": N, "region": run_region(size),
           "background": None if bg is None else digest(bg), "chunk": chunk,
           "z_range": z_range, "r_range": r_range}
    with_model(run, model)
    if chunk is None:
        run["chunk"] = chunk = chunk_for(run, table["frame"], threads, client, output, resume)
    ids = table["frame"] // chunk
    tasks = []
    for c in np.unique(ids):
        pick = ids == c
        part = {name: col[pick] for name, col in table.items()}
        tasks.append((int(c), (part, pix, wavelength, N, size, z_range, r_range, model)))
    return run, tasks


def fit_detections(recording, /, detections, pix, wavelength, N=0, region=None, *, frames=None,
                   z_range=None, r_range=None, background=None, chunk=None, threads=None,
                   client=None, output=None, resume=False, progress=False,
                   model="interference"):
    """Fit each detection of a table on its own: the parallel path for whole data sets.

    Parameters
    ----------
    recording
        The recording, as for :func:`track`.
    frames : "START:STOP[:STEP]", slice or range, optional
        Only the detections of these frames.
    detections : pandas.DataFrame, mapping of columns or CSV path
        Columns frame, x, y and optionally z, r (frame coordinates, as in :func:`track`) and
        particle (an id kept in the results; the row number otherwise).
    z_range, r_range : (float, float)
        Where z or r is missing (no column, or NaN), :func:`zerpina.estimate` searches these
        for a start; needed then.
    region, background, pix, wavelength, N, model
        As for :func:`track`; with region None each detection's region comes from its z (64
        pixels where z is to be searched).
    chunk : int, optional
        Frames per task; a task reads its own frames. By default about eight tasks per thread
        (or Dask worker thread), at most :data:`DEFAULT_CHUNK` frames each; a resumed run
        keeps the size it began with. Results do not depend on it.
    threads, client, output, resume, progress
        As for :func:`track`; a chunk of frames is the unit written and resumed.

    Returns
    -------
    pandas.DataFrame
        One row per detection, the columns of :func:`track`, sorted by frame and particle. A
        detection in a frame that cannot be read (or beyond the recording) gives status -10,
        one outside the frame -11.
    """
    model = check_model(model)
    source, background = smoothed(open_frames(recording), background)
    if output is not None:
        check_output(output, inputs(source, background, detections))
    pix, wavelength, N = geometry(pix, wavelength, N)
    size = region_size(region, source.shape)
    if chunk is not None:
        chunk = int(chunk)
        if chunk < 1:
            raise ValueError(f"chunk must be at least 1 frame, got {chunk}")
    table = detections_table(detections, pix, source.shape)
    if frames is not None:
        numbers = frame_selection(frames, len(source))
        f = table["frame"]
        keep = (f >= numbers.start) & (f < numbers.stop) & ((f - numbers.start) % numbers.step
                                                            == 0)
        if not keep.any():
            raise ValueError(f"frames {frames!s}: no detection lies in the frames selected")
        table = {name: col[keep] for name, col in table.items()}
    need_search = not (np.isfinite(table["z"]).all() and np.isfinite(table["r"]).all())
    if need_search:
        if z_range is None or r_range is None:
            raise ValueError("detections without z or r need z_range and r_range for the search")
        z_range = tuple(float(v) for v in z_range)
        r_range = tuple(float(v) for v in r_range)
        for name, (lo, hi) in (("z_range", z_range), ("r_range", r_range)):
            if not (math.isfinite(lo) and math.isfinite(hi) and 0 < lo <= hi):
                raise ValueError(f"{name} must be finite with 0 < min <= max, got {(lo, hi)}")
    else:
        z_range = r_range = None
    bg = load_background(background, source)
    run, tasks = detections_plan(source, table, bg, (pix, wavelength, N), size, chunk,
                                 (z_range, r_range), (threads, client, output, resume), model)
    return execute("detections", detections_task, tasks, (source, bg), run, threads=threads,
                   client=client, output=output, resume=resume, progress=progress)
