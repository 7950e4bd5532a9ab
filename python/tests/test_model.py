"""zerpina.model and zerpina.jacobian: the core's bits in the right places, and the derivatives."""

import numpy as np
import pytest
import scipy.special

import zerpina
from conftest import PIX, WAVELENGTH, bits

# (x, y, z, r, pix, wavelength, N, rows, cols): both modes, odd and non-square sizes, one row or
# column, a particle off the image, metres as the unit, and images large enough for a parallel copy.
CASES = [
    (0.0, 0.0, 50e3, 25.0, PIX, WAVELENGTH, 0, 64, 64),
    (31.7, -22.4, 20e3, 12.0, PIX, WAVELENGTH, 1, 48, 80),
    (-7.3, 13.1, 8e3, 6.0, PIX, 0.633, 2.5, 33, 17),
    (5.0, 2.0, 30e3, 20.0, PIX, WAVELENGTH, 0, 1, 50),
    (5.0, 2.0, 30e3, 20.0, PIX, WAVELENGTH, 1, 50, 1),
    (900.0, -400.0, 40e3, 25.0, PIX, WAVELENGTH, 0.5, 40, 24),
    (1.2e-5, -3e-6, 50e-3, 25e-6, 5.5e-6, 532e-9, 1, 128, 96),
    (0.0, 0.0, 50e3, 25.0, PIX, WAVELENGTH, 0, 1, 1),
    (-40.0, 25.0, 30e3, 15.0, PIX, WAVELENGTH, 1, 301, 260),  # copied by a team of threads
    (10.0, 0.0, 30e3, 15.0, PIX, WAVELENGTH, 0, 70000, 1),
    (3.0, -8.0, 40e3, 20.0, PIX, WAVELENGTH, 0, 1025, 1024),  # past the caches
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"N{c[6]}-{c[7]}x{c[8]}")
def test_model_and_jacobian_are_the_cores_bits(case, core_reference):
    x, y, z, r, pix, lam, N, rows, cols = case
    ref = core_reference("model", *case)
    ref_g, ref_J = core_reference("jacobian", *case)
    for threads in (1, 6):
        g = zerpina.model(x, y, z, r, pix, lam, (rows, cols), N=N, threads=threads)
        assert g.shape == (rows, cols) and g.dtype == np.float64 and g.flags.c_contiguous
        np.testing.assert_array_equal(bits(g), bits(ref))

        g2, J = zerpina.jacobian(x, y, z, r, pix, lam, (rows, cols), N=N, threads=threads)
        assert J.shape == (rows, cols, 4) and J.flags.c_contiguous
        np.testing.assert_array_equal(bits(g2), bits(ref_g))
        np.testing.assert_array_equal(bits(g2), bits(ref))
        # The least-squares layout: row m of J.reshape(-1, 4) is pixel m of g.ravel().
        flat = J.reshape(-1, 4)
        for k in range(4):
            np.testing.assert_array_equal(bits(flat[:, k]), bits(ref_J[k].ravel()))
            np.testing.assert_array_equal(bits(J[:, :, k]), bits(ref_J[k]))


def formula(x, y, z, r, pix, lam, N, rows, cols):
    """The model written from its formula with scipy.special.j1, in float64."""
    p = pix * N if N > 1 else pix
    xs = np.floor(-rows / 2) * p + np.arange(rows) * p - x
    ys = np.floor(-cols / 2) * p + np.arange(cols) * p - y
    dx, dy = np.meshgrid(xs, ys, indexing="ij")
    rho = np.hypot(dx, dy)
    kj = 2 * np.pi * r / (lam * z)
    u = kj * rho
    with np.errstate(invalid="ignore", divide="ignore"):
        jinc = np.where(u == 0, 0.5, scipy.special.j1(u) / u)
    g = np.pi * r**2 / (lam * z) * jinc * np.sin(np.pi / (lam * z) * rho**2)
    if N != 0:
        kc = np.pi * N * pix / (lam * z)
        g = g * np.sinc(kc * dx / np.pi) * np.sinc(kc * dy / np.pi)
    return g


@pytest.mark.parametrize("N", [0, 1, 2])
def test_jacobian_matches_central_differences_of_the_formula(N):
    # An asymmetric particle on a non-square image: a swap of x and y or of rows and columns shows.
    p = dict(x=9.7, y=-16.2, z=15e3, r=11.0)
    rows, cols = 40, 56
    args = (PIX, WAVELENGTH, N, rows, cols)
    g, J = zerpina.jacobian(*p.values(), PIX, WAVELENGTH, (rows, cols), N=N)
    amplitude = np.pi * p["r"] ** 2 / (WAVELENGTH * p["z"])
    np.testing.assert_allclose(g, formula(*p.values(), *args), rtol=0, atol=1e-7 * amplitude)
    for k, name in enumerate(p):
        h = 1e-4 * (p[name] if name in ("z", "r") else PIX)
        up, down = dict(p), dict(p)
        up[name] += h
        down[name] -= h
        numeric = (formula(*up.values(), *args) - formula(*down.values(), *args)) / (2 * h)
        scale = np.abs(numeric).max()
        np.testing.assert_allclose(J[:, :, k], numeric, rtol=0, atol=1e-5 * scale, err_msg=name)


@pytest.mark.parametrize("kind", ["interference", "opaque"])
def test_thread_counts_give_identical_bits(kind):
    # Large enough that the copy into C order runs on a team (the opaque model's its own).
    args = (12.0, -30.0, 25e3, 18.0, PIX, WAVELENGTH, (300, 257))
    for N in (0, 1.5):
        g1 = zerpina.model(*args, N=N, threads=1, model=kind)
        j1 = zerpina.jacobian(*args, N=N, threads=1, model=kind)
        for threads in (2, 3, 6, 10**6, None):
            g = zerpina.model(*args, N=N, threads=threads, model=kind)
            np.testing.assert_array_equal(bits(g), bits(g1))
            g, J = zerpina.jacobian(*args, N=N, threads=threads, model=kind)
            np.testing.assert_array_equal(bits(g), bits(j1[0]))
            np.testing.assert_array_equal(bits(J), bits(j1[1]))


def test_scalars_of_any_real_kind_give_the_same_image():
    ref = zerpina.model(3.0, -2.0, 20000.0, 10.0, 5.5, 0.5, (20, 30), N=1.0, threads=1)
    variants = [
        (np.float64(3), np.int32(-2), 20000, np.array(10.0), np.float32(5.5), 0.5,
         np.array([20, 30]), np.int8(1), np.int64(1)),
        (3, -2, np.uint16(20000), 10, 5.5, np.array(0.5), [20, 30], 1, 1),
    ]
    for x, y, z, r, pix, lam, shape, N, threads in variants:
        g = zerpina.model(x, y, z, r, pix, lam, shape, N=N, threads=threads)
        np.testing.assert_array_equal(bits(g), bits(ref))


def test_results_are_new_arrays():
    a = zerpina.model(0, 0, 20e3, 10.0, PIX, WAVELENGTH, (16, 16))
    keep = a.copy()
    a[:] = 7
    b = zerpina.model(0, 0, 20e3, 10.0, PIX, WAVELENGTH, (16, 16))
    np.testing.assert_array_equal(b, keep)
    g, J = zerpina.jacobian(0, 0, 20e3, 10.0, PIX, WAVELENGTH, (16, 16))
    assert a.base is None or a.base is not b.base
    assert not np.shares_memory(g, J)
