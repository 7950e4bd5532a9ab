"""What a follow takes in: detections a particle can give (the detector's own rules), and fits that carry a followed particle on (in the ranges, no jump); what it refuses is neither subtracted nor spread."""

import math
import sys

import numpy as np

# The detector's rules (core/detect.cpp): |a| <= 16 c, c within 4 times the frame's level, and z,
# r in the ranges to 3 uncertainties with r_err < r.
MAX_AMPLITUDE_RATIO = 16.0
LEVEL_FACTOR = 4.0
LEVEL_MIDWAY = 0.5
RANGE_SIGMAS = 3.0
# A fit jumps where it moves x, y or z from the last good values by more than JUMP_SIGMAS of
# their combined uncertainties plus, for each frame since, JUMP_STEPS of the particle's recent
# step and a floor (FLOOR_PIXELS laterally, FLOOR_DEPTH of z): a particle is followed at a few
# pixels a frame, a fit that slid onto a neighbour's rings or another depth moves by far more.
JUMP_SIGMAS = 5.0
JUMP_STEPS = 2.0
FLOOR_PIXELS = 3.0
FLOOR_DEPTH = 0.01
# A recent step decays by this factor a frame while smaller steps follow.
STEP_DECAY = 0.5


def frame_level(data):
    """(base, level) of a frame as the detector reads it, or None: the offset c of a particle
    stands on base + c against the level. A frame whose median is at least LEVEL_MIDWAY and
    above its spread (divided by its background, or raw) has base 0 and its median as level;
    one within LEVEL_MIDWAY of 0 spreading by less than 1 (I / I0 - 1) base 1 and level 1 +
    its median; any other (a background subtracted in its own units) no level we know."""
    d = np.asarray(data, dtype=np.float64)
    d = d[np.isfinite(d)]
    if d.size == 0:
        return None
    med = float(np.median(d))
    spread = 1.4826 * float(np.median(np.abs(d - med)))
    if med >= LEVEL_MIDWAY and med > spread:
        return 0.0, med
    if abs(med) < LEVEL_MIDWAY and spread < 1.0:
        return 1.0, 1.0 + med
    return None


def physical(values, level):
    """(K,) whether amplitude and offset are a particle's against the frame's (base, level)."""
    values = np.asarray(values, dtype=np.float64).reshape(-1, 6)
    if level is None:
        return np.ones(len(values), dtype=bool)
    base, lv = level
    c = base + values[:, 5]
    with np.errstate(invalid="ignore"):
        return (c >= lv / LEVEL_FACTOR) & (c <= lv * LEVEL_FACTOR) & \
            (np.abs(values[:, 4]) <= MAX_AMPLITUDE_RATIO * c)


def in_ranges(values, errors, z_range, r_range):
    """(K,) whether z and r lie in the ranges to RANGE_SIGMAS uncertainties, r measured
    (r_err < r); True everywhere without ranges."""
    values = np.asarray(values, dtype=np.float64).reshape(-1, 6)
    errors = np.asarray(errors, dtype=np.float64).reshape(-1, 6)
    if z_range is None or r_range is None:
        return np.ones(len(values), dtype=bool)
    z, r = values[:, 2], values[:, 3]
    sz, sr = RANGE_SIGMAS * errors[:, 2], RANGE_SIGMAS * errors[:, 3]
    with np.errstate(invalid="ignore"):
        return (errors[:, 3] < r) & (z + sz >= z_range[0]) & (z - sz <= z_range[1]) & \
            (r + sr >= r_range[0]) & (r - sr <= r_range[1])


def _or_zero(v):
    """v as np.nan_to_num(v, nan=0.0) gives it, for one value: NaN 0, infinities the largest
    finite values."""
    v = float(v)
    if v != v:
        return 0.0
    if v in (math.inf, -math.inf):
        return math.copysign(sys.float_info.max, v)
    return v


def jump(new, new_err, last, last_err, step, frames, pix):
    """The coordinate (x, y or z) by which a fit jumps from the last good values ``frames``
    frames before (at least 1), or None. ``step`` the recent step per frame of x, y, z (NaN:
    none known). Values without uncertainties (a start given by the user, perhaps a click a few
    pixels off) are no measure to judge a jump by: None.

    Value by value in floats (the accepting thread judges every fit of every followed particle:
    small arrays would cost it several times as much), with NumPy's hypot, the same bits."""
    if not any(math.isfinite(float(last_err[k])) for k in range(3)):
        return None
    f = max(frames, 1)
    floors = (FLOOR_PIXELS * pix, FLOOR_PIXELS * pix, FLOOR_DEPTH * abs(float(last[2])))
    for k in range(3):
        allowed = JUMP_SIGMAS * float(np.hypot(_or_zero(new_err[k]), _or_zero(last_err[k]))) + \
            f * (JUMP_STEPS * _or_zero(step[k]) + floors[k])
        if not abs(float(new[k]) - float(last[k])) <= allowed:  # NaN jumps
            return "xyz"[k]
    return None


def refusal(found, errors, last, last_err, step, frames, pix, ranges):
    """Why a followed particle's fit is refused (leaves the ranges, jumps), or None."""
    if ranges is not None and not in_ranges(found, errors, *ranges)[0]:
        return (f"fit refused: z={found[2]!r} or r={found[3]!r} leaves the ranges (to "
                f"{RANGE_SIGMAS:g} uncertainties); its last good values are kept")
    moved = jump(found, errors, last, last_err, step, frames, pix)
    if moved is not None:
        return (f"fit refused: {moved} jumps from {last['xyz'.index(moved)]!r} to "
                f"{found['xyz'.index(moved)]!r}; its last good values are kept")
    return None


def next_step(step, found, last, frames):
    """The recent step per frame after a good fit ``frames`` frames after the last (0: the
    same frame again, which says nothing of the motion): the larger of this step and
    STEP_DECAY of the last (NaN where this one is), value by value as :func:`jump`."""
    if frames < 1:
        return step
    out = np.empty(3)
    for k in range(3):
        now = abs(float(found[k]) - float(last[k])) / frames
        old = STEP_DECAY * _or_zero(step[k])
        out[k] = now if now != now or now >= old else old
    return out


# Two fits near in x, y (the detector's core/detector.h) agree in depth or radius within
# AGREE_SIGMAS of their combined uncertainties, or this fraction of the value where that is more.
AGREE_SIGMAS = 4.0
AGREE_DEPTH = 0.1
AGREE_RADIUS = 0.25


def agree(a, ea, b, eb, fraction):
    """Whether values a and b (uncertainties ea, eb; NaN: none known) agree as the detector's do."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    sig = AGREE_SIGMAS * np.hypot(np.asarray(ea, np.float64), np.asarray(eb, np.float64))
    tol = np.fmax(fraction * 0.5 * (np.abs(a) + np.abs(b)), sig)  # fmax: NaN errors, the fraction
    with np.errstate(invalid="ignore"):
        return np.abs(a - b) <= tol


def same_particle(values_a, errs_a, values_b, errs_b, pix, model, near):
    """Whether fits a and b (x, y, z, r, ... in the last axis, broadcast) are one particle: their
    centres within ``near`` pixels and, with the opaque model, their depths and radii agreeing
    (where both are known). One particle behind another has its centre near in x, y but a depth
    of its own; the interference model's free amplitude lets a second fit take up what the
    first's model leaves of a pattern unlike it, so there the lateral distance decides alone."""
    a, b = np.asarray(values_a, np.float64), np.asarray(values_b, np.float64)
    ea = np.broadcast_to(np.asarray(errs_a, np.float64), a.shape)  # NaN: none known
    eb = np.broadcast_to(np.asarray(errs_b, np.float64), b.shape)
    d = np.hypot(a[..., 0] - b[..., 0], a[..., 1] - b[..., 1])
    same = d < np.asarray(near, np.float64) * pix
    if model != "opaque":
        return same
    for k, fraction in ((2, AGREE_DEPTH), (3, AGREE_RADIUS)):
        known = np.isfinite(a[..., k]) & np.isfinite(b[..., k])
        same = same & (~known | agree(a[..., k], ea[..., k], b[..., k], eb[..., k], fraction))
    return same
