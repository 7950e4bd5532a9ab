"""Particles followed through a recording together (zerpina.track): each fitted on its frame minus its neighbours' models, new ones found by the detector in what the followed ones leave."""

import heapq
import json
import math
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .. import _core
from .._convert import MODELS
from ..fitting import estimate as _estimate
from ..fitting import fit_columns
from ..hologram import model as _model
from ..normalising import smoothed
from . import checks, parallel
from .regions import (BACKGROUND_LEVEL, COLUMNS, STATUS_BAD_FRAME, STATUS_LOST,
                      STATUS_REFUSED, Region,
                      default_size, depth_size, empty_row, fit_region, linear_start, rows_columns,
                      rows_frame, typed)
from .runs import (check_model, execute, geometry, inputs, region_size, run_region, sorted_columns,
                   with_model)
from .sources.base import FrameError, close_files, digest
from .sources.frames import (SelectedFrames, frame_selection, load_background, normalise,
                             open_frames, reads_stored, source_description)
from .store import ChunkStore, check_output, parts_folder, renumbered, write_atomic
from .stretches import (KIND_AFTER_LOST, KIND_FITTED, KIND_LOST, KIND_NO_PIXEL, KIND_UNREADABLE,
                        Stretches, stretch_frames)

__all__ = ["track", "follow", "read_starts", "follow_chunk", "FOLLOW_CHUNK"]

# Neighbours whose centres are closer than this many region sizes are subtracted. Rings from
# farther off reach a region too, but nearly orthogonal to its particle's own: with 1 % noise,
# subtracting neighbours out to 3 region sizes left the fits of lone particles as they were.
REACH = 1.5
# Passes of fits on the frame minus the others' models: two particles overlapping their central
# lobes take a few to settle. A particle is refitted while a neighbour's last fit moved it by
# MOVED of its own standard errors (in x, y or z) or more.
MAX_PASSES = 8
MOVED = 0.1
# Fits a pass hands to each thread of the pool at least; fewer are fitted on the calling thread.
SHARED_FITS = 8
# Frames per chunk written (and resumed from) while following: at least FOLLOW_CHUNK, and about
# FOLLOW_ROWS rows a chunk, since each chunk and its state are two files synced to disk (some
# milliseconds each), which for chunks of a hundred rows cost more than their fits.
FOLLOW_CHUNK = 10
FOLLOW_ROWS = 500


def follow_chunk(particles):
    """Frames per chunk for ``particles`` followed from the start (None: found by detection)."""
    if not particles:
        return FOLLOW_CHUNK
    return max(FOLLOW_CHUNK, -(-FOLLOW_ROWS // int(particles)))
# A detection this close (in region sizes) to a followed particle is that particle's leftover
# (with the opaque model only at its depth and radius, checks.same_particle).
SAME_PARTICLE = 0.25


def read_starts(starts, source, pix):
    """Starts by column names (or an array's columns x, y[, z, r[, amplitude, offset]]).

    Returns (ids (P,), values (P, 6): NaN for z, r where they are to be searched and for
    amplitude, offset where they are to be solved).
    """
    pd = sys.modules.get("pandas")  # a DataFrame is there only if pandas is imported
    if isinstance(starts, dict) or (pd is not None and isinstance(starts, pd.DataFrame)):
        from ..pixels import lengths_table

        df = lengths_table(starts, pix, source.shape, "starts")
        if "frame" in df.columns:
            # The first frame followed: 0, or the first of a selection (by its own number).
            first = int(getattr(source, "numbers", range(1))[0])
            frame = np.asarray(df["frame"], dtype=np.float64)
            df = df[frame == first]
            if len(df) == 0:
                raise ValueError(f"starts: no row of frame {first} (starts are positions in "
                                 f"the first frame followed)")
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
        arr = _start_rows(starts)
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


def _start_rows(starts):
    """Starts as a float array; rows of 2, 4 or 6 values side by side (x, y beside x, y, z, r)
    padded with NaN: what they lack is searched or solved."""
    try:
        return np.array(starts, dtype=np.float64)
    except (ValueError, TypeError):
        pass
    try:
        rows = [np.atleast_1d(np.asarray(row, dtype=np.float64)) for row in starts]
    except (ValueError, TypeError):
        raise ValueError("starts must be numbers: rows x, y[, z, r[, amplitude, offset]]") \
            from None
    for k, row in enumerate(rows):
        if row.ndim != 1 or len(row) not in (2, 4, 6):
            raise ValueError(f"starts: row {k} holds {row.size} values; each row is x, y[, z, "
                             f"r[, amplitude, offset]] (2, 4 or 6 values)")
    out = np.full((len(rows), max(len(r) for r in rows)), np.nan)
    for k, row in enumerate(rows):
        out[k, :len(row)] = row
    return out


def check_apart(ids, values, pix, model="interference"):
    """Refuses two starts on one particle: each would be fitted with the other subtracted. With
    the opaque model two starts of given depths that disagree (checks.same_particle) are two
    particles, one behind the other; starts without z are judged by x, y alone."""
    d = np.hypot(values[:, None, 0] - values[None, :, 0], values[:, None, 1] - values[None, :, 1])
    z = np.zeros_like(values)  # x, y judged above
    z[:, 2], z[:, 3] = values[:, 2], np.nan  # the depth alone: a start's r is often a guess
    same = checks.same_particle(z[:, None], np.nan, z[None, :], np.nan, 1.0, model, np.inf)
    d[~same] = np.inf
    d[np.arange(len(d)), np.arange(len(d))] = np.inf
    a, b = np.unravel_index(np.argmin(d), d.shape)
    if d[a, b] < 0.5 * pix:
        raise ValueError(f"starts of particles {ids[min(a, b)]} and {ids[max(a, b)]} lie "
                         f"{d[a, b] / pix:.2f} pixels apart: one particle (followed together, "
                         f"each is fitted with the others subtracted); give it once, or use "
                         f"neighbours=False")


def search_starts(values, source, background, pix, wavelength, N, size, z_range, r_range,
                  model="interference"):
    """z, r, amplitude and offset searched in frame 0 where ``values`` lacks z or r (over the
    default region where the size is to come from the depth)."""
    need = ~np.isfinite(values[:, 2:4]).all(axis=1)
    if not need.any():
        return values
    if z_range is None or r_range is None:
        raise ValueError("starts without z or r need z_range and r_range for the search")
    try:
        data = normalise(source.read(0), background, BACKGROUND_LEVEL[model])
    except (FrameError, IndexError) as err:
        raise ValueError(f"starts without z or r are searched in frame 0, which cannot be "
                         f"used: {err}") from None
    values = values.copy()
    if size is None:
        size = default_size(source.shape)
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
                          threads=1, model=model)
        values[p, 2:6] = found[2:6]
    return values


def detect_in(data, pix, wavelength, N, options, threads):
    """The detector's table for one frame (its import deferred: the detector is optional)."""
    from .detector import detect_one

    return detect_one(data, pix, wavelength, N, options, threads)


class _Particles:
    """The particles followed: ids, current values (frame coordinates), lost messages, and what
    judges their next fit: the uncertainties of their last good values, the frame those are
    of, and each one's recent step of x, y, z per frame."""

    def __init__(self, ids=(), values=np.empty((0, 6)), lost=(), first=(), sizes=(), errors=None,
                 good=None, step=None):
        self.ids = np.asarray(ids, dtype=np.int64)
        self.values = np.asarray(values, dtype=np.float64).reshape(-1, 6)
        self.lost = list(lost)  # None while followed, else the message of its loss
        self.first = np.asarray(first, dtype=np.int64)  # the frame it was first followed in
        # Each one's region (rows, cols), chosen when it was first followed.
        self.sizes = np.asarray(sizes, dtype=np.int64).reshape(-1, 2)
        count = len(self.ids)
        self.errors = np.full((count, 6), np.nan) if errors is None else \
            np.asarray(errors, dtype=np.float64).reshape(-1, 6)
        # The frame of the last good values (a start's: the frame before the first followed).
        self.good = self.first - 1 if good is None else np.asarray(good, dtype=np.int64)
        self.step = np.full((count, 3), np.nan) if step is None else \
            np.asarray(step, dtype=np.float64).reshape(-1, 3)
        # Those whose fit in the frame at hand failed or was refused: not subtracted from their
        # neighbours nor from the frame the detector sees, and taken back if it finds them.
        self.flagged = set()

    def add(self, ids, values, frame, sizes, errors=None):
        k = len(ids)
        self.ids = np.concatenate([self.ids, np.asarray(ids, dtype=np.int64)])
        self.values = np.concatenate([self.values, np.asarray(values).reshape(-1, 6)])
        self.lost += [None] * k
        self.first = np.concatenate([self.first, np.full(k, frame, dtype=np.int64)])
        self.sizes = np.concatenate([self.sizes, np.asarray(sizes, dtype=np.int64).reshape(-1, 2)])
        errors = np.full((k, 6), np.nan) if errors is None else np.asarray(errors).reshape(-1, 6)
        self.errors = np.concatenate([self.errors, errors])
        # A detection's values are this frame's: its first refit here says nothing of motion.
        good = frame if errors is not None and np.isfinite(errors).any() else frame - 1
        self.good = np.concatenate([self.good, np.full(k, good, dtype=np.int64)])
        self.step = np.concatenate([self.step, np.full((k, 3), np.nan)])

    def refusal(self, p, f, found, errors, pix, ranges):
        """Why particle p's fit in frame f (values found, their uncertainties) is refused."""
        return checks.refusal(found, errors, self.values[p], self.errors[p], self.step[p],
                              f - int(self.good[p]), pix, ranges)

    def take(self, p, f, found, errors):
        """A good fit of particle p in frame f: its values from now on."""
        self.step[p] = checks.next_step(self.step[p], found, self.values[p], f - int(self.good[p]))
        self.values[p] = found
        self.errors[p] = errors
        self.good[p] = f

    def size(self, p):
        return (int(self.sizes[p, 0]), int(self.sizes[p, 1]))

    def widest(self, active=None):
        """The largest side of the (active) particles' regions, 0 with none."""
        sides = self.sizes if active is None else self.sizes[active]
        return int(sides.max()) if sides.size else 0

    def state(self):
        return {"ids": self.ids.tolist(), "values": self.values.tolist(), "lost": self.lost,
                "first": self.first.tolist(), "sizes": self.sizes.tolist(),
                "errors": self.errors.tolist(), "good": self.good.tolist(),
                "step": self.step.tolist()}

    @classmethod
    def from_state(cls, s, sizes_of):
        values = np.array(s["values"], dtype=np.float64).reshape(-1, 6)
        sizes = s.get("sizes")  # a state written before regions came from the depth
        return cls(s["ids"], values, s["lost"], s["first"],
                   sizes_of(values) if sizes is None else sizes, s.get("errors"), s.get("good"),
                   s.get("step"))


def _others(near, values, region, pix, wavelength, N, memo, model="interference"):
    """The sum of p's neighbours' models (amplitude times pattern, no offset; for the opaque
    model c (I - 1), its offset times its image less the background) on p's region.

    A neighbour's model is kept in ``memo`` with the values it was drawn for and drawn again
    only when they change; the sum runs in the order of ``near`` either way, so the bits do not
    depend on what was kept.
    """
    shape = region.shape
    total = np.zeros(shape)
    models = memo.setdefault("models", {})
    opaque = model == "opaque"
    for q in near:
        key = tuple(values[q, :6] if opaque else values[q, :5])
        if not np.isfinite(key).all():
            continue
        kept = models.get(q)
        if kept is None or kept[0] != key:
            x, y, z, r, a = key[:5]
            xr, yr = region.to_region(x, y, pix)
            if opaque:
                image = _model(xr, yr, z, r, pix, wavelength, shape, N, threads=1, model=model)
                kept = models[q] = (key, key[5] * (image - 1.0))
            else:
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


def _fit_frame(raw, background, f, parts, pix, wavelength, N, neighbours, pool, only=None,
               model="interference", ranges=None):
    """This frame's fits of every followed particle (of ``only``, where given): {particle
    index: result row}.

    Each pass fits every particle that needs it on the region minus its neighbours' current
    models (all fitted from the last pass's values, so that the order of particles does not
    matter); a particle without neighbours is fitted once. A fit that failed, left ``ranges``
    ((z_range, r_range) or None) or jumped (:func:`checks.refusal`) is flagged, keeps the
    particle's last good values for the next frame and is not subtracted from its neighbours,
    which are fitted again without it. ``only`` must hold every neighbour of its particles: the
    fits of the others are then what this frame gives them, and are left to the caller.
    """
    shape = raw.shape
    values = parts.values
    rows = {}
    regions = {}
    for p in range(len(values)):
        if parts.lost[p] is not None:
            continue
        region = Region.around(values[p, 0], values[p, 1], pix, shape, parts.size(p))
        if region is None:
            parts.lost[p] = (f"lost in frame {f}: its region around x={values[p, 0]!r}, "
                             f"y={values[p, 1]!r} leaves the frame")
            continue
        regions[p] = region
    active = np.array([parts.lost[p] is None for p in range(len(values))], dtype=bool)
    reach = REACH * parts.widest(active) * pix
    near = _neighbours(values, active, reach) if neighbours else [[] for _ in values]
    current = values.copy()
    fitted = sorted(regions) if only is None else sorted(p for p in regions if p in only)
    memo = {p: {} for p in regions}  # each particle's neighbours' models on its region

    def passes(todo):
        for _ in range(MAX_PASSES):
            if not todo:
                break
            done = _fit_pass(todo, raw, background, f, parts.ids, regions, near, current, pix,
                             wavelength, N, memo, pool, model)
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
            # Refit those whose neighbours moved enough to matter; their own data is what
            # changed.
            todo = [p for p in fitted if p not in refused and rows[p]["status"] != STATUS_BAD_FRAME
                    and any(q in changed for q in near[p])]

    refused = {}  # particle: the message of a fit refused (None: the fit's own failure)
    passes(fitted)
    # A fit that failed, left the ranges or jumped is not subtracted from its neighbours, which
    # are fitted again without it; their new fits are judged in turn.
    while True:
        newly = {}
        for p in fitted:
            if p in refused:
                continue
            row = rows[p]
            found = _row_values(row)
            if row["status"] < 0 or found is None:
                newly[p] = None
                continue
            why = parts.refusal(p, f, found, _row_errors(row), pix, ranges)
            if why is not None:
                newly[p] = why
        if not newly:
            break
        refused.update(newly)
        for p in newly:
            current[p] = np.nan
        passes([p for p in fitted if p not in refused and rows[p]["status"] != STATUS_BAD_FRAME
                and any(q in newly for q in near[p])])
    # A refused fit keeps the particle's last good values for the next frame.
    for p in fitted:
        if p in refused:
            parts.flagged.add(p)
            if refused[p] is not None:
                rows[p].update(status=STATUS_REFUSED, success=False, message=refused[p])
        else:
            parts.flagged.discard(p)
            parts.take(p, f, current[p], _row_errors(rows[p]))
    return rows


def _row_values(row):
    """A result row's six values, or None where any is not finite."""
    found = np.array([row[n] for n in ("x", "y", "z", "r", "amplitude", "offset")],
                     dtype=np.float64)
    return found if np.isfinite(found).all() else None


def _row_errors(row):
    return np.array([row[n + "_err"] for n in ("x", "y", "z", "r", "amplitude", "offset")],
                    dtype=np.float64)


def _region_data(raw, background, region, model="interference"):
    """The region as fitted: its stored pixels as float64, over the background's where given."""
    cut = np.array(region.cut(raw), dtype=np.float64)
    if background is None:
        return cut
    with np.errstate(divide="ignore", invalid="ignore"):
        return cut / region.cut(background) - BACKGROUND_LEVEL[model]


def _fit_pass(todo, raw, background, f, ids, regions, near, values, pix, wavelength, N, memo,
              pool, model="interference"):
    """The particles of ``todo`` each fitted on its region minus its neighbours' models, the
    regions of one size spread over the pool's threads: [(row, values found or None)]."""
    out = {}
    batch = {}  # region shape: [(p, data, start in region coordinates)]
    for p in todo:
        region = regions[p]
        cut = _region_data(raw, background, region, model)
        if not np.isfinite(cut).any():  # other non-finite pixels are missing data to the fit
            out[p] = (empty_row(f, ids[p], STATUS_BAD_FRAME,
                                f"frame {f}: no pixel of the region is finite"), None)
            continue
        if near[p]:
            cut -= _others(near[p], values, region, pix, wavelength, N, memo[p], model)
        start = values[p].copy()
        xr, yr = region.to_region(start[0], start[1], pix)
        if not np.isfinite(start[4:6]).all():  # amplitude and offset solved at the first fit
            start[4:6] = linear_start(cut, xr, yr, start[2], start[3], pix, wavelength, N,
                                      model)[4:6]
        batch.setdefault(cut.shape, []).append((p, cut, [xr, yr, *start[2:6]]))
    for items in batch.values():
        stack = np.stack([c for _, c, _ in items])
        starts = np.array([s for _, _, s in items])
        # A share of the regions for each of the pool's threads, one fit call each: they wait
        # for work asleep, where a team of OpenMP threads spins on cores others may need. Handing
        # a share over and back costs about a fit: a few regions are fitted here.
        runner = pool if len(items) >= SHARED_FITS * pool.threads else _INLINE
        shares = np.array_split(np.arange(len(items)), min(len(items), runner.threads))
        kind = MODELS[model]
        fitted = runner.map(lambda k: (k, fit_columns(stack[k], starts[k], pix, wavelength, N,
                                                      threads=1, kind=kind)), shares)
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


def _residual(data, parts, pix, wavelength, N, threads, model="interference"):
    """The frame minus the followed particles' models (their offsets kept: the detector's level),
    those flagged in this frame left in: the detector may find them again."""
    from ..detection import model_many

    used = 6 if model == "opaque" else 5  # the opaque pattern scales with the offset
    keep = [p for p in range(len(parts.ids)) if parts.lost[p] is None
            and p not in parts.flagged and np.isfinite(parts.values[p, :used]).all()]
    if not keep:
        return data
    return data - model_many(parts.values[keep], pix, wavelength, data.shape, N,
                             threads=threads, offset=0.0, model=model)


def _new_particles(table, parts, pix, size, sizes_of, data=None, detect=None,
                   model="interference"):
    """Detections that a particle can give and that are no followed particle: (values (K, 6),
    their uncertainties (K, 6), {flagged particle: (values, uncertainties) of the detection
    that finds it again}), in the detector's order.

    With the detector's options ``detect`` a detection must pass its rules once more (z and r in
    the ranges to 3 uncertainties, r_err < r; amplitude and offset a particle's against the
    level of ``data``, the frame it saw), whatever detector gave the table. ``size`` the run's
    region, or None: each detection's from its depth (``sizes_of``)."""
    none = (np.empty((0, 6)), np.empty((0, 6)), {})
    if table is None or len(table) == 0:
        return none
    ok = np.asarray(table["success"], dtype=bool) if "success" in table.columns else \
        np.ones(len(table), bool)
    names = ("x", "y", "z", "r", "amplitude", "offset")
    vals = np.stack([np.asarray(table[c], dtype=np.float64) for c in names], axis=1)
    errs = np.stack([np.asarray(table[c + "_err"], dtype=np.float64) if c + "_err" in
                     table.columns else np.full(len(table), np.nan) for c in names], axis=1)
    ok &= np.isfinite(vals).all(axis=1)
    if detect is not None:
        ok &= checks.in_ranges(vals, errs, detect["z_range"], detect["r_range"])
        if data is not None:
            ok &= checks.physical(vals, checks.frame_level(data))
    refound = {}
    active = np.flatnonzero([m is None for m in parts.lost])
    if active.size:
        held = parts.values[active, :2]
        side = max(size) if size is not None else sizes_of(vals).max(axis=1)[:, None]
        d = np.hypot(vals[:, None, 0] - held[None, :, 0], vals[:, None, 1] - held[None, :, 1])
        # With the opaque model one at another depth behind a followed particle is a new one.
        near = checks.same_particle(vals[:, None], errs[:, None], parts.values[active][None],
                                    parts.errors[active][None], pix, model,
                                    SAME_PARTICLE * side)
        for k in np.flatnonzero(ok & near.any(axis=1)):
            ok[k] = False
            # Near flagged particles alone: the nearest one found again.
            hit = active[near[k]]
            if all(q in parts.flagged for q in hit):
                q = int(active[np.argmin(np.where(near[k], d[k], np.inf))])
                refound.setdefault(q, (vals[k], errs[k]))
    return vals[ok], errs[ok], refound


# A candidate inside a followed particle's region is kept only where it explains the residual
# there better than that particle refitted alone, by RING_SIGNIFICANCE times the detector's
# threshold squared (in units of the noise variance): the leftovers of a followed particle's
# rings are taken up by its own refit.
RING_SIGNIFICANCE = 2.0


def _not_rings(found, parts, resid, pix, wavelength, N, threshold, model="interference"):
    """(K,) whether each candidate (values found) is more than a followed particle's rings."""
    keep = np.ones(len(found), dtype=bool)
    active = [p for p in range(len(parts.ids)) if parts.lost[p] is None
              and p not in parts.flagged and np.isfinite(parts.values[p]).all()]
    if not active or not len(found):
        return keep
    shape = resid.shape
    pos = parts.values[active, :2]
    half = parts.sizes[active] * (0.5 * pix)
    for k, cand in enumerate(found):
        inside = (np.abs(pos[:, 0] - cand[0]) < half[:, 0]) & \
            (np.abs(pos[:, 1] - cand[1]) < half[:, 1])
        if not inside.any():
            continue
        d = np.where(inside, np.hypot(pos[:, 0] - cand[0], pos[:, 1] - cand[1]), np.inf)
        p = active[int(np.argmin(d))]
        region = Region.around(parts.values[p, 0], parts.values[p, 1], pix, shape, parts.size(p))
        if region is None:
            continue
        own = _others([0], parts.values[p][np.newaxis], region, pix, wavelength, N, {}, model)
        other = _others([0], cand[np.newaxis], region, pix, wavelength, N, {}, model)
        alone = np.asarray(region.cut(resid), dtype=np.float64) + own
        fits = [fit_region(cut, region, parts.values[p], pix, wavelength, N, 0, 0, model)
                for cut in (alone, alone - other)]
        if any(r["status"] < 0 or not np.isfinite(r["variance"]) for r in fits):
            continue
        n = int(np.isfinite(alone).sum())
        va, vb = fits[0]["variance"], fits[1]["variance"]
        if not vb > 0:
            continue
        keep[k] = (va - vb) * (n - 6) / vb >= (RING_SIGNIFICANCE * threshold) ** 2
    return keep


def follow(source, ids, values, pix, wavelength, N, size, *, background, run, detect=None,
           redetect=None, neighbours=True, threads=None, output=None, resume=False,
           progress=False, chunk=FOLLOW_CHUNK, columns=False, model="interference"):
    """Follows the particles frame by frame (see :func:`zerpina.track`); the rows, sorted (a
    DataFrame, or with ``columns`` a mapping of typed columns).

    ``size`` None gives each particle a region from its depth when it is first followed (its
    start's, or the detector's), kept from then on.

    ``values`` None (with ``detect`` options) starts from the detections of the first frame;
    ``redetect`` K adds the particles found every K frames in the frame minus the followed ones.
    ``chunk`` frames are written (and resumed from) at a time.

    A particle with no neighbour follows its own chain of fits ahead on a thread of the pool,
    a stretch of frames per call; the chains are accepted frame by frame while no two come
    within reach of each other, and the particles of a frame where some do are fitted together
    there. Every row is what fitting all particles together at every frame gives, whatever the
    threads.
    """
    threads = parallel.local_threads(threads)
    n = len(source)
    chunks = -(-n // chunk)

    def sizes_of(found):
        if size is not None:
            return np.tile(np.asarray(size, dtype=np.int64), (len(found), 1))
        return np.array([depth_size(z, pix, wavelength, N, source.shape)
                         for z in np.asarray(found).reshape(-1, 6)[:, 2]],
                        dtype=np.int64).reshape(-1, 2)

    store = None
    frames = Stretches(source, n, stretch_frames(source), ahead=threads > 1)
    chains = writer = None
    pool = _INLINE
    bar = None
    try:
        store = ChunkStore(output, run, resume) if output is not None else None
        parts = _Particles()
        begin = 0
        pending = values is None  # the first readable frame is detected
        if values is not None:
            parts.add(ids, values, 0, sizes_of(values))
        if store is not None:
            # Chunks are written in order, each after its state: go on from the last whole one.
            k = 0
            while k in store.done and os.path.exists(_state_path(output, k)):
                k += 1
            if k:
                with open(_state_path(output, k - 1)) as fh:
                    state = json.load(fh)
                parts = _Particles.from_state(state["particles"], sizes_of)
                pending = state["pending"]
                begin = k * chunk
        bar = parallel.progress_bar(chunks, progress, "chunk", n)
        if bar is not None:
            bar.update(begin // chunk)

        def forced(f):
            # Frames the detector runs on see every particle fitted together.
            return pending or bool(redetect and f % redetect == 0 and f > 0)

        def limit(f):
            # Chains stop before the next frame the detector runs on.
            if not redetect:
                return n
            return min(n, (f // redetect + 1) * redetect)

        chains = _Chains(frames, background, parts, pix, wavelength, N, threads, limit, model)
        chains.advance(begin)
        writer = _Writer(store, output)
        # The fits of a frame's particles near each other, spread over threads of their own:
        # where most particles are near others, the chains' threads have little to do.
        if threads > 1:
            pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="zerpina-joint")
            pool.threads = threads
        follower = _Front(parts, frames, chains, background, pix, wavelength, N, neighbours,
                          pool, model, _ranges(detect))
        kept = []
        pieces = []
        f = begin
        while f < n:
            if forced(f):
                chains.stop_all()
                raw = frames.frame(f)
                got, readable = _one_frame(raw, f, parts, background, pix, wavelength, N, size,
                                           detect, redetect, neighbours, threads, pool,
                                           pending, sizes_of, model)
                pieces.append(rows_columns(got))
                pending = pending and not readable
                f += 1
            else:
                piece, f = follower.advance(f, min(limit(f), (f // chunk + 1) * chunk))
                pieces.append(piece)
            chains.advance(f)
            frames.drop_before(f)
            if f % chunk == 0 or f == n:
                done = (f - 1) // chunk
                cols = {c: np.concatenate([pc[c] for pc in pieces]) for c in COLUMNS}
                pieces = []
                if store is not None:
                    writer.add(done, {"particles": parts.state(), "pending": pending}, cols)
                else:
                    kept.append(cols)
                if bar is not None:
                    bar.update(1)
        if store is not None:
            writer.close()
            if columns:
                return store.finish_columns(list(range(chunks)))
            return store.finish(list(range(chunks)))
    finally:
        if writer is not None:
            writer.close(raise_error=False)  # what was handed over is written, even now
        if chains is not None:
            chains.close()
        if pool is not _INLINE:
            pool.shutdown(wait=True)
        frames.close()
        if bar is not None:
            bar.close()
        if store is not None:
            store.close()
        close_files()
    if columns:
        return sorted_columns(kept)
    import pandas as pd

    df = typed(pd.DataFrame({c: np.concatenate([k[c] for k in kept]) for c in COLUMNS})) \
        if kept else rows_frame([])
    return typed(df.sort_values(["frame", "particle"], kind="stable", ignore_index=True))


class _Writer:
    """Chunks written on threads of their own, each after its state, while the follow goes on:
    each file is synced to disk, a wait that overlaps the others'. A chunk written implies its
    state written, which is all a resumed run needs; a failure is raised at the next chunk."""

    THREADS = 4

    def __init__(self, store, output):
        self.store, self.output = store, output
        self.pool = None if store is None else ThreadPoolExecutor(
            max_workers=self.THREADS, thread_name_prefix="zerpina-writer")
        self.pending = []

    def _write(self, chunk, state, cols):
        write_atomic(_state_path(self.output, chunk), lambda path: _dump(state, path))
        self.store.add(chunk, cols)

    def add(self, chunk, state, cols):
        self._check(done_only=True)
        # Few chunks in flight: memory stays small and a failure shows soon.
        while len(self.pending) >= 2 * self.THREADS:
            self.pending.pop(0).result()
        self.pending.append(self.pool.submit(self._write, chunk, state, cols))

    def _check(self, done_only=False):
        keep = []
        for fut in self.pending:
            if done_only and not fut.done():
                keep.append(fut)
            else:
                fut.result()
        self.pending = keep

    def close(self, raise_error=True):
        if self.pool is None:
            return
        try:
            if raise_error:
                self._check()
        finally:
            self.pool.shutdown(wait=True)
            self.pool = None


class _Inline:
    """A pool of one: the calling thread (fits of a frame's neighbours, as any pool gives them)."""

    threads = 1

    @staticmethod
    def map(func, items):
        return [func(item) for item in items]


_INLINE = _Inline()

# Stretches a particle's chain may run ahead of the frames accepted: enough to keep the threads
# busy while the accepting thread is behind, few enough that frames held stay few.
AHEAD = 2
# Frames of a chain's first call, doubled at each call after it up to a stretch: the frames
# accepted wait for a chain just started (after the joint fits of a frame, say) for a few fits,
# not a stretch of them, and a pair that comes near again soon wastes few.
FIRST_SPAN = 2
# Conservative margin on the reach when chains are checked: a pair this close or closer goes
# to the joint fits, which decide with the exact reach themselves.
_REACH_MARGIN = 1.0 + 1e-9


class _Chains:
    """Chains of fits of particles without neighbours, run ahead on threads of their own.

    A chain starts at a frame from values known there and runs stretch by stretch (one
    :func:`_core.follow_chain` call each, the GIL released) while its particle stays followed,
    at most :data:`AHEAD` stretches beyond the frames accepted. Tasks of the earliest frames go
    first; a particle's chain is dropped (a new generation) when the frames accepted find it
    near another. With one thread the accepting thread runs the tasks itself.
    """

    def __init__(self, frames, background, parts, pix, wavelength, N, threads, limit,
                 model="interference"):
        self.frames, self.background, self.parts = frames, background, parts
        self.pix, self.wavelength, self.N = pix, wavelength, N
        self.kind = MODELS[model]
        self.sizes = {}  # particle: its region, as its chain started
        self.limit = limit
        self.cv = threading.Condition()
        self.queue = []  # (first frame, seq, particle, generation, start values, frames at most)
        self.parked = []  # tasks beyond the window
        self.seq = 0
        self.generation = {}
        self.segments = {}  # particle: {first frame: (end, result) or an exception}
        self.window = AHEAD * frames.length
        self.accepted = 0  # frames before this are accepted
        self.closing = False
        self.workers = [] if threads <= 1 else [
            threading.Thread(target=self._work, daemon=True, name=f"zerpina-chain-{k}")
            for k in range(threads)]
        for w in self.workers:
            w.start()

    # -- the accepting thread's side --

    def start(self, p, f, values):
        """A chain of particle p from frame f and its values there (needed now: never parked)."""
        with self.cv:
            g = self.generation[p] = self.generation.get(p, 0) + 1
            self.sizes[p] = self.parts.size(p)
            self.segments[p] = {}
            self.seq += 1
            heapq.heappush(self.queue, (f, self.seq, p, g, np.array(values, dtype=np.float64),
                                        FIRST_SPAN))
            self.cv.notify()

    def stop(self, p):
        with self.cv:
            if p in self.segments:
                self.generation[p] = self.generation.get(p, 0) + 1
                del self.segments[p]

    def stop_all(self):
        for p in list(self.segments):
            self.stop(p)

    def running(self, p):
        return p in self.segments

    def segment(self, p, a):
        """The segment of p's chain that begins at frame a: (end, result); waits for it."""
        with self.cv:
            while True:
                got = self.segments[p].get(a)
                if got is not None:
                    del self.segments[p][a]
                    break
                if not self.workers:
                    task = heapq.heappop(self.queue)
                    self.cv.release()
                    try:
                        self._run(*task)
                    finally:
                        self.cv.acquire()
                else:
                    self.cv.wait()
        if isinstance(got, BaseException):
            raise got
        return got

    def advance(self, f):
        """Frames before f are accepted: tasks parked beyond the old window are let go."""
        with self.cv:
            self.accepted = f
            if not self.parked:
                return
            parked, self.parked = self.parked, []
            for task in parked:
                self._push(*task[:1], *task[2:])
            self.cv.notify_all()

    def close(self):
        with self.cv:
            self.closing = True
            self.queue.clear()
            self.parked.clear()
            self.cv.notify_all()
        for w in self.workers:
            w.join()

    # -- the pool's side --

    def _push(self, f, p, g, values, span):
        # With the lock held.
        self.seq += 1
        task = (f, self.seq, p, g, values, span)
        if f >= self.accepted + self.window:
            self.parked.append(task)
        else:
            heapq.heappush(self.queue, task)
            self.cv.notify()

    def _work(self):
        try:
            while True:
                with self.cv:
                    while not self.queue and not self.closing:
                        self.cv.wait()
                    if self.closing:
                        return
                    task = heapq.heappop(self.queue)
                self._run(*task)
        finally:
            close_files()  # the files this thread read

    def _run(self, a, _seq, p, g, values, span):
        with self.cv:
            if self.generation.get(p) != g or self.closing:
                return
        try:
            k = a // self.frames.length
            lo, hi = self.frames.bounds(k)
            b = min(hi, self.limit(a), a + span)
            stretch = self.frames.get(k)
            b = min(b, stretch.end)
            if a >= b:
                raise stretch.error
            with self.cv:
                rows, cols = self.sizes[p]
            res = _core.follow_chain(stretch.chain[a - lo:b - lo], self.background, values,
                                     stretch.ok[a - lo:b - lo], rows, cols, self.pix,
                                     self.wavelength, self.N, False, self.kind)
            got = (b, res)
        except BaseException as err:  # handed to the accepting thread, raised there
            got, b, res = err, None, None
        with self.cv:
            if self.generation.get(p) != g:
                return
            self.segments[p][a] = got
            if res is not None and b < self.limit(a) and res["kind"][-1] < KIND_LOST:
                self._push(b, p, g, res["values"][-1], 2 * span)
            self.cv.notify_all()


class _Front:
    """The frames accepted: chains of particles without neighbours taken as they come, the
    particles of a frame where some are near each other fitted there together."""

    def __init__(self, parts, frames, chains, background, pix, wavelength, N, neighbours, pool,
                 model="interference", ranges=None):
        self.parts, self.frames, self.chains, self.pool = parts, frames, chains, pool
        self.background, self.pix, self.wavelength, self.N = background, pix, wavelength, N
        self.neighbours, self.model, self.ranges = neighbours, model, ranges
        self.reach = 0.0  # set from the particles' regions at each advance
        self.held = {}  # particle: (first frame, end, result) of the segment being accepted
        self.messages = {}  # status: message

    def _message(self, status):
        m = self.messages.get(status)
        if m is None:
            m = self.messages[status] = _core.status_message(int(status))
        return m

    def _close(self, pos, active):
        """(T,) whether two active particles lie within reach at each frame; pos (T, P, 2)."""
        with np.errstate(invalid="ignore"):
            d = np.hypot(pos[:, :, None, 0] - pos[:, None, :, 0],
                         pos[:, :, None, 1] - pos[:, None, :, 1])
        close = (d < self.reach) & active[:, :, None] & active[:, None, :]
        idx = np.arange(pos.shape[1])
        close[:, idx, idx] = False
        return close

    def _covering(self, p, f):
        """p's chain result covering frame f: (first frame, end, result)."""
        held = self.held.get(p)
        if held is not None and held[0] <= f < held[1]:
            return held
        a = f if held is None else held[1]
        b, res = self.chains.segment(p, a)
        held = self.held[p] = (a, b, res)
        return held

    def advance(self, f, stop):
        """Accepts frames from f on, as far as the chains at hand allow (at least frame f, at
        most to ``stop``): (their rows as columns, the next frame)."""
        parts = self.parts
        count = len(parts.ids)
        if all(m is not None for m in parts.lost):  # none followed: no frame needs reading
            return self._accept(f, stop, {}), stop
        raw = self.frames.frame(f)
        if isinstance(raw, FrameError):
            # No fit here: each chain passes the frame by as the particles do.
            for p in range(count):
                if parts.lost[p] is None and self.chains.running(p):
                    self._covering(p, f)
            return rows_columns(_unreadable_rows(raw, f, parts)), f + 1
        live = [p for p in range(count) if parts.lost[p] is None]
        shape = raw.shape
        active = np.zeros(count, dtype=bool)
        for p in live:
            active[p] = Region.around(parts.values[p, 0], parts.values[p, 1], self.pix, shape,
                                      parts.size(p)) is not None
        self.reach = REACH * parts.widest(np.array([m is None for m in parts.lost], dtype=bool)) \
            * self.pix * _REACH_MARGIN
        engaged = set()
        if self.neighbours and active.sum() > 1:
            close = self._close(parts.values[np.newaxis, :, :2], active[np.newaxis])[0]
            engaged = set(np.flatnonzero(close.any(axis=1)).tolist())
        # A start without amplitude and offset has them solved by the joint fits' first fit.
        engaged |= {p for p in live if active[p] and not np.isfinite(parts.values[p]).all()}
        for p in engaged:
            self.chains.stop(p)
            self.held.pop(p, None)
        alone = [p for p in live if p not in engaged]
        for p in alone:
            if not self.chains.running(p):
                self.held.pop(p, None)
                self.chains.start(p, f, parts.values[p])
        held = {p: self._covering(p, f) for p in alone}
        if engaged:
            return self._joint(raw, f, sorted(engaged), held), f + 1
        end = min([h[1] for h in held.values()] + [stop])
        if end > f + 1 and self.neighbours and len(alone) > 1:
            # The chains' values at the start of each later frame: where two came near, the
            # frames accepted end.
            t = np.arange(f + 1, end)
            pos = np.full((len(t), count, 2), np.nan)
            act = np.zeros((len(t), count), dtype=bool)
            for p, (a, _, res) in held.items():
                pos[:, p] = res["values"][t - a, :2]
                kind = res["kind"][t - a]
                act[:, p] = kind < KIND_LOST
                if (kind == KIND_UNREADABLE).any():
                    act[kind == KIND_UNREADABLE] = False  # no fit there, as no neighbour
            near = self._close(pos, act).any(axis=(1, 2))
            if near.any():
                end = int(t[np.argmax(near)])
        # A chain's refused fit ends the frames accepted there: the chain after it went on from
        # the refused values, and starts again from the last good ones.
        for p in alone:
            refused = self._judge(p, held[p], f, end, commit=False)
            if refused is not None:
                end = refused[0] + 1
        return self._accept(f, end, held), end

    def _judge(self, p, held, f, end, commit):
        """The first of frames [f, end) whose chain fit of p is refused, (frame, message), or
        None; judged from p's state at f fit by fit, as :func:`_fit_frame` judges. With
        ``commit`` the good fits before it become p's state."""
        a, _, res = held
        parts = self.parts
        if commit:
            st = parts
            q = p
        else:  # a copy of p's state alone
            st = _Particles([parts.ids[p]], parts.values[p].copy(), [None], [parts.first[p]],
                            [parts.sizes[p]], parts.errors[p].copy(), [parts.good[p]],
                            parts.step[p].copy())
            q = 0
        kind, status = res["kind"], res["status"]
        for t in range(f, end):
            k = t - a
            found = res["params"][k]
            if kind[k] != KIND_FITTED or status[k] < 0 or not np.isfinite(found).all():
                continue
            why = st.refusal(q, t, found, res["errors"][k], self.pix, self.ranges)
            if why is not None:
                return t, why
            st.take(q, t, found, res["errors"][k])
        return None

    def _accept(self, f, end, held):
        """Frames [f, end) from the chains: every particle's rows, frame by frame."""
        parts = self.parts
        count = len(parts.ids)
        frames = np.arange(f, end)
        span = len(frames)
        nan6 = np.full((span, 6), np.nan)
        zeros = np.zeros(span, dtype=np.int32)
        lost_kind = np.full(span, KIND_AFTER_LOST, dtype=np.int8)
        params, errors, variance, iterations, evaluations, status, kind = ([] for _ in range(7))
        for p in range(count):
            if p in held:
                a, _, res = held[p]
                s = slice(f - a, end - a)
                params.append(res["params"][s])
                errors.append(res["errors"][s])
                variance.append(res["variance"][s])
                iterations.append(res["iterations"][s])
                evaluations.append(res["evaluations"][s])
                status.append(res["status"][s])
                kind.append(res["kind"][s])
            else:  # lost before f
                for col, v in ((params, nan6), (errors, nan6), (variance, nan6[:, 0]),
                               (iterations, zeros), (evaluations, zeros), (status, zeros),
                               (kind, lost_kind)):
                    col.append(v)
        # (frames, particles) blocks, read frame by frame.
        params, errors = np.stack(params, axis=1), np.stack(errors, axis=1)
        status = np.stack(status, axis=1).astype(np.int64)
        kind = np.stack(kind, axis=1)
        cols = {"frame": np.repeat(frames.astype(np.int64), count),
                "particle": np.tile(parts.ids.astype(np.int64), span)}
        for i, name in enumerate(("x", "y", "z", "r", "amplitude", "offset")):
            cols[name] = params[:, :, i].reshape(-1)
            cols[name + "_err"] = errors[:, :, i].reshape(-1)
        cols["variance"] = np.stack(variance, axis=1).reshape(-1)
        cols["iterations"] = np.stack(iterations, axis=1).reshape(-1).astype(np.int64)
        cols["evaluations"] = np.stack(evaluations, axis=1).reshape(-1).astype(np.int64)
        fitted = kind == KIND_FITTED
        status[(kind == KIND_NO_PIXEL) | (kind == KIND_UNREADABLE)] = STATUS_BAD_FRAME
        status[kind >= KIND_LOST] = STATUS_LOST
        # One message object per kind of status of the fits, spread by index.
        kinds, which = np.unique(status, return_inverse=True)
        message = np.array([self._message(v) for v in kinds.tolist()], dtype=object)[which]
        message = message.reshape(status.shape)
        for t, p in zip(*np.nonzero(~fitted)):
            kd, fr = kind[t, p], int(frames[t])
            if kd == KIND_NO_PIXEL:
                message[t, p] = f"frame {fr}: no pixel of the region is finite"
            elif kd == KIND_UNREADABLE:
                message[t, p] = str(self.frames.frame(fr))
            else:
                if kd == KIND_LOST:
                    a, _, res = held[p]
                    v = res["values"][fr - a]
                    parts.lost[p] = (f"lost in frame {fr}: its region around x={v[0]!r}, "
                                     f"y={v[1]!r} leaves the frame")
                message[t, p] = parts.lost[p]
        cols["status"] = status.reshape(-1)
        cols["success"] = cols["status"] > 0
        cols["message"] = message.reshape(-1)
        for p, h in held.items():
            refused = self._judge(p, h, f, end, commit=True)
            if refused is None:
                parts.values[p] = h[2]["values"][end - h[0]]
                parts.flagged.discard(p)
                continue
            # Refused: flagged, its last good values kept, its chain started again from them.
            i = (refused[0] - f) * count + p
            cols["status"][i] = STATUS_REFUSED
            cols["success"][i] = False
            cols["message"][i] = refused[1]
            parts.flagged.add(p)
            self.chains.stop(p)
            self.held.pop(p, None)
        return {c: cols[c] for c in COLUMNS}

    def _joint(self, raw, f, engaged, held):
        """Frame f: the engaged particles fitted together, the others' rows from their chains."""
        parts = self.parts
        rows = _fit_frame(raw, self.background, f, parts, self.pix, self.wavelength, self.N,
                          self.neighbours, self.pool, only=set(engaged), model=self.model)
        # The others' rows from their chains (lost ones as lost), then the fitted ones put in.
        cols = self._accept(f, f + 1, held)
        for p, row in rows.items():
            for c in COLUMNS:
                cols[c][p] = row[c]
        return cols


def _unreadable_rows(err, f, parts):
    return [empty_row(f, parts.ids[p], STATUS_BAD_FRAME if m is None else STATUS_LOST,
                      str(err) if m is None else m) for p, m in enumerate(parts.lost)]


def _state_path(output, chunk):
    return os.path.join(parts_folder(output), f"state-{int(chunk):08d}.json")


def _dump(obj, path):
    with open(path, "w") as fh:
        json.dump(obj, fh)



def _one_frame(raw, f, parts, background, pix, wavelength, N, size, detect, redetect,
               neighbours, threads, pool, pending, sizes_of, model="interference"):
    """(Rows of frame f for every particle followed, whether the frame could be read).

    ``raw`` is the frame as stored, or its FrameError. With ``pending`` the particles are first
    detected in this frame.
    """
    if isinstance(raw, FrameError):
        return _unreadable_rows(raw, f, parts), False
    data = None  # the whole frame as float64, for the detector alone
    level = BACKGROUND_LEVEL[model]
    ranges = _ranges(detect)
    if pending:
        data = normalise(np.asarray(raw, dtype=np.float64), background, level)
        table = detect_in(data, pix, wavelength, N, detect, threads)
        found, errors, _ = _new_particles(table, parts, pix, size, sizes_of, data, detect, model)
        parts.add(np.arange(len(found)), found, f, sizes_of(found), errors)
    rows = _fit_frame(raw, background, f, parts, pix, wavelength, N, neighbours, pool,
                      model=model, ranges=ranges)
    if redetect and not pending and f % redetect == 0 and f > 0:
        if data is None:
            data = normalise(np.asarray(raw, dtype=np.float64), background, level)
        resid = _residual(data, parts, pix, wavelength, N, threads, model)
        table = detect_in(resid, pix, wavelength, N, detect, threads)
        found, errors, refound = _new_particles(table, parts, pix, size, sizes_of, resid,
                                                detect, model)
        if len(found):
            keep = _not_rings(found, parts, resid, pix, wavelength, N,
                              detect.get("threshold", 5.0), model)
            found, errors = found[keep], errors[keep]
        for p, (v, e) in refound.items():  # flagged ones found again: from the detection on
            parts.values[p], parts.errors[p], parts.good[p] = v, e, f
        if len(found) or refound:
            first = int(parts.ids.max()) + 1 if parts.ids.size else 0
            parts.add(first + np.arange(len(found)), found, f, sizes_of(found), errors)
            # The frame again with everyone, the newcomers among each other's neighbours.
            rows = _fit_frame(raw, background, f, parts, pix, wavelength, N, neighbours, pool,
                              model=model, ranges=ranges)
    out = []
    for p, m in enumerate(parts.lost):
        if p in rows:
            out.append(rows[p])
        elif m is not None:
            out.append(empty_row(f, parts.ids[p], STATUS_LOST, m))
    return out, True


def _ranges(detect):
    """(z_range, r_range) of the detector's options, or None: what a followed fit keeps to."""
    if not detect or "z_range" not in detect or "r_range" not in detect:
        return None
    return tuple(detect["z_range"]), tuple(detect["r_range"])


def _cut_data(frame, background, region, model="interference"):
    data = np.asarray(region.cut(frame), dtype=np.float64)
    return normalise(data, None if background is None else region.cut(background),
                     BACKGROUND_LEVEL[model])


def _track_task(source, background, particle, start, pix, wavelength, N, size, ahead=False,
                model="interference", team=1):
    """One particle through every frame: its len(source) rows as columns.

    Frames are read a stretch at a time (with ``ahead``, the next one on a thread of its own
    meanwhile) and followed by one chain call each, the GIL released for the stretch, its fits of
    large regions on a team of ``team`` threads; the frames before the first fit, while amplitude
    and offset are still to be solved, one by one.
    """
    from concurrent.futures import ThreadPoolExecutor

    from .. import _core
    from .stretches import chain_columns, read_stretch, stretch_frames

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
                                     MODELS[model], team)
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
        Local threads (particles fitted at once); default the processors available. Particles
        tracked alone on fewer particles than threads share the rest: each fit of a region of
        64 x 128 pixels or more (a region of 128 x 128, also where the frame's edge cuts it) runs
        on a team of them, with the same values for any count.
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
        quarter region from any followed one, or with ``model="opaque"`` at a depth or radius
        of their own, one behind the other) are followed from then on with new ids.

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
        that frame and every later one. Particles followed together (``neighbours``): a fit
        that leaves the detector's ranges (with "detect") or jumps gives status -12 ("fit
        refused"), the next frame starting from the last good fit; a failed or refused fit is
        not subtracted from the neighbours. Particles found later have rows from that frame on.
    """
    return track_rows(recording, starts, pix, wavelength, N, region, frames=frames,
                      background=background, threads=threads, client=client, output=output,
                      resume=resume, progress=progress, neighbours=neighbours, z_range=z_range,
                      r_range=r_range, redetect=redetect, threshold=threshold, margin=margin,
                      max_particles=max_particles, model=model)


def track_rows(recording, starts, pix, wavelength, N=0, region=None, *, frames=None, **options):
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
    model = check_model(model)
    source, background = smoothed(open_frames(frames), background)
    if output is not None:
        check_output(output, inputs(source, background))
    pix, wavelength, N = geometry(pix, wavelength, N)
    size = region_size(region, source.shape)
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
        from .detector import detector, options

        opts = options(z_range, r_range, threshold, margin, max_particles, model)
        detector()
        ids = values = None
    else:
        ids, values = read_starts(starts, source, pix)
    if not detect_start and neighbours and len(ids) > 1:
        check_apart(ids, values, pix, model)  # the depths given, before any is searched
    bg = load_background(background, source)
    if not detect_start:
        values = search_starts(values, source, bg, pix, wavelength, N, size, z_range,
                                         r_range, model)
    if detect_start or (neighbours and len(ids) > 1):
        run = {"task": "follow", "source": source_description(source),
               "starts": "detect" if detect_start else _plain(values),
               "particles": None if detect_start else ids.tolist(), "pix": pix,
               "wavelength": wavelength, "N": N, "region": run_region(size),
               "background": None if bg is None else digest(bg), "detect": opts,
               "redetect": redetect, "neighbours": bool(neighbours),
               "chunk": follow_chunk(None if detect_start else len(ids))}
        if renumber is not None:
            run["renumber"] = renumber
        with_model(run, model)
        return follow(source, ids, values, pix, wavelength, N, size, background=bg,
                                run=run, detect=opts, redetect=redetect,
                                neighbours=bool(neighbours), threads=threads, output=output,
                                resume=resume, progress=progress, chunk=run["chunk"],
                                columns=columns, model=model)
    # Each particle alone: four values where amplitude and offset are to be solved.
    starts = [v if np.isfinite(v).all() else v[:4] for v in values]
    run = {"task": "track", "source": source_description(source),
           "starts": [s.tolist() for s in starts], "particles": ids.tolist(),
           "pix": pix, "wavelength": wavelength, "N": N, "region": run_region(size),
           "background": None if bg is None else digest(bg)}
    if renumber is not None:
        run["renumber"] = renumber
    with_model(run, model)
    # One particle's chain is serial from frame to frame: threads to spare read its frames ahead
    # and share each fit of a large region (the values are the same for any team).
    local = parallel.local_threads(threads)
    ahead = client is None and local > len(starts)
    team = max(1, local // max(1, len(starts))) if client is None else 1
    tasks = [(int(p), (int(p), s, pix, wavelength, N,
                       size or depth_size(s[2], pix, wavelength, N, source.shape), ahead, model,
                       team))
             for p, s in zip(ids, starts)]
    return execute("track", _track_task, tasks, (source, bg), run, threads=threads,
                   client=client, output=output, resume=resume, progress=progress,
                   columns=columns)



def _plain(values):
    """Values for the run's description, NaN as None (NaN would never equal itself there)."""
    return [[None if math.isnan(v) else v for v in row] for row in np.asarray(values).tolist()]

