"""Detections in every frame of a recording (chunks of frames on threads or a Dask cluster), written and resumed like the fits, optionally linked."""

import numpy as np

from ..normalising import smoothed
from . import parallel
from .detector import detect_one, detector, options
from .regions import BACKGROUND_LEVEL, PARAMS, STATUS_BAD_FRAME
from .runs import geometry, inputs, token
from .sources.base import FrameError, close_files, digest
from .sources.frames import (frame_selection, load_background, normalise, open_frames,
                             source_description)
from .store import ChunkStore, check_output, write_results

__all__ = ["detect_frames", "DETECT_CHUNK", "DETECT_COLUMNS"]

# Frames per task: a detection in a megapixel frame takes seconds, so two frames make a task
# long beside what Dask costs per task, and a recording of hundreds of frames many tasks.
DETECT_CHUNK = 2

DETECT_COLUMNS = (("frame",) + PARAMS + tuple(p + "_err" for p in PARAMS)
                  + ("snr", "variance", "iterations", "status", "success", "message"))
_INTS = ("frame", "iterations", "status")


def _region(region):
    if isinstance(region, bool) or not float(region).is_integer() or not 8 <= region <= 2**30:
        raise ValueError(f"region must be a whole number of pixels from 8 (the detector's fits) "
                         f"to 2**30, got {region!r}")
    return int(region)


def _messages(status):
    """The fit's message of each status (one text per distinct status)."""
    from .. import _core

    status = np.asarray(status, dtype=np.int64)
    kinds, which = np.unique(status, return_inverse=True)
    texts = np.empty(len(kinds), dtype=object)
    texts[:] = [_core.status_message(int(k)) for k in kinds]
    return texts[which.reshape(-1)] if len(status) else np.empty(0, dtype=object)


def _columns(df, frame):
    """The detector's table as our columns (any it lacks NaN), the frame number added."""
    n = len(df)
    out = {"frame": np.full(n, frame, dtype=np.int64)}
    for name in DETECT_COLUMNS[1:]:
        if name in df.columns:
            out[name] = np.asarray(df[name])
        elif name == "message" and "status" in df.columns:
            out[name] = _messages(df["status"])
        elif name == "message":
            out[name] = np.full(n, "", dtype=object)
        elif name == "success" and "status" in df.columns:
            out[name] = np.asarray(df["status"]) > 0
        else:
            out[name] = np.full(n, np.nan)
    return out


def _bad_frame(frame, message):
    out = {name: np.full(1, np.nan) for name in DETECT_COLUMNS}
    out.update(frame=np.array([frame], dtype=np.int64), iterations=np.zeros(1, np.int64),
               status=np.array([STATUS_BAD_FRAME]), success=np.zeros(1, bool),
               message=np.array([message], dtype=object))
    return out


def typed(df):
    for name in _INTS:
        df[name] = df[name].astype(np.int64)
    df["success"] = df["success"].astype(bool)
    for name in DETECT_COLUMNS:
        if name not in _INTS + ("success", "message"):
            df[name] = df[name].astype(np.float64)
    df["message"] = df["message"].fillna("").astype(object)
    return df


def _detect_frame(source, background, f, pix, wavelength, N, opts, threads):
    """One frame's columns; a frame that cannot be used gives one row."""
    try:
        data = normalise(source.read(f), background,
                         BACKGROUND_LEVEL[opts.get("model", "interference")])
    except (FrameError, IndexError) as err:
        return _bad_frame(f, str(err))
    # Dead or saturated pixels are missing data to the detector; a frame of nothing else is bad.
    if data.size and not np.isfinite(data).any():
        return _bad_frame(f, f"frame {f}: no pixel is finite")
    return _columns(detect_one(data, pix, wavelength, N, opts, threads), f)


def _table(parts):
    import pandas as pd

    table = {name: np.concatenate([p[name] for p in parts]) for name in DETECT_COLUMNS}
    return typed(pd.DataFrame(table))


def _detect_task(source, background, frames, pix, wavelength, N, opts):
    """The detections of a few frames, one table, on one thread (a Dask task)."""
    return _table([_detect_frame(source, background, f, pix, wavelength, N, opts, 1)
                   for f in frames])


def _run_threads(tasks, done, threads, source, background, progress):
    """The frames of tasks on local threads, one frame at a time in frame order; ``done(chunk,
    table)`` on this thread as each chunk completes.

    Each worker detects on one thread of its own; a worker that finds no frame left leaves its
    thread to the detections still running, whose parallel steps borrow it (no more than
    ``threads`` busy in all), so that the last frames do not finish on one thread each while the
    others wait. A frame's result does not depend on the threads it ran on.
    """
    import queue
    import threading

    from .. import _core

    frames = [(c, f, args) for c, (fs, *args) in tasks for f in fs]
    if not frames:
        return
    threads = _core.resolve_threads(threads)  # no more than the machine's (at least 6)
    workers = min(threads, len(frames))
    share = _core.SharedThreads(threads, threads - workers)
    parts = {c: {} for c, _ in tasks}
    sizes = {c: len(fs) for c, (fs, *_) in tasks}
    results = queue.SimpleQueue()
    lock = threading.Lock()
    pending = iter(frames)
    stop = threading.Event()

    def work():
        try:
            while not stop.is_set():
                with lock:
                    item = next(pending, None)
                if item is None:
                    return
                c, f, args = item
                try:
                    results.put((c, f, _detect_frame(source, background, f, *args, share)))
                except BaseException as err:  # handed to the caller, an interrupt too
                    stop.set()
                    results.put((c, f, err))
                    return
        finally:
            share.leave()

    pool = [threading.Thread(target=work, name=f"zerpina-detect-{k}", daemon=True)
            for k in range(workers)]
    bar = parallel.progress_bar(len(tasks), progress, "chunk", len(frames))
    try:
        for t in pool:
            t.start()
        for _ in frames:
            c, f, part = results.get()
            if isinstance(part, BaseException):
                raise part
            parts[c][f] = part
            if len(parts[c]) == sizes[c]:
                got = parts.pop(c)
                done(c, _table([got[f] for f in sorted(got)]))
                if bar is not None:
                    bar.update(1)
    finally:
        # Frames already running finish (a detection cannot be cut short); no new one starts.
        stop.set()
        for t in pool:
            t.join()
        if bar is not None:
            bar.close()


def read_table(path):
    """A detections CSV read back bit for bit."""
    import pandas as pd

    df = pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                     na_values={name: ["NaN", "nan", ""] for name in DETECT_COLUMNS
                                if name != "message"})
    return typed(df)


class _Store(ChunkStore):
    """The chunk store of fits, holding detections."""

    def finish(self, chunks, search_range=None, memory=0):
        import pandas as pd

        frames = [read_table(self._path(c)) for c in sorted(chunks)]
        df = pd.concat(frames, ignore_index=True) if frames else _empty()
        df = _linked(df, search_range, memory)
        write_results(df, self.output)
        self._remove()
        return df


def _empty():
    import pandas as pd

    return typed(pd.DataFrame({name: [] for name in DETECT_COLUMNS}))


def _linked(df, search_range, memory):
    if search_range is None:
        return df
    from ..linking import link

    df = link(df, search_range, memory)
    return df[["frame", "particle"] + list(DETECT_COLUMNS[1:])]


def detect_frames(recording, /, pix, wavelength, N=0, *, z_range, r_range, threshold=5.0,
                  margin=0, max_particles=None, region=64, frames=None, background=None,
                  chunk=DETECT_CHUNK, search_range=None, memory=0, threads=None, client=None,
                  output=None, resume=False, progress=False, model="interference"):
    """Detect the particles of every frame of a recording.

    Parameters
    ----------
    recording
        The recording, as for :func:`zerpina.track`.
    pix, wavelength, N
        As for :func:`zerpina.model`.
    z_range, r_range, threshold, margin, max_particles, region, model
        The detector's, as for :func:`zerpina.detect`.
    frames : "START:STOP[:STEP]", slice or range, optional
        Only these frames (to try a few first), their rows numbered as the recording's.
    background : None, "median", "smooth", array or path
        As for :func:`zerpina.track`: the detector then sees frame / background - 1 (the ratio
        itself with ``model="opaque"``).
    chunk : int
        Frames per chunk (default :data:`DETECT_CHUNK`), the unit written to ``output`` and
        resumed, and one Dask task (which reads its own frames and detects on one thread). On
        local threads the frames are dealt one at a time; a thread with no frame left works in
        the detections still running, so that the last frames do not wait on one thread each.
    search_range, memory
        With a search range, the detections are linked (:func:`zerpina.link`) once all chunks
        are done, on this process, from the table alone: a ``particle`` column is added.
    threads, client, output, resume, progress
        As for :func:`zerpina.fit_detections`: local threads or a Dask client (the same bits
        either way), the results written to ``output`` chunk by chunk and resumed.

    Returns
    -------
    pandas.DataFrame
        One row per particle per frame, sorted by frame (the detector's order within one):
        frame[, particle], x, y, z, r, amplitude, offset, their ``_err`` columns, snr,
        variance, iterations, status, success, message. Non-finite pixels are missing data to
        the detector; a frame that cannot be read, has another size or no finite pixel gives one
        row with status -10 and the reason.
    """
    source, background = smoothed(open_frames(recording), background)
    if output is not None:
        check_output(output, inputs(source, background))

    pix, wavelength, N = geometry(pix, wavelength, N)
    opts = options(z_range, r_range, threshold, margin, max_particles, model)
    if region is not None and region != 64:  # the detector's default (None: it grows its own)
        opts["region"] = _region(region)
    numbers = frame_selection(frames, len(source))
    if isinstance(chunk, float) and not chunk.is_integer():
        raise ValueError(f"chunk must be a whole number of frames, got {chunk!r}")
    chunk = int(chunk)
    if chunk < 1:
        raise ValueError(f"chunk must be at least 1 frame, got {chunk}")
    if search_range is not None:
        from ..linking import _check

        _check({"frame": [], "x": [], "y": []}, search_range, memory, 0.0)
    detector()
    bg = load_background(background, source)
    run = {"task": "detect", "source": source_description(source), "pix": pix,
           "wavelength": wavelength, "N": N, "options": opts, "chunk": chunk,
           "background": None if bg is None else digest(bg)}
    if frames is not None:
        run["frames"] = [numbers.start, numbers.stop, numbers.step]
    n = len(numbers)
    tasks = [(c, (list(numbers[c * chunk:min(n, (c + 1) * chunk)]), pix, wavelength, N, opts))
             for c in range(-(-n // chunk))]
    results = {}
    store = None
    try:
        store = _Store(output, run, resume) if output is not None else None

        def done(c, table):
            if store is not None:
                store.add(c, table)
            else:
                results[c] = table

        todo = [t for t in tasks if store is None or t[0] not in store.done]
        if client is None:
            _run_threads(todo, done, parallel.local_threads(threads), source, bg, progress)
        else:
            parallel.run(_detect_task, todo, done, client=client, shared=(source, bg),
                         progress=progress, unit="chunk", name="zerpina-detect",
                         token=token(run), frames=sum(len(t[1][0]) for t in todo))
        if store is not None:
            return store.finish([t[0] for t in tasks], search_range, memory)
    finally:
        if store is not None:
            store.close()
        close_files()
    import pandas as pd

    parts = [results[t[0]] for t in tasks]
    df = pd.concat(parts, ignore_index=True) if parts else _empty()
    return _linked(typed(df), search_range, memory)
