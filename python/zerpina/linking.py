"""Identities across frames: each row of a table of positions linked to a particle, frame to frame, by the least summed squared displacement from where it is expected; short tracks dropped."""

import math
import numbers

import numpy as np

__all__ = ["link", "filter_stubs"]

# Far beyond any displacement; its square, the cost of a particle left unlinked, and sums of many
# such costs stay finite in the assignment.
_MAX_SEARCH_RANGE = 1e150
_INT64 = np.iinfo(np.int64)


def _frame_numbers(column):
    """The frame column as int64, exactly: integers as they are (never through float64, which
    merges frames from 2**53 on), floats when whole; anything else, or beyond int64, refused."""
    values = column.to_numpy() if hasattr(column, "to_numpy") else np.asarray(column)
    bad = "link: frame must hold whole numbers within int64"
    if values.dtype.kind in "iu":
        if values.dtype.kind == "u" and len(values) and values.max() > np.uint64(_INT64.max):
            raise ValueError(bad)
        return values.astype(np.int64)
    if values.dtype.kind == "f":
        whole = np.isfinite(values) & (values == np.floor(values))
        if not (whole & (values >= -2.0**63) & (values < 2.0**63)).all():
            raise ValueError(bad)
        return values.astype(np.int64)
    if values.dtype.kind != "O":
        raise ValueError(f"{bad}, not {values.dtype}")
    out = np.empty(len(values), np.int64)
    for k, v in enumerate(values):
        if isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_)):
            v = int(v)
        elif isinstance(v, numbers.Real) and math.isfinite(v) and float(v).is_integer():
            v = int(v)
        else:
            raise ValueError(bad)
        if not _INT64.min <= v <= _INT64.max:
            raise ValueError(bad)
        out[k] = v
    return out


def _success(column, who="link"):
    """A success column as booleans; one of numbers, text or missing values is refused, as its
    truth would be a guess (any non-empty text is True)."""
    values = column.to_numpy() if hasattr(column, "to_numpy") else np.asarray(column)
    if values.dtype == np.bool_:
        return values
    if values.dtype.kind == "O" and all(isinstance(v, (bool, np.bool_)) for v in values):
        return values.astype(bool)
    kinds = sorted({type(v).__name__ for v in values}) if values.dtype.kind == "O" else \
        [str(values.dtype)]
    raise ValueError(f"{who}: column success must hold True or False only, got {', '.join(kinds)}")


def check_options(search_range, memory=0, *, z_weight=0.0, predict=True):
    """link's options checked (ValueError with the reason) and normalised: search_range, memory
    and z_weight as float, int and float; for callers that link later, as detect_frames does."""
    search_range = float(search_range)
    if not (math.isfinite(search_range) and search_range > 0):
        raise ValueError(f"search_range must be finite and > 0, got {search_range!r}")
    if search_range > _MAX_SEARCH_RANGE:
        raise ValueError(f"search_range must be at most {_MAX_SEARCH_RANGE:g} (its square is the "
                         f"cost of a particle left unlinked), got {search_range!r}")
    if isinstance(memory, float) and not memory.is_integer():
        raise ValueError(f"memory must be a whole number of frames >= 0, got {memory!r}")
    memory = int(memory)
    if memory < 0:
        raise ValueError(f"memory must be a whole number of frames >= 0, got {memory!r}")
    if not isinstance(predict, (bool, np.bool_)):
        raise ValueError(f"predict must be True or False, got {predict!r}")
    z_weight = float(z_weight)
    if not (math.isfinite(z_weight) and z_weight >= 0):
        raise ValueError(f"z_weight must be finite and >= 0, got {z_weight!r}")
    return search_range, memory, z_weight


def _check(table, search_range, memory, z_weight, predict):
    import pandas as pd

    df = table.copy() if isinstance(table, pd.DataFrame) else pd.DataFrame(table)
    for name in ("frame", "x", "y") + (("z",) if z_weight else ()):
        if name not in df.columns:
            raise ValueError(f"link needs columns frame, x, y{', z' if z_weight else ''}; "
                             f"no column {name!r}")
    search_range, memory, z_weight = check_options(search_range, memory, z_weight=z_weight,
                                                   predict=predict)
    frame = _frame_numbers(df["frame"])
    success = _success(df["success"]) if "success" in df.columns else None
    return df, frame, success, search_range, memory, z_weight


def link(table, search_range, memory=0, *, z_weight=0.0, predict=True):
    """Give each row of a table of positions a ``particle`` id, linking frame to frame.

    Between one frame and the next, every particle may go to any row within ``search_range``
    of where it is expected; of the possible links the one chosen minimises the summed
    squared displacements from there, a particle left unlinked (or a row starting a new
    particle) costing ``search_range**2``, as trackpy's ``link`` does. A particle unseen for up
    to ``memory`` frames keeps its id.

    With ``predict`` (the default) a particle is expected where its recent velocity takes it:
    the displacement over its last few positions (up to 3 frame steps, the frames between
    counted, skipped ones too) per frame, carried on over the frames since it was last seen,
    and shrunk by how little its steps agree (a steady path keeps all of it, a wandering
    particle's random steps little).
    Particles moving on lines then keep their ids where they pass close to each other, and one
    missing for a few frames is sought on its way, not where it was left. A particle seen once
    has no velocity: it is expected in place. Without ``predict`` every particle is expected
    where it was last seen: the better choice for particles that wander at random (diffusing),
    whose last steps tell nothing of the next and only widen the spread of its expected place.

    Parameters
    ----------
    table : pandas.DataFrame or mapping of columns
        Columns frame, x, y (z with ``z_weight``), any others kept; e.g. the output of
        :func:`zerpina.detect_frames`. Rows with a ``success`` column False, or non-finite
        positions, are not linked and get ``particle`` -1.
    search_range : float
        The largest displacement between frames (from the expected position), in the table's
        length unit.
    memory : int
        Frames a particle may be missing and still keep its identity.
    z_weight : float
        The displacement is sqrt(dx**2 + dy**2 + (z_weight * dz)**2): 0 (the default) links by
        x and y alone, the usual choice as z is known much less precisely; e.g. 0.1 lets z
        tell apart particles that meet in x, y at distant depths (and predicts z as well).
    predict : bool
        Expect each particle where its recent velocity takes it (True), or where it was last
        seen (False).

    Returns
    -------
    pandas.DataFrame
        A copy of the table, rows in their order, with ``particle`` (int64; ids 0, 1, ... by
        first appearance) set or replaced, as the column after ``frame``.
    """
    from scipy.optimize import linear_sum_assignment
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    from scipy.spatial import cKDTree

    df, frame, success, search_range, memory, z_weight = _check(table, search_range, memory,
                                                               z_weight, predict)
    n = len(df)
    names = ["x", "y"] + (["z"] if z_weight else [])
    pos = np.stack([np.asarray(df[c], dtype=np.float64) for c in names], axis=1) if n else \
        np.empty((0, len(names)))
    if z_weight:
        pos[:, 2] *= z_weight
    usable = np.isfinite(pos).all(axis=1)
    if success is not None:
        usable &= success
    particle = np.full(n, -1, dtype=np.int64)
    rows = np.flatnonzero(usable)
    rows = rows[np.argsort(frame[rows], kind="stable")]
    unlinked = search_range ** 2
    # Particles that may still be linked: their id, last position and last frame.
    ids = np.empty(0, np.int64)
    last = np.empty((0, len(names)))
    seen = np.empty(0, np.int64)
    track = _Recent(len(names)) if predict else None
    next_id = 0
    ordered = frame[rows]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]]) if len(rows) else rows
    for k, a in enumerate(starts):
        b = starts[k + 1] if k + 1 < len(starts) else len(rows)
        here = rows[a:b]
        f = frame[here[0]]
        # Last seen at or after f - 1 - memory, in Python's integers: no int64 difference of
        # frames far apart wraps around.
        oldest = int(f) - 1 - memory
        alive = seen >= oldest if oldest >= _INT64.min else np.ones(len(seen), bool)
        ids, last, seen = ids[alive], last[alive], seen[alive]
        chosen = np.full(len(here), -1, dtype=np.int64)  # index into ids, or -1: a new particle
        expected = last
        if track is not None:
            track.keep(alive)
            expected = track.expected(last, seen, f)
        if len(expected):
            tree = cKDTree(pos[here])
            pairs = cKDTree(expected).sparse_distance_matrix(tree, search_range,
                                                            output_type="ndarray")
            if len(pairs):
                old, new = pairs["i"].astype(np.int64), pairs["j"].astype(np.int64)
                cost = pairs["v"] ** 2
                # Independent groups of candidates, each assigned on its own.
                m = len(ids)
                graph = coo_matrix((np.ones(len(old)), (old, m + new)),
                                   shape=(m + len(here),) * 2)
                _, label = connected_components(graph, directed=False)
                group = label[old]
                for g in np.unique(group):
                    sel = group == g
                    chosen_pairs = _assign(old[sel], new[sel], cost[sel], unlinked,
                                           linear_sum_assignment)
                    for i, j in chosen_pairs:
                        chosen[j] = i
        fresh = chosen < 0
        linked = ~fresh
        particle[here[linked]] = ids[chosen[linked]]
        particle[here[fresh]] = next_id + np.arange(int(fresh.sum()))
        next_id += int(fresh.sum())
        if track is not None:
            track.move(chosen[linked], last, seen)
            track.add(int(fresh.sum()))
        # Linked particles move to their new row; new ones join; the rest keep their last place.
        last[chosen[linked]] = pos[here[linked]]
        seen[chosen[linked]] = f
        ids = np.concatenate([ids, particle[here[fresh]]])
        last = np.concatenate([last, pos[here[fresh]]])
        seen = np.concatenate([seen, np.full(int(fresh.sum()), f)])
    # Beside the frame, where every table of ours holds it.
    if "particle" in df.columns:
        df = df.drop(columns="particle")
    df.insert(list(df.columns).index("frame") + 1, "particle", particle)
    return df


def filter_stubs(table, min_frames):
    """The rows of the tracks seen in at least ``min_frames`` frames: short spurious tracks
    (noise linked for a frame or two, the pieces of a broken track) dropped.

    Parameters
    ----------
    table : pandas.DataFrame or mapping of columns
        Columns frame and particle (e.g. from :func:`zerpina.link` or :func:`zerpina.track`),
        any others kept. A particle is seen in a frame where it has a row (with ``success``
        True, where the table has that column); rows of particle -1 (not linked) belong to no
        track and are dropped.
    min_frames : int
        The fewest frames a track is seen in to be kept, at least 1.

    Returns
    -------
    pandas.DataFrame
        The rows of the tracks kept, every row of each (its failed fits too), in the table's
        order and with its index.
    """
    import pandas as pd

    bad = f"filter_stubs: min_frames must be a whole number of frames >= 1, got {min_frames!r}"
    if isinstance(min_frames, (bool, np.bool_)) or not isinstance(min_frames, numbers.Real):
        raise ValueError(bad)
    if isinstance(min_frames, numbers.Integral):
        min_frames = int(min_frames)
    elif math.isfinite(min_frames) and float(min_frames).is_integer():
        min_frames = int(min_frames)
    else:
        raise ValueError(bad)
    if min_frames < 1:
        raise ValueError(bad)
    df = table if isinstance(table, pd.DataFrame) else pd.DataFrame(table)
    for name in ("particle", "frame"):
        if name not in df.columns:
            raise ValueError(f"filter_stubs needs a table of tracks with columns frame and "
                             f"particle (e.g. from zerpina.link); no column {name!r}")
    particle = df["particle"]
    seen = df[["particle", "frame"]]
    if "success" in df.columns:
        seen = seen[_success(df["success"], "filter_stubs")]
    seen = seen[seen["particle"].notna() & (seen["particle"] != -1)]
    frames = seen.drop_duplicates().groupby("particle").size()
    keep = frames.index[frames >= min_frames]
    return df[particle.isin(keep)].copy()


def _frames_between(later, earlier):
    """later - earlier (int64 frames, later >= earlier) as floats, exact before rounding: the
    difference modulo 2**64 in unsigned arithmetic, which no int64 difference fits."""
    later = np.asarray(later, np.int64).view(np.uint64)
    earlier = np.asarray(earlier, np.int64).view(np.uint64)
    return (later - earlier).astype(np.float64)


class _Recent:
    """Each particle's earlier sightings (up to ``STEPS`` frame steps before its last one), in
    the order of the particles that may still be linked, and the velocity they give; the last
    sighting itself is link's ``last`` and ``seen``."""

    # Steps averaged: one would follow every jitter of a wandering particle (doubling the
    # spread of its predicted step); a few average it out and still follow a steady path, more
    # would lag a curved one.
    STEPS = 3

    def __init__(self, dims):
        # Earlier sightings, the latest first: positions (particles, STEPS, dims), frames, and
        # how many are known (0 for a particle seen once).
        self.pos = np.empty((0, self.STEPS, dims))
        self.frame = np.empty((0, self.STEPS), np.int64)
        self.count = np.empty(0, np.int64)

    def keep(self, alive):
        self.pos, self.frame, self.count = self.pos[alive], self.frame[alive], self.count[alive]

    def expected(self, last, seen, f):
        """Where each particle's velocity over its recent steps takes it by frame f."""
        moving = np.flatnonzero(self.count > 0)
        out = last.copy()
        if len(moving):
            count = self.count[moving]
            # Sightings the latest first, and the velocity of each step between two of them.
            where = np.concatenate([last[moving, None], self.pos[moving]], axis=1)
            when = np.concatenate([seen[moving, None], self.frame[moving]], axis=1)
            known = np.arange(self.STEPS) < count[:, None]
            frames = np.where(known, _frames_between(when[:, :-1], when[:, 1:]), 1.0)
            step = (where[:, :-1] - where[:, 1:]) / frames[:, :, None]
            oldest = count - 1
            # The mean velocity: from the oldest sighting to the last, over the frames between.
            velocity = (last[moving] - self.pos[moving, oldest]) / \
                _frames_between(seen[moving], self.frame[moving, oldest])[:, None]
            velocity *= _agreement(step, velocity, known, count)[:, None]
            out[moving] = last[moving] + velocity * _frames_between(f, seen[moving])[:, None]
        return out

    def move(self, which, last, seen):
        """Particles ``which`` (indices) seen again: their last sighting (``last``, ``seen``,
        not yet updated) becomes the latest earlier one."""
        self.pos[which, 1:] = self.pos[which, :-1]
        self.frame[which, 1:] = self.frame[which, :-1]
        self.pos[which, 0] = last[which]
        self.frame[which, 0] = seen[which]
        self.count[which] = np.minimum(self.count[which] + 1, self.STEPS)

    def add(self, fresh):
        dims = self.pos.shape[2]
        self.pos = np.concatenate([self.pos, np.zeros((fresh, self.STEPS, dims))])
        self.frame = np.concatenate([self.frame, np.zeros((fresh, self.STEPS), np.int64)])
        self.count = np.concatenate([self.count, np.zeros(fresh, np.int64)])


def _agreement(step, velocity, known, count):
    """The factor, 0 to 1, that shrinks a mean velocity by how little its steps agree:
    1 - (its variance, the steps' spread over their number) / (its square), at least 0; 1 from
    one step. Steps of a steady path agree (1); a wandering particle's are noise about a mean
    near 0 (near 0), so it is expected near its last place."""
    # Scaled by the largest step, so that no square overflows.
    scale = np.where(known[:, :, None], np.abs(step), 0.0).max(axis=(1, 2))
    scale[scale == 0] = 1.0
    v = velocity / scale[:, None]
    spread = np.where(known[:, :, None], step / scale[:, None, None] - v[:, None], 0.0)
    variance = (spread ** 2).sum(axis=(1, 2)) / np.maximum(count - 1, 1) / count
    square = (v ** 2).sum(axis=1)
    ratio = np.divide(variance, square, out=np.full(len(count), np.inf), where=square > 0)
    return np.where(count > 1, np.clip(1.0 - ratio, 0.0, 1.0), 1.0)


def _assign(old, new, cost, unlinked, solve):
    """Pairs (old, new) of one group that minimise the summed cost, leaving one out costing
    ``unlinked``: the square problem with a stand-in row and column for each leaving-out."""
    olds, oi = np.unique(old, return_inverse=True)
    news, ni = np.unique(new, return_inverse=True)
    p, q = len(olds), len(news)
    big = np.inf
    m = np.full((p + q, q + p), big)
    m[oi, ni] = cost
    m[np.arange(p), q + np.arange(p)] = unlinked  # old particle p left unlinked
    m[p + np.arange(q), np.arange(q)] = unlinked  # new row starts a particle
    m[p:, q:] = 0.0
    r, c = solve(m)
    keep = (r < p) & (c < q)
    return list(zip(olds[r[keep]].tolist(), news[c[keep]].tolist()))
