"""Particles followed through a recording together: each fitted on its frame minus its neighbours' models, new ones found by the detector in what the followed ones leave."""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import parallel
from .fitting import _fit_columns
from .fitting import estimate as _estimate
from .frames import FrameError, close_files, normalise, reads_stored
from .hologram import model as _model
from .regions import (COLUMNS, STATUS_BAD_FRAME, STATUS_LOST, Region, empty_row, linear_start,
                      rows_columns, rows_frame,
                      typed)
from .store import ChunkStore, _write_atomic, parts_folder

__all__ = ["follow", "read_starts", "FOLLOW_CHUNK"]

# Neighbours whose centres are closer than this many region sizes are subtracted. Rings from
# farther off reach a region too, but nearly orthogonal to its particle's own: with 1 % noise,
# subtracting neighbours out to 3 region sizes left the fits of lone particles as they were.
REACH = 1.5
# Passes of fits on the frame minus the others' models: two particles overlapping their central
# lobes take a few to settle. A particle is refitted while a neighbour's last fit moved it by
# MOVED of its own standard errors (in x, y or z) or more.
MAX_PASSES = 8
MOVED = 0.1
# Frames per chunk written (and resumed from) while following.
FOLLOW_CHUNK = 10
# A detection this close (in region sizes) to a followed particle is that particle's leftover.
SAME_PARTICLE = 0.25


def read_starts(starts, source, pix):
    """Starts by column names (or an array's columns x, y[, z, r[, amplitude, offset]]).

    Returns (ids (P,), values (P, 6): NaN for z, r where they are to be searched and for
    amplitude, offset where they are to be solved).
    """
    import pandas as pd

    if isinstance(starts, (pd.DataFrame, dict)):
        from .pixels import lengths_table

        df = lengths_table(starts, pix, source.shape, "starts")
        if "frame" in df.columns:
            frame = np.asarray(df["frame"], dtype=np.float64)
            df = df[frame == 0]
            if len(df) == 0:
                raise ValueError("starts: no row of frame 0 (starts are positions in frame 0)")
        if "particle" in df.columns:
            ids = np.asarray(df["particle"], dtype=np.float64)
            if not np.isfinite(ids).all() or (ids != np.floor(ids)).any() or (ids < 0).any():
                raise ValueError("starts: particle must hold whole numbers >= 0")
            ids = ids.astype(np.int64)
            if len(np.unique(ids)) != len(ids):
                raise ValueError("starts: each particle once in frame 0")
        else:
            ids = np.arange(len(df), dtype=np.int64)
        values = np.full((len(df), 6), np.nan)
        for k, name in enumerate(("x", "y", "z", "r", "amplitude", "offset")):
            if name in df.columns:
                values[:, k] = np.asarray(df[name], dtype=np.float64)
    else:
        arr = np.array(starts, dtype=np.float64)
        if arr.ndim == 1:
            arr = arr[np.newaxis]
        if arr.ndim != 2 or arr.shape[1] not in (2, 4, 6) or arr.shape[0] == 0:
            raise ValueError(f"starts must have shape (P, 2), (P, 4) or (P, 6) (x, y[, z, r[, "
                             f"amplitude, offset]]), got {arr.shape}")
        values = np.full((arr.shape[0], 6), np.nan)
        values[:, :arr.shape[1]] = arr
        ids = np.arange(arr.shape[0], dtype=np.int64)
    if len(ids) == 0:
        raise ValueError("starts: no particle")
    if not np.isfinite(values[:, :2]).all():
        raise ValueError("starts must be finite (x and y of every particle)")
    for k, name in ((2, "z"), (3, "r")):
        col = values[:, k]
        if (~np.isfinite(col) & ~np.isnan(col)).any():
            raise ValueError(f"starts: {name} must be finite (or missing, to be searched)")
    # Amplitude and offset are used only as a pair, with z and r known.
    partial = ~np.isfinite(values[:, 2:6]).all(axis=1)
    values[partial, 4:6] = np.nan
    return ids, values


def check_apart(ids, values, pix):
    """Refuses two starts on one particle: each would be fitted with the other subtracted."""
    d = np.hypot(values[:, None, 0] - values[None, :, 0], values[:, None, 1] - values[None, :, 1])
    d[np.arange(len(d)), np.arange(len(d))] = np.inf
    a, b = np.unravel_index(np.argmin(d), d.shape)
    if d[a, b] < 0.5 * pix:
        raise ValueError(f"starts of particles {ids[min(a, b)]} and {ids[max(a, b)]} lie "
                         f"{d[a, b] / pix:.2f} pixels apart: one particle (followed together, "
                         f"each is fitted with the others subtracted); give it once, or use "
                         f"neighbours=False")


def search_starts(values, source, background, pix, wavelength, N, size, z_range, r_range):
    """z, r, amplitude and offset searched in frame 0 where ``values`` lacks z or r."""
    need = ~np.isfinite(values[:, 2:4]).all(axis=1)
    if not need.any():
        return values
    if z_range is None or r_range is None:
        raise ValueError("starts without z or r need z_range and r_range for the search")
    try:
        data = normalise(source.read(0), background)
    except (FrameError, IndexError) as err:
        raise ValueError(f"starts without z or r are searched in frame 0, which cannot be "
                         f"used: {err}") from None
    values = values.copy()
    for p in np.flatnonzero(need):
        region = Region.around(values[p, 0], values[p, 1], pix, source.shape, size)
        if region is None:
            raise ValueError(f"start x={values[p, 0]!r}, y={values[p, 1]!r} lies outside the "
                             f"frame")
        cut = region.cut(data)
        if not np.isfinite(cut).any():
            raise ValueError(f"frame 0: no pixel around the start x={values[p, 0]!r}, "
                             f"y={values[p, 1]!r} is finite; no z, r can be searched")
        xr, yr = region.to_region(values[p, 0], values[p, 1], pix)
        found = _estimate(cut, (xr, yr), pix, wavelength, N, z_range=z_range, r_range=r_range,
                          threads=1)
        values[p, 2:6] = found[2:6]
    return values


def detect_in(data, pix, wavelength, N, options, threads):
    """The detector's table for one frame (its import deferred: the detector is optional)."""
    from . import frame_detections

    return frame_detections.detect_one(data, pix, wavelength, N, options, threads)


class _Particles:
    """The particles followed: ids, current values (frame coordinates), lost messages."""

    def __init__(self, ids=(), values=np.empty((0, 6)), lost=(), first=()):
        self.ids = np.asarray(ids, dtype=np.int64)
        self.values = np.asarray(values, dtype=np.float64).reshape(-1, 6)
        self.lost = list(lost)  # None while followed, else the message of its loss
        self.first = np.asarray(first, dtype=np.int64)  # the frame it was first followed in

    def add(self, ids, values, frame):
        self.ids = np.concatenate([self.ids, np.asarray(ids, dtype=np.int64)])
        self.values = np.concatenate([self.values, np.asarray(values).reshape(-1, 6)])
        self.lost += [None] * len(ids)
        self.first = np.concatenate([self.first, np.full(len(ids), frame, dtype=np.int64)])

    def state(self):
        return {"ids": self.ids.tolist(), "values": self.values.tolist(), "lost": self.lost,
                "first": self.first.tolist()}

    @classmethod
    def from_state(cls, s):
        return cls(s["ids"], np.array(s["values"], dtype=np.float64), s["lost"], s["first"])


def _others(near, values, region, pix, wavelength, N, memo):
    """The sum of p's neighbours' models (amplitude times pattern, no offset) on p's region.

    A neighbour's model is kept in ``memo`` with the values it was drawn for and drawn again
    only when they change; the sum runs in the order of ``near`` either way, so the bits do not
    depend on what was kept.
    """
    shape = region.shape
    total = np.zeros(shape)
    models = memo.setdefault("models", {})
    for q in near:
        key = tuple(values[q, :5])
        if not np.isfinite(key).all():
            continue
        kept = models.get(q)
        if kept is None or kept[0] != key:
            x, y, z, r, a = key
            xr, yr = region.to_region(x, y, pix)
            kept = models[q] = (key, a * _model(xr, yr, z, r, pix, wavelength, shape, N,
                                                threads=1))
        total += kept[1]
    return total


def _neighbours(values, active, reach):
    """For each particle the followed others whose centres lie within ``reach``."""
    pos = values[:, :2]
    out = [[] for _ in range(len(values))]
    idx = np.flatnonzero(active)
    d = np.hypot(pos[idx, None, 0] - pos[None, idx, 0], pos[idx, None, 1] - pos[None, idx, 1])
    close = d < reach
    np.fill_diagonal(close, False)
    for a, p in enumerate(idx):
        out[p] = idx[close[a]].tolist()
    return out


def _fit_frame(raw, background, f, parts, pix, wavelength, N, size, neighbours, pool):
    """This frame's fits of every followed particle: {particle index: result row}.

    Each pass fits every particle that needs it on the region minus its neighbours' current
    models (all fitted from the last pass's values, so that the order of particles does not
    matter); a particle without neighbours is fitted once. A failed fit keeps the particle's
    values for the next frame.
    """
    shape = raw.shape
    values = parts.values
    rows = {}
    regions = {}
    for p in range(len(values)):
        if parts.lost[p] is not None:
            continue
        region = Region.around(values[p, 0], values[p, 1], pix, shape, size)
        if region is None:
            parts.lost[p] = (f"lost in frame {f}: its region around x={values[p, 0]!r}, "
                             f"y={values[p, 1]!r} leaves the frame")
            continue
        regions[p] = region
    active = np.array([parts.lost[p] is None for p in range(len(values))], dtype=bool)
    reach = REACH * max(size) * pix
    near = _neighbours(values, active, reach) if neighbours else [[] for _ in values]
    current = values.copy()
    todo = sorted(regions)
    memo = {p: {} for p in regions}  # each particle's neighbours' models on its region
    for _ in range(MAX_PASSES):
        if not todo:
            break
        done = _fit_pass(todo, raw, background, f, parts.ids, regions, near, current, pix,
                         wavelength, N, memo, pool)
        changed = set()
        for p, (row, found) in zip(todo, done):
            rows[p] = row
            if found is None:
                continue
            errors = np.array([row["x_err"], row["y_err"], row["z_err"]])
            with np.errstate(divide="ignore", invalid="ignore"):
                shift = np.abs(found[:3] - current[p, :3]) / errors
            if not (shift < MOVED).all():  # NaN errors count as moved
                changed.add(p)
            current[p] = found
        # Refit those whose neighbours moved enough to matter; their own data is what changed.
        todo = [p for p in sorted(regions) if rows[p]["status"] != STATUS_BAD_FRAME
                and any(q in changed for q in near[p])]
    # A failed fit keeps the particle's last good values for the next frame.
    for p in regions:
        if p in rows and rows[p]["status"] >= 0 and np.isfinite(current[p]).all():
            values[p] = current[p]
    return rows


def _region_data(raw, background, region):
    """The region as fitted: its stored pixels as float64, over the background's where given."""
    cut = np.array(region.cut(raw), dtype=np.float64)
    if background is None:
        return cut
    with np.errstate(divide="ignore", invalid="ignore"):
        return cut / region.cut(background) - 1.0


def _fit_pass(todo, raw, background, f, ids, regions, near, values, pix, wavelength, N, memo,
              pool):
    """The particles of ``todo`` each fitted on its region minus its neighbours' models, the
    regions of one size spread over the pool's threads: [(row, values found or None)]."""
    out = {}
    batch = {}  # region shape: [(p, data, start in region coordinates)]
    for p in todo:
        region = regions[p]
        cut = _region_data(raw, background, region)
        if not np.isfinite(cut).any():  # other non-finite pixels are missing data to the fit
            out[p] = (empty_row(f, ids[p], STATUS_BAD_FRAME,
                                f"frame {f}: no pixel of the region is finite"), None)
            continue
        if near[p]:
            cut -= _others(near[p], values, region, pix, wavelength, N, memo[p])
        start = values[p].copy()
        xr, yr = region.to_region(start[0], start[1], pix)
        if not np.isfinite(start[4:6]).all():  # amplitude and offset solved at the first fit
            start[4:6] = linear_start(cut, xr, yr, start[2], start[3], pix, wavelength, N)[4:6]
        batch.setdefault(cut.shape, []).append((p, cut, [xr, yr, *start[2:6]]))
    for items in batch.values():
        stack = np.stack([c for _, c, _ in items])
        starts = np.array([s for _, _, s in items])
        # A share of the regions for each of the pool's threads, one fit call each: they wait
        # for work asleep, where a team of OpenMP threads spins on cores others may need.
        shares = np.array_split(np.arange(len(items)), min(len(items), pool.threads))
        fitted = pool.map(lambda k: (k, _fit_columns(stack[k], starts[k], pix, wavelength, N,
                                                     threads=1)), shares)
        for share, res in fitted:
            for j, k in enumerate(share):
                p = items[k][0]
                out[p] = _result_row(res, j, f, ids[p], regions[p], pix)
    return [out[p] for p in todo]


def _result_row(res, k, f, particle, region, pix):
    """Fit k of a fit call as a row in frame coordinates, and its values (None if it failed)."""
    x, y = region.to_frame(float(res["x"][k]), float(res["y"][k]), pix)
    row = {"frame": int(f), "particle": int(particle), "x": x, "y": y}
    for name in ("z", "r", "amplitude", "offset", "x_err", "y_err", "z_err", "r_err",
                 "amplitude_err", "offset_err", "variance"):
        row[name] = float(res[name][k])
    row.update(iterations=int(res["iterations"][k]), evaluations=int(res["evaluations"][k]),
               status=int(res["status"][k]), success=bool(res["success"][k]),
               message=res["message"][k])
    found = np.array([row[n] for n in ("x", "y", "z", "r", "amplitude", "offset")])
    if row["status"] < 0 or not np.isfinite(found).all():
        return row, None
    return row, found


def _residual(data, parts, pix, wavelength, N, threads):
    """The frame minus the followed particles' models (their offsets kept: the detector's level)."""
    from .detection import model_many

    keep = [p for p in range(len(parts.ids)) if parts.lost[p] is None
            and np.isfinite(parts.values[p, :5]).all()]
    if not keep:
        return data
    return data - model_many(parts.values[keep], pix, wavelength, data.shape, N,
                             threads=threads, offset=0.0)


def _new_particles(table, parts, pix, size):
    """Detections that are no followed particle: (values (K, 6)) in the detector's order."""
    if table is None or len(table) == 0:
        return np.empty((0, 6))
    ok = np.asarray(table["success"], dtype=bool) if "success" in table.columns else \
        np.ones(len(table), bool)
    vals = np.stack([np.asarray(table[c], dtype=np.float64)
                     for c in ("x", "y", "z", "r", "amplitude", "offset")], axis=1)
    ok &= np.isfinite(vals).all(axis=1)
    active = np.array([m is None for m in parts.lost], dtype=bool)
    if active.any():
        held = parts.values[active, :2]
        close = SAME_PARTICLE * max(size) * pix
        d = np.hypot(vals[:, None, 0] - held[None, :, 0], vals[:, None, 1] - held[None, :, 1])
        ok &= ~(d < close).any(axis=1)
    return vals[ok]


def follow(source, ids, values, pix, wavelength, N, size, *, background, run, detect=None,
           redetect=None, neighbours=True, threads=None, output=None, resume=False,
           progress=False):
    """Follows the particles frame by frame (see :func:`zerpina.track`); the rows, sorted.

    ``values`` None (with ``detect`` options) starts from the detections of the first frame;
    ``redetect`` K adds the particles found every K frames in the frame minus the followed ones.
    """
    threads = parallel.local_threads(threads)
    n = len(source)
    chunks = -(-n // FOLLOW_CHUNK)
    store = None
    # Frames read one ahead on a thread of their own, while this one fits the last.
    reader = ThreadPoolExecutor(max_workers=1)
    ahead = {}
    pool = ThreadPoolExecutor(max_workers=threads)
    pool.threads = threads
    bar = None
    try:
        store = ChunkStore(output, run, resume) if output is not None else None
        parts = _Particles()
        begin = 0
        pending = values is None  # the first readable frame is detected
        if values is not None:
            parts.add(ids, values, 0)
        if store is not None:
            # Chunks are written in order, each after its state: go on from the last whole one.
            k = 0
            while k in store.done and os.path.exists(_state_path(output, k)):
                k += 1
            if k:
                with open(_state_path(output, k - 1)) as fh:
                    state = json.load(fh)
                parts = _Particles.from_state(state["particles"])
                pending = state["pending"]
                begin = k * FOLLOW_CHUNK
        bar = parallel._progress_bar(chunks, progress, "chunk")
        if bar is not None:
            bar.update(begin // FOLLOW_CHUNK)
        kept = []
        rows = []
        for f in range(begin, n):
            frame = ahead.pop(f, None) or reader.submit(_read, source, f)
            if f + 1 < n:
                ahead[f + 1] = reader.submit(_read, source, f + 1)
            got, readable = _one_frame(frame, f, parts, background, pix, wavelength, N, size,
                                       detect, redetect, neighbours, threads, pool, pending)
            rows.extend(got)
            pending = pending and not readable
            if f % FOLLOW_CHUNK == FOLLOW_CHUNK - 1 or f == n - 1:
                chunk = f // FOLLOW_CHUNK
                cols = rows_columns(rows)
                if store is not None:
                    state = {"particles": parts.state(), "pending": pending}
                    _write_atomic(_state_path(output, chunk), lambda path: _dump(state, path))
                    store.add(chunk, cols)
                else:
                    kept.append(cols)
                rows = []
                if bar is not None:
                    bar.update(1)
        if store is not None:
            return store.finish(list(range(chunks)))
    finally:
        for fut in ahead.values():
            fut.cancel()
        reader.submit(close_files).result()  # the files the reader holds open
        reader.shutdown(wait=True)
        pool.shutdown(wait=True)
        if bar is not None:
            bar.close()
        if store is not None:
            store.close()
        close_files()
    import pandas as pd

    df = typed(pd.DataFrame({c: np.concatenate([k[c] for k in kept]) for c in COLUMNS})) \
        if kept else rows_frame([])
    return typed(df.sort_values(["frame", "particle"], kind="stable", ignore_index=True))


def _state_path(output, chunk):
    return os.path.join(parts_folder(output), f"state-{int(chunk):08d}.json")


def _dump(obj, path):
    with open(path, "w") as fh:
        json.dump(obj, fh)


def _read(source, f):
    """Frame f as stored (regions are converted, not the frame), or the FrameError."""
    try:
        return source.read_stored(f) if reads_stored(source) else source.read(f)
    except FrameError as err:
        return err


def _one_frame(frame, f, parts, background, pix, wavelength, N, size, detect, redetect,
               neighbours, threads, pool, pending):
    """(Rows of frame f for every particle followed, whether the frame could be read).

    ``frame`` is the future of its read. With ``pending`` the particles are first detected in
    this frame.
    """
    raw = frame.result()
    if isinstance(raw, FrameError):
        return [empty_row(f, parts.ids[p], STATUS_BAD_FRAME if m is None else STATUS_LOST,
                          str(raw) if m is None else m)
                for p, m in enumerate(parts.lost)], False
    data = None  # the whole frame as float64, for the detector alone
    if pending:
        data = normalise(np.asarray(raw, dtype=np.float64), background)
        table = detect_in(data, pix, wavelength, N, detect, threads)
        found = _new_particles(table, parts, pix, size)
        parts.add(np.arange(len(found)), found, f)
    rows = _fit_frame(raw, background, f, parts, pix, wavelength, N, size, neighbours, pool)
    if redetect and not pending and f % redetect == 0 and f > 0:
        if data is None:
            data = normalise(np.asarray(raw, dtype=np.float64), background)
        table = detect_in(_residual(data, parts, pix, wavelength, N, threads), pix, wavelength,
                          N, detect, threads)
        found = _new_particles(table, parts, pix, size)
        if len(found):
            first = int(parts.ids.max()) + 1 if parts.ids.size else 0
            parts.add(first + np.arange(len(found)), found, f)
            # The frame again with everyone, the newcomers among each other's neighbours.
            rows = _fit_frame(raw, background, f, parts, pix, wavelength, N, size, neighbours,
                              pool)
    out = []
    for p, m in enumerate(parts.lost):
        if p in rows:
            out.append(rows[p])
        elif m is not None:
            out.append(empty_row(f, parts.ids[p], STATUS_LOST, m))
    return out, True
