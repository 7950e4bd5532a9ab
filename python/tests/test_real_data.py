"""Against physics no formula of the package drew: the recorded droplet pair (two planes 80 mm apart) and opaque discs propagated numerically."""

import importlib
import os

import numpy as np
import pytest

import zerpina

from _propagated import effective_radius, frame, on_subsamples

PIX, LAM = 5.5, 0.532  # micrometres, for the propagated discs


def _module(name, package):
    """The module, or a skip naming its Debian package; in CI a missing module fails."""
    try:
        return importlib.import_module(name)
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        pytest.skip(f"needs {name} (apt-get install {package})")


def _opaque_model():
    """Whether this build draws and fits the opaque model (zerpina.model(..., model="opaque"))."""
    try:
        image = zerpina.model(0.0, 0.0, 20e3, 20.0, PIX, LAM, (16, 16), model="opaque")
    except (TypeError, ValueError, RuntimeError, NotImplementedError):
        return False
    return bool(np.isfinite(image).all() and image.min() < 1.0)


needs_opaque = pytest.mark.skipif(not _opaque_model(),
                                  reason="this build has no opaque model (model=\"opaque\")")


def _detects_either_sign():
    """Whether the detector finds a particle whose fringes begin dark (1 - 4 g), as its own
    negative amplitude, and nothing else."""
    g = zerpina.model(0.0, 0.0, 30e3, 30.0, PIX, LAM, (128, 128))
    frame = 1.0 - 4.0 * g + np.random.default_rng(0).normal(0.0, 0.01, g.shape)
    found = zerpina.detect(frame, PIX, LAM, z_range=(20e3, 50e3), r_range=(15.0, 50.0))
    return len(found) == 1 and np.hypot(found["x"][0], found["y"][0]) < 2 * PIX and \
        found["amplitude"][0] < 0


@pytest.fixture(scope="module")
def droplets():
    """Both holograms' droplets (the opaque model), and their pairs across the two planes."""
    _module("PIL.Image", "python3-pil")
    if not _detects_either_sign():
        pytest.skip("this build's detector finds only particles whose fringes begin bright")
    import _droplets as dr

    found = {name: dr.detect(name, model="opaque") for name in ("holo1", "holo2")}
    return dr, found


@needs_opaque
def test_droplet_planes_lie_80_mm_apart(droplets):
    dr, found = droplets
    a, b = (found[n][found[n]["success"]] for n in ("holo1", "holo2"))
    dz, err, r1, r2, shift = dr.depth_pairs(a, b)
    assert len(dz) >= 30, f"only {len(dz)} droplets matched across the planes"
    assert np.hypot(*shift) < 100.0  # the cameras are aligned to a few pixels
    assert abs(np.median(dz) - dr.SEPARATION) < 1000.0, np.median(dz)
    # one droplet seen from two planes has one radius
    assert abs(np.median(r2 / r1) - 1.0) < 0.1, np.median(r2 / r1)
    # the pairs scatter as their uncertainties say (a spread that outliers leave alone)
    assert 0.6 < dr.spread(dz, err)[0] < 1.6, dr.spread(dz, err)


@needs_opaque
def test_droplets_one_behind_another_are_seen_from_both_planes(droplets):
    """Two droplets found within 6 px of each other at depths apart are two where the other
    plane sees each of them 80 mm on. A large droplet's pattern once kept a second, smaller fit
    at some 0.8 of its depth (8 such pairs in the two planes that the other did not see), which
    the pairing across the planes then took for the droplet (pulls of 20 to 30); one is left (at -2585, 272 in holo1:
    it takes up 19 % of the droplet's pattern, more than the 11 and 12 % of the two droplets one
    behind the other at 4934, 4236, which both planes see). With the twins gone the pairs' spread
    holds outliers and all."""
    dr, found = droplets
    a, b = (found[n][found[n]["success"]].reset_index(drop=True) for n in ("holo1", "holo2"))
    _, _, shift = dr.match(a, b)
    unseen = []
    for name, this, other, sign in (("holo1", a, b, 1.0), ("holo2", b, a, -1.0)):
        x, y, z, ez = (this[c].to_numpy() for c in ("x", "y", "z", "z_err"))
        close = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :]) < 6 * dr.PIX
        np.fill_diagonal(close, False)
        for k, j in zip(*np.nonzero(np.triu(close))):
            for m in (k, j):
                at = np.hypot(other["x"] - x[m] - sign * shift[0],
                              other["y"] - y[m] - sign * shift[1]) < 6 * dr.PIX
                dz = sign * (other["z"][at].to_numpy() - z[m]) - dr.SEPARATION
                tol = 4.0 * np.hypot(ez[m], other["z_err"][at].to_numpy())
                if not (np.abs(dz) <= tol).any():
                    unseen.append(f"{name} at {x[k]:.0f}, {y[k]:.0f}: z {z[k]:.0f} and {z[j]:.0f}")
                    break
    assert len(unseen) <= 1, unseen
    dz, err, _, _, _ = dr.depth_pairs(a, b)
    assert dr.spread(dz, err)[1] < 2.0, dr.spread(dz, err)


@needs_opaque
def test_droplets_lie_within_the_searched_ranges(droplets):
    """Every droplet reported lies in the ranges to within 3 of its uncertainties (the
    detector's rule: a fit that left them is no particle of the ranges asked for)."""
    dr, found = droplets
    for name, table in found.items():
        out = dr.outside(table, name, sigmas=3.0)
        assert len(out) == 0, f"{name}: {len(out)} of {len(table)} found outside the ranges:\n" \
                              f"{out[['x', 'y', 'z', 'r', 'snr']]}"


def test_propagated_disc_tends_to_the_far_field():
    """The reference itself: at Fresnel number 0.005 a propagated disc is 1 - 4 g + 4 (A jinc)^2
    (the far field, g the package's interference image) to about 1 % of its fringes."""
    special = _module("scipy.special", "python3-scipy")
    shape, x, y, r = (64, 64), 2.3, -4.1, 15.0
    z = r * r / (LAM * 0.005)
    ref = frame([[x, y, z, r]], PIX, LAM, shape)
    re = effective_radius(x, y, r, PIX, shape)

    def far(xx, yy, p, s):
        g = zerpina.model(xx, yy, z, re, p, LAM, s)
        rows = (np.floor(-s[0] / 2) + np.arange(s[0])) * p
        cols = (np.floor(-s[1] / 2) + np.arange(s[1])) * p
        u = 2 * np.pi * re / (LAM * z) * np.hypot(rows[:, None] - xx, cols[None, :] - yy)
        jinc = np.where(u > 0, special.j1(u) / np.where(u > 0, u, 1), 0.5)
        return 1 - 4 * g + 4 * (np.pi * re * re / (LAM * z) * jinc) ** 2

    amp = np.abs(ref - 1).max()
    assert np.abs(on_subsamples(far, x, y, PIX, shape) - ref).max() < 0.015 * amp


@needs_opaque
@pytest.mark.parametrize("fresnel, r", [(0.05, 30.0), (0.5, 60.0), (1.4, 80.0), (2.0, 80.0)])
def test_opaque_model_matches_a_propagated_disc(fresnel, r):
    """Within 1 % of the fringes up to Fresnel number 2: on 8 x 8 samples a pixel, where the
    mask's staircase leaves the reference itself within about 0.5 % (on 4 x 4, 1.3 % at 2)."""
    shape, x, y, sub = (64, 64), 3.1, -7.7, 8
    z = r * r / (LAM * fresnel)
    ref = frame([[x, y, z, r]], PIX, LAM, shape, sub=sub)
    re = effective_radius(x, y, r, PIX, shape, sub=sub)
    image = on_subsamples(lambda xx, yy, p, s: zerpina.model(xx, yy, z, re, p, LAM, s,
                                                             model="opaque"),
                          x, y, PIX, shape, sub=sub)
    amp = np.abs(ref - 1).max()
    assert np.abs(image - ref).max() < 0.01 * amp
