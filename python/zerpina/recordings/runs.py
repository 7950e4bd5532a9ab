"""A run over a recording: its description and token, chunks of frames, and the execution of its tasks on threads or a cluster into one sorted table or a resumable store."""

import hashlib
import json
import math
import os

import numpy as np

from .._convert import model_kind
from . import parallel
from .regions import COLUMNS, rows_columns, rows_frame, typed, typed_columns
from .sources.base import close_files
from .store import ChunkStore, previous_run

# Most frames per task of fit_detections: with one fit of a 64 x 64 region per frame a task
# lasts about 0.2 s, long beside Dask's few milliseconds per task and short enough to lose little.
DEFAULT_CHUNK = 50
# Tasks per thread at least (while chunks stay within DEFAULT_CHUNK): a last round that keeps
# one thread of six busy costs a sixth of a round, spread over eight rounds a fiftieth.
ROUNDS = 8


def auto_chunk(frames, threads):
    """Frames per task of a run over ``frames`` frames on ``threads`` threads."""
    return max(1, min(DEFAULT_CHUNK, -(-int(frames) // (ROUNDS * max(1, int(threads))))))


def region_size(region, frame_shape):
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


def run_region(size):
    """The region as a run's description holds it."""
    return "depth" if size is None else list(size)


def check_model(model):
    model_kind(model)  # ValueError naming the choices
    return model


def _positive(value, name):
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be finite and > 0, got {value!r}")
    return value


def geometry(pix, wavelength, N):
    N = float(N)
    if not (math.isfinite(N) and N >= 0):
        raise ValueError(f"N must be finite and >= 0, got {N!r}")
    return _positive(pix, "pix"), _positive(wavelength, "wavelength"), N



def inputs(source, *paths):
    """The files a run reads, which its output must not be."""
    source = getattr(source, "inner", source)  # frames over their smoothed copies
    files = [p for p in paths if isinstance(p, (str, os.PathLike)) and p not in ("median",
                                                                                 "smooth")]
    if hasattr(source, "files"):
        files += list(source.files())
    elif hasattr(source, "names"):
        files += [os.path.join(source.path, n) for n in source.names]
    return files


def token(run):
    return hashlib.sha256(json.dumps(run, sort_keys=True).encode()).hexdigest()[:16]


def execute(kind, func, tasks, shared, run, *, threads, client, output, resume, progress,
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
                     name=f"zerpina-{kind}", token=token(run),
                     frames=None if kind == "track" else frames_of(todo))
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


def frames_of(tasks):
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


def chunk_for(run, frame, threads, client, output, resume):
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



def with_model(run, model):
    """The model in a run's description; none for the default, whose runs began without it."""
    if model != "interference":
        run["model"] = model
    return run

