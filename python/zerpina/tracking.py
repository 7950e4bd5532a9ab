"""Fits of whole recordings: particles tracked frame by frame, and tables of detections each fitted on its own."""

import hashlib
import json
import math
import os

import numpy as np

from .fitting import estimate as _estimate
from .fitting import fit_many as _fit_many
from . import parallel
from .frames import FrameError, load_background, normalise, open_frames
from .regions import (COLUMNS, STATUS_BAD_FRAME, STATUS_LOST, Region, empty_row, fit_region,
                      linear_start, rows_frame, typed)
from .store import ChunkStore, digest

__all__ = ["track", "fit_detections", "DEFAULT_CHUNK"]

# Frames per task of fit_detections: with one fit of a 64 x 64 region per frame a task lasts
# about 0.2 s, long beside Dask's few milliseconds per task and short enough to lose little.
DEFAULT_CHUNK = 50


def _region_size(region):
    size = (region, region) if np.ndim(region) == 0 else tuple(region)
    if len(size) != 2:
        raise ValueError(f"region must be a size or (rows, cols), got {region!r}")
    out = []
    for s in size:
        if isinstance(s, float) and not s.is_integer():
            raise ValueError(f"region must be whole pixels, got {region!r}")
        if int(s) < 4:
            raise ValueError(f"region must be at least 4 x 4 pixels, got {region!r}")
        out.append(int(s))
    return tuple(out)


def _positive(value, name):
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be finite and > 0, got {value!r}")
    return value


def _geometry(pix, wavelength, N):
    N = float(N)
    if not (math.isfinite(N) and N >= 0):
        raise ValueError(f"N must be finite and >= 0, got {N!r}")
    return _positive(pix, "pix"), _positive(wavelength, "wavelength"), N


def _source_description(source):
    desc = {"kind": type(source).__name__, "frames": len(source), "shape": list(source.shape)}
    if hasattr(source, "path"):
        desc["path"] = source.path
    if hasattr(source, "array"):
        desc["digest"] = digest(source.array)
    return desc


def _token(run):
    return hashlib.sha256(json.dumps(run, sort_keys=True).encode()).hexdigest()[:16]


def _execute(kind, func, tasks, shared, run, *, threads, client, output, resume, progress):
    """Runs the tasks (those not already in a resumed output) and returns all rows, sorted."""
    import pandas as pd

    store = ChunkStore(output, run, resume) if output is not None else None
    results = {}

    def done(chunk, df):
        if store is not None:
            store.add(chunk, df)
        else:
            results[chunk] = df

    todo = [t for t in tasks if store is None or t[0] not in store.done]
    parallel.run(func, todo, done, threads=threads, client=client, shared=shared,
                 progress=progress, unit="particle" if kind == "track" else "chunk",
                 name=f"zerpina-{kind}", token=_token(run))
    if store is not None:
        return store.finish([t[0] for t in tasks])
    parts = [results[t[0]] for t in tasks]
    df = pd.concat(parts, ignore_index=True) if parts else rows_frame([])
    return typed(df.sort_values(["frame", "particle"], kind="stable", ignore_index=True))


def _cut_data(frame, background, region):
    data = region.cut(frame)
    return normalise(data, None if background is None else region.cut(background))


def _track_task(source, background, particle, start, pix, wavelength, N, size):
    """One particle through every frame: a DataFrame of len(source) rows."""
    rows = []
    shape = source.shape
    current = np.array(start, dtype=np.float64)  # 4 values until the first fit adds a and c
    lost = None
    for f in range(len(source)):
        if lost is not None:
            rows.append(empty_row(f, particle, STATUS_LOST, lost))
            continue
        region = Region.around(current[0], current[1], pix, shape, size)
        if region is None:
            lost = (f"lost in frame {f}: its region around x={current[0]!r}, y={current[1]!r} "
                    f"leaves the frame")
            rows.append(empty_row(f, particle, STATUS_LOST, lost))
            continue
        try:
            frame = source.read(f)
        except FrameError as err:
            rows.append(empty_row(f, particle, STATUS_BAD_FRAME, str(err)))
            continue
        data = _cut_data(frame, background, region)
        if current.shape[0] == 4 and np.isfinite(data).all():
            xr, yr = region.to_region(current[0], current[1], pix)
            six = linear_start(data, xr, yr, current[2], current[3], pix, wavelength, N)
            current = np.array([current[0], current[1], *six[2:]], dtype=np.float64)
        start6 = current if current.shape[0] == 6 else np.append(current, [1.0, 0.0])
        row = fit_region(data, region, start6, pix, wavelength, N, f, particle)
        rows.append(row)
        found = np.array([row[p] for p in ("x", "y", "z", "r", "amplitude", "offset")])
        if row["status"] >= 0 and np.isfinite(found).all():
            current = found  # the next frame starts here; a failed fit keeps the last good one
    return rows_frame(rows)


def track(frames, starts, pix, wavelength, N=0, region=64, *, background=None, threads=None,
          client=None, output=None, resume=False, progress=False):
    """Follow particles through a recording, frame by frame.

    Parameters
    ----------
    frames : array_like (F, rows, cols), path or FrameSource
        The recording: an array, a multi-page TIFF file, or a folder of TIFF/PNG images (one
        frame each, sorted by name). Files are read lazily, by the task that fits them.
    starts : array_like, shape (P, 4) or (P, 6)
        Each particle's x, y, z, r in frame 0 (optionally amplitude and offset), x along the
        rows; positions in the frame's geometry: row j at (floor(-rows/2) + j) * pix, column i
        at (floor(-cols/2) + i) * pix, as :func:`zerpina.model` draws a (rows, cols) image.
    pix, wavelength, N
        As for :func:`zerpina.model`.
    region : int or (int, int)
        Size of the region fitted, cut around the particle's previous position (its nearest
        pixel at the region's centre) and clipped to the frame.
    background : None, "median", array or path
        None fits the frames as they are; otherwise frame / background - 1 is fitted, with the
        recording's per-pixel median frame for "median".
    threads : int, optional
        Local threads (particles fitted at once); default the processors available.
    client : distributed.Client, optional
        Run one task per particle on this cluster instead (results bit for bit the same).
    output : path, optional
        Write the results there (CSV, or HDF5 for .h5), each particle as it completes, so that an
        interrupted run keeps them; ``resume=True`` then skips particles already written.
    progress : bool
        A progress bar on standard error.

    Returns
    -------
    pandas.DataFrame
        One row per particle per frame, sorted by frame and particle: frame, particle, x, y, z,
        r, amplitude, offset, their ``_err`` columns, variance, iterations, evaluations, status,
        success, message. Each fit starts from the particle's previous result (amplitude and
        offset for frame 0 solved by least squares). A frame that cannot be read or holds
        non-finite pixels gives status -10 for its rows, the next frame starting from the last
        good fit; a particle whose nearest pixel leaves the frame gives status -11 ("lost") in
        that frame and every later one.
    """
    source = open_frames(frames)
    pix, wavelength, N = _geometry(pix, wavelength, N)
    size = _region_size(region)
    starts = np.array(starts, dtype=np.float64)
    if starts.ndim == 1:
        starts = starts[np.newaxis]
    if starts.ndim != 2 or starts.shape[1] not in (4, 6) or starts.shape[0] == 0:
        raise ValueError(f"starts must have shape (P, 4) or (P, 6), got {starts.shape}")
    if not np.isfinite(starts).all():
        raise ValueError("starts must be finite")
    bg = load_background(background, source)
    run = {"task": "track", "source": _source_description(source), "starts": starts.tolist(),
           "pix": pix, "wavelength": wavelength, "N": N, "region": list(size),
           "background": None if bg is None else digest(bg)}
    tasks = [(p, (p, starts[p], pix, wavelength, N, size)) for p in range(starts.shape[0])]
    return _execute("track", _track_task, tasks, (source, bg), run, threads=threads,
                    client=client, output=output, resume=resume, progress=progress)


def _detections_task(source, background, table, pix, wavelength, N, size, z_range, r_range):
    """The detections of a few frames (columns frame, particle, x, y, z, r), each fitted alone.

    The regions of one size are fitted in one call (fit_many on one thread), so that a task
    holds the GIL only while it cuts regions, not between fits: threads of one process scale.
    """
    import pandas as pd

    failed = []
    groups = {}  # region shape -> lists of data, starts, frame, particle, shifts
    order = np.argsort(table["frame"], kind="stable")
    cache = (None, None)
    for k in order:
        f, p = int(table["frame"][k]), int(table["particle"][k])
        x, y, z, r = (float(table[c][k]) for c in ("x", "y", "z", "r"))
        if cache[0] != f:
            try:
                cache = (f, source.read(f))
            except (FrameError, IndexError) as err:
                cache = (f, err)
        frame = cache[1]
        if isinstance(frame, Exception):
            failed.append(empty_row(f, p, STATUS_BAD_FRAME, str(frame)))
            continue
        region = Region.around(x, y, pix, source.shape, size)
        if region is None:
            failed.append(empty_row(f, p, STATUS_LOST, f"detection at x={x!r}, y={y!r} is "
                                                       f"outside the frame"))
            continue
        data = _cut_data(frame, background, region)
        finite = np.isfinite(data)
        if not finite.all():
            failed.append(empty_row(f, p, STATUS_BAD_FRAME, f"frame {f}: "
                                    f"{int(data.size - np.count_nonzero(finite))} pixel(s) of "
                                    f"the region not finite"))
            continue
        xr, yr = region.to_region(x, y, pix)
        if math.isfinite(z) and math.isfinite(r):
            # Amplitude and offset start from the region's level: raw frames are about
            # level * (1 + g), normalised ones g.
            level = float(data.mean())
            start = [xr, yr, z, r, level if background is None else 1.0,
                     level if background is None else 0.0]
        else:
            start = _estimate(data, (xr, yr), pix, wavelength, N, z_range=z_range,
                              r_range=r_range, threads=1)
        g = groups.setdefault(data.shape, ([], [], [], [], [], []))
        for lst, v in zip(g, (data, start, f, p, region.sx, region.sy)):
            lst.append(v)
    parts = [rows_frame(failed)] if failed else []
    for shape, (datas, starts, fs, ps, sx, sy) in groups.items():
        res = _fit_many(np.stack(datas), np.array(starts, dtype=np.float64), pix, wavelength, N,
                        threads=1)
        res = res.reset_index(drop=True)
        res["x"] = res["x"].to_numpy() + np.array(sx, dtype=np.float64) * pix
        res["y"] = res["y"].to_numpy() + np.array(sy, dtype=np.float64) * pix
        res["frame"] = np.array(fs, dtype=np.int64)
        res["particle"] = np.array(ps, dtype=np.int64)
        parts.append(typed(res[list(COLUMNS)].copy()))
    if not parts:
        return rows_frame([])
    df = pd.concat(parts, ignore_index=True)
    return typed(df.sort_values(["frame", "particle"], kind="stable", ignore_index=True))


def _detections_table(detections):
    import pandas as pd

    if isinstance(detections, (str, os.PathLike)):
        detections = pd.read_csv(detections, float_precision="round_trip")
    df = pd.DataFrame(detections)
    for name in ("frame", "x", "y"):
        if name not in df.columns:
            raise ValueError(f"detections need columns frame, x, y[, z, r]; no column {name!r}")
    n = len(df)
    frame = np.asarray(df["frame"], dtype=np.float64)
    if n and (not np.isfinite(frame).all() or (frame != np.floor(frame)).any()
              or frame.min() < 0):
        raise ValueError("detections: frame must hold whole numbers >= 0")
    table = {"frame": frame.astype(np.int64),
             "particle": (np.asarray(df["particle"], dtype=np.int64) if "particle" in df.columns
                          else np.arange(n, dtype=np.int64))}
    for name in ("x", "y"):
        table[name] = np.asarray(df[name], dtype=np.float64)
        if not np.isfinite(table[name]).all():
            raise ValueError(f"detections: {name} must be finite")
    for name in ("z", "r"):
        table[name] = (np.asarray(df[name], dtype=np.float64) if name in df.columns
                       else np.full(n, np.nan))
    return table


def fit_detections(frames, detections, pix, wavelength, N=0, region=64, *, z_range=None,
                   r_range=None, background=None, chunk=DEFAULT_CHUNK, threads=None,
                   client=None, output=None, resume=False, progress=False):
    """Fit each detection of a table on its own: the parallel path for whole data sets.

    Parameters
    ----------
    frames
        The recording, as for :func:`track`.
    detections : pandas.DataFrame, mapping of columns or CSV path
        Columns frame, x, y and optionally z, r (frame coordinates, as in :func:`track`) and
        particle (an id kept in the results; the row number otherwise).
    z_range, r_range : (float, float)
        Where z or r is missing (no column, or NaN), :func:`zerpina.estimate` searches these
        for a start; needed then.
    region, background, pix, wavelength, N
        As for :func:`track`.
    chunk : int
        Frames per task (default :data:`DEFAULT_CHUNK`); a task reads its own frames.
    threads, client, output, resume, progress
        As for :func:`track`; a chunk of frames is the unit written and resumed.

    Returns
    -------
    pandas.DataFrame
        One row per detection, the columns of :func:`track`, sorted by frame and particle. A
        detection in a frame that cannot be read (or beyond the recording) gives status -10,
        one outside the frame -11.
    """
    source = open_frames(frames)
    pix, wavelength, N = _geometry(pix, wavelength, N)
    size = _region_size(region)
    chunk = int(chunk)
    if chunk < 1:
        raise ValueError(f"chunk must be at least 1 frame, got {chunk}")
    table = _detections_table(detections)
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
    run = {"task": "detections", "source": _source_description(source),
           "detections": digest(np.stack([table[c].astype(np.float64)
                                          for c in ("frame", "particle", "x", "y", "z", "r")])),
           "pix": pix, "wavelength": wavelength, "N": N, "region": list(size),
           "background": None if bg is None else digest(bg), "chunk": chunk,
           "z_range": z_range, "r_range": r_range}
    ids = table["frame"] // chunk
    tasks = []
    for c in np.unique(ids):
        pick = ids == c
        part = {name: col[pick] for name, col in table.items()}
        tasks.append((int(c), (part, pix, wavelength, N, size, z_range, r_range)))
    return _execute("detections", _detections_task, tasks, (source, bg), run, threads=threads,
                    client=client, output=output, resume=resume, progress=progress)
