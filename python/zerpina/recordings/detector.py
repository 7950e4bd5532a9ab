"""One frame's detection as the recordings run it: the package's detector and its checked options."""

import math

from .._convert import model_kind


def detector():
    import zerpina

    detect = getattr(zerpina, "detect", None)
    if not callable(detect):
        raise RuntimeError("this zerpina has no detector (zerpina.detect)")
    return detect


def detect_one(data, pix, wavelength, N, options, threads):
    """The detector's table for one frame's data."""
    return detector()(data, pix, wavelength, N, threads=threads, **options)


def options(z_range, r_range, threshold=5.0, margin=0, max_particles=None,
            model="interference"):
    """The detector's options, checked, as a dict (also what a resumed run must match; the
    model only where it is not the default, as runs without it were described)."""
    model_kind(model)
    out = {} if model == "interference" else {"model": model}
    for name, pair in (("z_range", z_range), ("r_range", r_range)):
        if pair is None:
            raise ValueError(f"detection needs {name} (min, max)")
        lo, hi = (float(v) for v in pair)
        if not (math.isfinite(lo) and math.isfinite(hi) and 0 < lo <= hi):
            raise ValueError(f"{name} must be finite with 0 < min <= max, got {(lo, hi)}")
        out[name] = (lo, hi)
    threshold = float(threshold)
    if not (math.isfinite(threshold) and threshold > 0):
        raise ValueError(f"threshold must be finite and > 0, got {threshold!r}")
    margin = float(margin)
    if not (math.isfinite(margin) and margin >= 0):
        raise ValueError(f"margin must be finite and >= 0, got {margin!r}")
    if max_particles is not None:
        if isinstance(max_particles, float) and not max_particles.is_integer():
            raise ValueError(f"max_particles must be a whole number >= 1, got {max_particles!r}")
        max_particles = int(max_particles)
        if max_particles < 1:
            raise ValueError(f"max_particles must be a whole number >= 1, got {max_particles!r}")
    out.update(threshold=threshold, margin=int(margin) if margin.is_integer() else margin,
               max_particles=max_particles)
    return out
