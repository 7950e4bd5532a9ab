"""Fits of whole recordings: particles tracked frame by frame, and tables of detections each fitted on its own."""

import hashlib
import json
import math
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from .fitting import estimate_many as _estimate_many
from ._convert import MODELS, model_kind, scratch
from .fitting import _fit_columns, region_side
from . import parallel
from .frames import (BlockFrames, FrameError, SelectedFrames, close_files, frame_selection,
                     load_background, normalise, open_frames, reads_stored)
from .normalising import smoothed
from .regions import (BACKGROUND_LEVEL, COLUMNS, STATUS_BAD_FRAME, STATUS_LOST, Region, empty_row,
                      depth_size, fit_region, origin,
                      linear_start, rows_columns, rows_frame, typed, typed_columns)
from .store import ChunkStore, check_output, digest, previous_run, renumbered

__all__ = ["track", "fit_detections", "DEFAULT_CHUNK"]

# Most frames per task of fit_detections: with one fit of a 64 x 64 region per frame a task
# lasts about 0.2 s, long beside Dask's few milliseconds per task and short enough to lose little.
DEFAULT_CHUNK = 50
# Tasks per thread at least (while chunks stay within DEFAULT_CHUNK): a last round that keeps
# one thread of six busy costs a sixth of a round, spread over eight rounds a fiftieth.
ROUNDS = 8


def auto_chunk(frames, threads):
    """Frames per task of a run over ``frames`` frames on ``threads`` threads."""
    return max(1, min(DEFAULT_CHUNK, -(-int(frames) // (ROUNDS * max(1, int(threads))))))


def _region_size(region, frame_shape):
    """The region's (rows, cols), or None (each particle's from its depth); beyond twice the
    frame every region is the whole frame, so a larger size is cut to that (same regions, no
    huge buffers)."""
    if region is None:
        return None
    size = (region, region) if np.ndim(region) == 0 else tuple(region)
    if len(size) != 2:
        raise ValueError(f"region must be a size or (rows, cols), got {region!r}")
    out = []
    for s, n in zip(size, frame_shape):
        if isinstance(s, float) and not (math.isfinite(s) and s.is_integer()):
            raise ValueError(f"region must be whole pixels, got {region!r}")
        if int(s) < 4:
            raise ValueError(f"region must be at least 4 x 4 pixels, got {region!r}")
        out.append(min(int(s), 2 * int(n) + 2))
    return tuple(out)


def _run_region(size):
    """The region as a run's description holds it."""
    return "depth" if size is None else list(size)


def _check_model(model):
    model_kind(model)  # ValueError naming the choices
    return model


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
    """The recording by content, so that a resumed run never takes chunks of another file."""
    if hasattr(source, "inner"):  # frames over their smoothed copies
        return {"kind": type(source).__name__, "smooth": source.smooth,
                "of": _source_description(source.inner)}
    desc = {"kind": type(source).__name__, "frames": len(source), "shape": list(source.shape)}
    if hasattr(source, "path"):
        desc["path"] = source.path
    if hasattr(source, "content"):
        desc["content"] = source.content()
    if hasattr(source, "array"):
        desc["digest"] = digest(source.array)
    return desc


def _inputs(source, *paths):
    """The files a run reads, which its output must not be."""
    source = getattr(source, "inner", source)  # frames over their smoothed copies
    files = [p for p in paths if isinstance(p, (str, os.PathLike)) and p not in ("median",
                                                                                 "smooth")]
    if hasattr(source, "files"):
        files += list(source.files())
    elif hasattr(source, "names"):
        files += [os.path.join(source.path, n) for n in source.names]
    return files


def _token(run):
    return hashlib.sha256(json.dumps(run, sort_keys=True).encode()).hexdigest()[:16]


def _execute(kind, func, tasks, shared, run, *, threads, client, output, resume, progress,
             columns=False):
    """Runs the tasks (those not already in a resumed output) and returns all rows, sorted: a
    DataFrame, or with ``columns`` a mapping of typed columns (no pandas)."""
    results = {}
    store = None
    try:
        store = ChunkStore(output, run, resume) if output is not None else None

        def done(chunk, result):
            if store is not None:
                store.add(chunk, result)  # a dict of columns is written as it is
            else:
                results[chunk] = result

        todo = [t for t in tasks if store is None or t[0] not in store.done]
        parallel.run(func, todo, done, threads=threads, client=client, shared=shared,
                     progress=progress, unit="particle" if kind == "track" else "chunk",
                     name=f"zerpina-{kind}", token=_token(run),
                     frames=None if kind == "track" else _frames_of(todo))
        if store is not None:
            return store.finish_columns([t[0] for t in tasks]) if columns else \
                store.finish([t[0] for t in tasks])
    finally:
        if store is not None:
            store.close()
        close_files()  # the files this thread read for the run (the median background)
    parts = [results[t[0]] for t in tasks]
    if columns:
        return sorted_columns([_as_columns(p) for p in parts])
    import pandas as pd

    if parts and all(isinstance(p, dict) for p in parts):
        df = pd.DataFrame({c: np.concatenate([p[c] for p in parts]) for c in COLUMNS})
    else:
        df = pd.concat([_as_frame(p) for p in parts], ignore_index=True) if parts else rows_frame([])
    return typed(df.sort_values(["frame", "particle"], kind="stable", ignore_index=True))


def _frames_of(tasks):
    """The frames that tasks of detections cover (what a progress line counts)."""
    return sum(len(np.unique(args[0]["frame"])) for _, args in tasks)


def sorted_columns(parts):
    """Parts of a table (mappings of columns) as one mapping of typed columns, sorted by frame
    and particle as the DataFrame's stable sort orders them."""
    if not parts:
        return rows_columns([])
    cols = typed_columns({c: np.concatenate([np.asarray(p[c]) for p in parts]) for c in COLUMNS})
    order = np.lexsort((cols["particle"], cols["frame"]))  # stable, as pandas' sort
    return {c: col[order] for c, col in cols.items()}


def _as_columns(result):
    if isinstance(result, dict):
        return result
    return {c: result[c].to_numpy() for c in COLUMNS}  # a DataFrame


def _chunk_for(run, frame, threads, client, output, resume):
    """The chunk sized from the frames and threads; a resumed run keeps its chunks' size."""
    if resume and output is not None:
        before = previous_run(output)
        if before is not None and {**before, "chunk": None} == json.loads(json.dumps(
                run, sort_keys=True)):
            return before["chunk"]
    if client is not None:
        workers = sum(client.nthreads().values())
    else:
        workers = parallel.local_threads(threads)
    span = int(frame.max()) - int(frame.min()) + 1 if len(frame) else 1
    return auto_chunk(span, workers)


def _as_frame(result):
    import pandas as pd

    if isinstance(result, dict):
        return typed(pd.DataFrame({c: result[c] for c in COLUMNS}))
    return result


def _cut_data(frame, background, region, model="interference"):
    data = np.asarray(region.cut(frame), dtype=np.float64)
    return normalise(data, None if background is None else region.cut(background),
                     BACKGROUND_LEVEL[model])


def _track_task(source, background, particle, start, pix, wavelength, N, size, ahead=False,
                model="interference"):
    """One particle through every frame: its len(source) rows as columns.

    Frames are read a stretch at a time (with ``ahead``, the next one on a thread of its own
    meanwhile) and followed by one chain call each, the GIL released for the stretch; the frames
    before the first fit, while amplitude and offset are still to be solved, one by one.
    """
    from concurrent.futures import ThreadPoolExecutor

    from . import _core
    from .following import chain_columns, read_stretch, stretch_frames

    n = len(source)
    shape = source.shape
    length = stretch_frames(source)
    current = np.array(start, dtype=np.float64)  # 4 values until the first fit adds a and c
    lost = None
    pieces = []
    reader = ThreadPoolExecutor(max_workers=1) if ahead else None
    next_read = None
    # The frame as stored: only the region is converted to float64.
    read = source.read_stored if reads_stored(source) else source.read
    f = 0
    try:
        while f < n and current.shape[0] == 4:
            row, current, lost = _track_frame(read, source, background, f, current, lost, shape,
                                              particle, pix, wavelength, N, size, model)
            pieces.append(rows_columns([row]))
            f += 1
        while f < n and lost is None:
            hi = min(n, f + length)
            if next_read is not None and next_read[0] == f:
                stretch = next_read[1].result()
            else:
                stretch = read_stretch(source, f, hi)
            next_read = None
            if reader is not None and hi < n:
                following_hi = min(n, hi + length)
                next_read = (hi, reader.submit(read_stretch, source, hi, following_hi))
            end = stretch.end
            if end == f:
                raise stretch.error
            res = _core.follow_chain(stretch.chain[:end - f], background, current, stretch.ok,
                                     size[0], size[1], pix, wavelength, N, True,
                                     MODELS[model])
            cols, lost = chain_columns(res, f, particle, stretch, lost)
            pieces.append(cols)
            current = res["values"][-1]
            f = end
        if f < n:  # lost: the remaining frames say so
            pieces.append(rows_columns([empty_row(g, particle, STATUS_LOST, lost)
                                        for g in range(f, n)]))
    finally:
        if next_read is not None:
            next_read[1].cancel()
        if reader is not None:
            reader.submit(close_files).result()  # the files the reader holds open
            reader.shutdown(wait=True)
    return {c: np.concatenate([p[c] for p in pieces]) for c in COLUMNS}


def _track_frame(read, source, background, f, current, lost, shape, particle, pix, wavelength,
                 N, size, model="interference"):
    """Frame f of one particle's track while only x, y, z, r are known: (row, values, lost)."""
    if lost is not None:
        return empty_row(f, particle, STATUS_LOST, lost), current, lost
    region = Region.around(current[0], current[1], pix, shape, size)
    if region is None:
        lost = (f"lost in frame {f}: its region around x={current[0]!r}, y={current[1]!r} "
                f"leaves the frame")
        return empty_row(f, particle, STATUS_LOST, lost), current, lost
    try:
        frame = read(f)
    except FrameError as err:
        return empty_row(f, particle, STATUS_BAD_FRAME, str(err)), current, lost
    data = _cut_data(frame, background, region, model)
    if np.isfinite(data).any():
        xr, yr = region.to_region(current[0], current[1], pix)
        six = linear_start(data, xr, yr, current[2], current[3], pix, wavelength, N, model)
        current = np.array([current[0], current[1], *six[2:]], dtype=np.float64)
    start6 = current if current.shape[0] == 6 else np.append(current, [1.0, 0.0])
    row = fit_region(data, region, start6, pix, wavelength, N, f, particle, model)
    found = np.array([row[p] for p in ("x", "y", "z", "r", "amplitude", "offset")])
    if row["status"] >= 0 and np.isfinite(found).all():
        current = found  # the next frame starts here; a failed fit keeps the last good one
    return row, current, lost


def track(recording, /, starts, pix, wavelength, N=0, region=None, *, frames=None,
          background=None, threads=None, client=None, output=None, resume=False, progress=False,
          neighbours=True, z_range=None, r_range=None, redetect=None, threshold=5.0, margin=0,
          max_particles=None, model="interference"):
    """Follow particles through a recording, frame by frame.

    Parameters
    ----------
    recording : array_like (F, rows, cols), path or FrameSource
        The recording: an array, a multi-page TIFF file, a folder of images (TIFF, PNG, BMP or
        JPEG, one frame each, sorted by name), or a camera's file (.mraw, .cine), a video, a
        .npy file or a Zarr array (see :func:`zerpina.open_frames`). Files are read lazily, by
        the task that fits them.
    frames : "START:STOP[:STEP]", slice or range, optional
        Only these frames (to try a few first); the first of them takes the starts, and the
        rows keep the recording's frame numbers.
    starts : array_like (P, 2), (P, 4) or (P, 6), a DataFrame, or "detect"
        Each particle's x, y[, z, r[, amplitude, offset]] in frame 0, x along the rows;
        positions in the frame's geometry: row j at (floor(-rows/2) + j) * pix, column i
        at (floor(-cols/2) + i) * pix, as :func:`zerpina.model` draws a (rows, cols) image.
        A DataFrame (or mapping) is read by its column names: x, y or row, col (pixels from
        the frame's first pixel, see :func:`zerpina.from_pixels`), optionally z, r,
        amplitude, offset, particle (the ids kept) and frame (the rows of the first frame
        followed taken: 0, or the first of ``frames``).
        Where z or r is missing, :func:`zerpina.estimate` searches z_range and r_range in
        frame 0. "detect" starts from the particles :func:`zerpina.detect` finds in the first
        readable frame (with z_range, r_range, threshold, margin, max_particles).
    pix, wavelength, N
        As for :func:`zerpina.model`.
    region : int, (int, int) or None
        Size of the region fitted, cut around the particle's previous position (its nearest
        pixel at the region's centre) and clipped to the frame. None (the default): each
        particle's from its depth at its first fit (its start's, or the detector's),
        :func:`zerpina.region_side`: 64 pixels up to some 15 mm (5.5 um pixels, 532 nm), up
        to 192 for far particles, whose fringes a 64 pixel region would cut.
    background : None, "median", "smooth", array or path
        None fits the frames as they are; otherwise frame / background - 1 is fitted (the
        ratio itself with ``model="opaque"``), with the recording's per-pixel median frame for
        "median". "smooth" divides each frame by a smoothed copy of itself
        (:func:`zerpina.normalise`), for recordings without a background frame.
    model : {"interference", "opaque"}
        The model fitted (:func:`zerpina.fit`); with "detect", the detector's too.
    threads : int, optional
        Local threads (particles fitted at once); default the processors available.
    client : distributed.Client, optional
        With ``neighbours=False`` (or one particle), run one task per particle on this cluster
        instead (results bit for bit the same); particles followed together are fitted here,
        on local threads, frame after frame.
    output : path, optional
        Write the results there (.csv, or HDF5 for .h5 and .hdf5; other names, folders and the
        files the run reads are refused), each particle as it completes under ``output.parts/``,
        so that an interrupted run keeps them; ``resume=True`` then skips particles already
        written, if the recording (by content), particles and options are the same. One run
        at a time writes an output: another raises ValueError ("another run is writing").
    progress : bool
        A progress bar on standard error.
    neighbours : bool
        True (the default): the particles are followed together, each fitted on its region
        minus the models of the others whose centres lie within 1.5 region sizes, refitted
        while a neighbour's refit moves it by a tenth of its uncertainty or more (up to 8
        passes), so that a neighbour's rings do not bias a fit and two particles that pass
        close keep their values and identities. A particle with no neighbour within reach
        runs its own chain of fits ahead on a thread, the bits the same. Written and resumed
        in chunks of at least 10 frames (about 500 rows). False fits each particle alone, one
        task each.
    redetect : int, optional
        With "detect": every ``redetect`` frames the detector runs on the frame minus the
        models of the particles followed, and the particles it finds there (further than a
        quarter region from any followed one) are followed from then on with new ids.

    Returns
    -------
    pandas.DataFrame
        One row per particle per frame, sorted by frame and particle: frame, particle, x, y, z,
        r, amplitude, offset, their ``_err`` columns, variance, iterations, evaluations, status,
        success, message. Each fit starts from the particle's previous result (amplitude and
        offset for frame 0 solved by least squares). Non-finite pixels (dead or saturated) are
        missing data, left out of the fits; a frame that cannot be read, or a region with no
        finite pixel, gives status -10 for its rows, the next frame starting from the last
        good fit; a particle whose nearest pixel leaves the frame gives status -11 ("lost") in
        that frame and every later one. Particles found later have rows from that frame on.
    """
    return _track(recording, starts, pix, wavelength, N, region, frames=frames,
                  background=background, threads=threads, client=client, output=output,
                  resume=resume, progress=progress, neighbours=neighbours, z_range=z_range,
                  r_range=r_range, redetect=redetect, threshold=threshold, margin=margin,
                  max_particles=max_particles, model=model)


def _track(recording, starts, pix, wavelength, N=0, region=None, *, frames=None, **options):
    """:func:`track`; with ``columns`` the rows as a mapping of typed columns (no pandas).

    With ``frames`` the recording's selected frames are followed as a recording of their own,
    their rows numbered as the recording's.
    """
    source = open_frames(recording)
    if frames is None:
        return _track_all(source, starts, pix, wavelength, N, region, **options)
    numbers = frame_selection(frames, len(source))
    if numbers.start == 0 and numbers.step == 1 and len(numbers) == len(source):
        return _track_all(source, starts, pix, wavelength, N, region, **options)
    renumber = [numbers.start, numbers.step]
    rows = _track_all(SelectedFrames(source, numbers), starts, pix, wavelength, N, region,
                      renumber=renumber, **options)
    if options.get("output") is not None:  # the store wrote and returned them renumbered
        return rows
    return renumbered(rows, *renumber)


def _track_all(frames, starts, pix, wavelength, N=0, region=None, *, background=None,
               threads=None, client=None, output=None, resume=False, progress=False,
               neighbours=True, z_range=None, r_range=None, redetect=None, threshold=5.0,
               margin=0, max_particles=None, columns=False, renumber=None,
               model="interference"):
    from . import following

    model = _check_model(model)
    source, background = smoothed(open_frames(frames), background)
    if output is not None:
        check_output(output, _inputs(source, background))
    pix, wavelength, N = _geometry(pix, wavelength, N)
    size = _region_size(region, source.shape)
    detect_start = isinstance(starts, str) and starts == "detect"
    if isinstance(starts, str) and not detect_start:
        raise ValueError(f"starts must be an array, a table or \"detect\", got {starts!r}")
    if redetect is not None:
        if not detect_start:
            raise ValueError("redetect goes with starts=\"detect\"")
        if isinstance(redetect, float) and not redetect.is_integer() or int(redetect) < 1:
            raise ValueError(f"redetect must be a whole number of frames >= 1, got {redetect!r}")
        redetect = int(redetect)
    opts = None
    if detect_start:
        from .frame_detections import _detector, options

        opts = options(z_range, r_range, threshold, margin, max_particles, model)
        _detector()
        ids = values = None
    else:
        ids, values = following.read_starts(starts, source, pix)
    bg = load_background(background, source)
    if not detect_start:
        values = following.search_starts(values, source, bg, pix, wavelength, N, size, z_range,
                                         r_range, model)
    if detect_start or (neighbours and len(ids) > 1):
        if not detect_start:
            following.check_apart(ids, values, pix)
        run = {"task": "follow", "source": _source_description(source),
               "starts": "detect" if detect_start else _plain(values),
               "particles": None if detect_start else ids.tolist(), "pix": pix,
               "wavelength": wavelength, "N": N, "region": _run_region(size),
               "background": None if bg is None else digest(bg), "detect": opts,
               "redetect": redetect, "neighbours": bool(neighbours),
               "chunk": following.follow_chunk(None if detect_start else len(ids))}
        if renumber is not None:
            run["renumber"] = renumber
        _with_model(run, model)
        return following.follow(source, ids, values, pix, wavelength, N, size, background=bg,
                                run=run, detect=opts, redetect=redetect,
                                neighbours=bool(neighbours), threads=threads, output=output,
                                resume=resume, progress=progress, chunk=run["chunk"],
                                columns=columns, model=model)
    # Each particle alone: four values where amplitude and offset are to be solved.
    starts = [v if np.isfinite(v).all() else v[:4] for v in values]
    run = {"task": "track", "source": _source_description(source),
           "starts": [s.tolist() for s in starts], "particles": ids.tolist(),
           "pix": pix, "wavelength": wavelength, "N": N, "region": _run_region(size),
           "background": None if bg is None else digest(bg)}
    if renumber is not None:
        run["renumber"] = renumber
    _with_model(run, model)
    # One particle's chain is serial: threads to spare read its frames ahead.
    ahead = client is None and parallel.local_threads(threads) > len(starts)
    tasks = [(int(p), (int(p), s, pix, wavelength, N,
                       size or depth_size(s[2], pix, wavelength, N, source.shape), ahead, model))
             for p, s in zip(ids, starts)]
    return _execute("track", _track_task, tasks, (source, bg), run, threads=threads,
                    client=client, output=output, resume=resume, progress=progress,
                    columns=columns)


def _with_model(run, model):
    """The model in a run's description; none for the default, whose runs began without it."""
    if model != "interference":
        run["model"] = model
    return run


def _plain(values):
    """Values for the run's description, NaN as None (NaN would never equal itself there)."""
    return [[None if math.isnan(v) else v for v in row] for row in np.asarray(values).tolist()]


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


def _detections_task(source, background, table, pix, wavelength, N, size, z_range, r_range,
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
    """_detections_task for regions of one size."""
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
        finite = np.isfinite(data).any(axis=(1, 2))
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
        level = np.nanmean(data, axis=(1, 2))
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
        res = _fit_columns(data, starts, pix, wavelength, N, threads=1, reuse=True,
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


def _detections_table(detections, pix=None, shape=None):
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
        from .pixels import from_pixels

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


def _detections_plan(source, table, bg, geometry, size, chunk, ranges, placement,
                     model="interference"):
    """The run's description and its tasks, one a chunk of frames, as the API and the command
    both run them: the same description, so either resumes the other's run."""
    pix, wavelength, N = geometry
    z_range, r_range = ranges
    threads, client, output, resume = placement
    run = {"task": "detections", "source": _source_description(source),
           "detections": digest(np.stack([table[c].astype(np.float64)
                                          for c in ("frame", "particle", "x", "y", "z", "r")])),
           "pix": pix, "wavelength": wavelength, "N": N, "region": _run_region(size),
           "background": None if bg is None else digest(bg), "chunk": chunk,
           "z_range": z_range, "r_range": r_range}
    _with_model(run, model)
    if chunk is None:
        run["chunk"] = chunk = _chunk_for(run, table["frame"], threads, client, output, resume)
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
    model = _check_model(model)
    source, background = smoothed(open_frames(recording), background)
    if output is not None:
        check_output(output, _inputs(source, background, detections))
    pix, wavelength, N = _geometry(pix, wavelength, N)
    size = _region_size(region, source.shape)
    if chunk is not None:
        chunk = int(chunk)
        if chunk < 1:
            raise ValueError(f"chunk must be at least 1 frame, got {chunk}")
    table = _detections_table(detections, pix, source.shape)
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
    run, tasks = _detections_plan(source, table, bg, (pix, wavelength, N), size, chunk,
                                  (z_range, r_range), (threads, client, output, resume), model)
    return _execute("detections", _detections_task, tasks, (source, bg), run, threads=threads,
                    client=client, output=output, resume=resume, progress=progress)
