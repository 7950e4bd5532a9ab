"""zerpina.fit, fit_many, estimate and estimate_many on synthetic regions of known particles."""

import numpy as np
import pytest

import zerpina
from conftest import PIX, WAVELENGTH, bits

# An asymmetric particle (x != y, off centre) on a non-square region: x belongs to the rows.
TRUTH = dict(x=7.9, y=-13.4, z=18e3, r=11.0, amplitude=3000.0, offset=1000.0)
SHAPE = (48, 64)
SIGMA = 4.0
NAMES = list(TRUTH)


def synthetic(count, seed):
    rng = np.random.default_rng(seed)
    t = TRUTH
    clean = t["offset"] + t["amplitude"] * zerpina.model(t["x"], t["y"], t["z"], t["r"], PIX,
                                                         WAVELENGTH, SHAPE)
    return clean + rng.normal(0, SIGMA, (count,) + SHAPE)


def start_near(rng):
    t = TRUTH
    return [t["x"] + rng.uniform(-2, 2), t["y"] + rng.uniform(-2, 2), t["z"] * rng.uniform(0.97, 1.03),
            t["r"] * rng.uniform(0.95, 1.05), t["amplitude"] * 0.9, t["offset"] + 5]


@pytest.fixture(scope="module")
def batch():
    stack = synthetic(40, seed=1)
    rng = np.random.default_rng(2)
    starts = np.array([start_near(rng) for _ in stack])
    return stack, starts, zerpina.fit_many(stack, starts, PIX, WAVELENGTH, threads=4)


def test_fit_finds_the_particle_within_three_sigma():
    data = synthetic(1, seed=5)[0]
    res = zerpina.fit(data, start_near(np.random.default_rng(6)), PIX, WAVELENGTH)
    assert res.success and res.status > 0 and res.message
    assert res.iterations >= 1 and res.evaluations >= res.iterations
    for name in NAMES:
        value, err = getattr(res, name), getattr(res, name + "_err")
        assert err > 0 and abs(value - TRUTH[name]) < 3 * err, (name, value, err)
    # The swap of x and y would put the particle at (-13.4, 7.9).
    assert abs(res.x - TRUTH["x"]) < 0.5 and abs(res.y - TRUTH["y"]) < 0.5
    assert res.variance == pytest.approx(SIGMA**2, rel=0.1)
    np.testing.assert_array_equal(res.params, [getattr(res, n) for n in NAMES])


def test_fit_many_is_calibrated(batch):
    _, _, table = batch
    assert table.index.name == "region" and len(table) == 40
    assert table["success"].all()
    for name in NAMES:
        pulls = (table[name] - TRUTH[name]) / table[name + "_err"]
        assert abs(pulls.mean()) < 0.6, name
        assert 0.6 < pulls.std() < 1.5, name
    assert table["variance"].median() == pytest.approx(SIGMA**2, rel=0.05)


def test_a_fit_many_row_is_fit(batch):
    stack, starts, table = batch
    columns = NAMES + [n + "_err" for n in NAMES] + ["variance"]
    for k in (0, 17, 39):
        res = zerpina.fit(stack[k], starts[k], PIX, WAVELENGTH, threads=1)
        row = table.loc[k]
        np.testing.assert_array_equal(bits(row[columns].to_numpy(float)),
                                      bits([getattr(res, c) for c in columns]))
        assert (row["iterations"], row["evaluations"], row["status"], row["message"]) == (
            res.iterations, res.evaluations, res.status, res.message)


def test_fit_runs_on_the_calling_thread_and_checks_threads(batch):
    stack, starts, _ = batch
    one = zerpina.fit(stack[3], starts[3], PIX, WAVELENGTH, threads=1)
    for threads in (4, None):
        other = zerpina.fit(stack[3], starts[3], PIX, WAVELENGTH, threads=threads)
        np.testing.assert_array_equal(bits(other.params), bits(one.params))
        assert other.evaluations == one.evaluations
    with pytest.raises(ValueError, match="threads must be at least 1"):
        zerpina.fit(stack[3], starts[3], PIX, WAVELENGTH, threads=0)


def test_fit_many_is_the_same_on_any_thread_count(batch):
    stack, starts, table = batch
    for threads in (1, 3, None):
        other = zerpina.fit_many(stack, starts, PIX, WAVELENGTH, threads=threads)
        assert other.equals(table)


def test_four_parameters_missing_pixels_and_failed_regions():
    t = TRUTH
    clean = zerpina.model(t["x"], t["y"], t["z"], t["r"], PIX, WAVELENGTH, SHAPE)
    stack = np.stack([clean, clean, clean, clean])
    stack[1, 3, 4] = np.nan
    stack[1, 5, :] = -np.inf
    stack[3] = np.nan
    starts = np.array([[t["x"] + 1, t["y"] - 1, t["z"] * 1.02, t["r"] * 0.97]] * 4)
    starts[2, 0] = np.inf
    table = zerpina.fit_many(stack, starts, PIX, WAVELENGTH)
    assert list(table.columns) == ["x", "y", "z", "r", "x_err", "y_err", "z_err", "r_err",
                                   "variance", "iterations", "evaluations", "status", "success",
                                   "message", "pixels"]
    assert table["success"].tolist() == [True, True, False, False]
    assert table["status"].tolist()[2:] == [-1, -3]
    n = SHAPE[0] * SHAPE[1]
    assert table["pixels"].tolist() == [n, n - 1 - SHAPE[1], 0, 0]
    assert table.loc[0, "x"] == pytest.approx(t["x"], abs=1e-6)
    assert table.loc[1, "x"] == pytest.approx(t["x"], abs=1e-6)
    res = zerpina.fit(clean, starts[0], PIX, WAVELENGTH)
    assert res.amplitude is None and res.offset is None and res.amplitude_err is None
    assert res.params.shape == (4,) and res.pixels == n
    bad = zerpina.fit(stack[0], starts[2], PIX, WAVELENGTH)
    assert not bad.success and bad.status == -1 and np.isnan(bad.x)
    empty = zerpina.fit(stack[3], starts[0], PIX, WAVELENGTH)
    assert empty.status == -3 and np.isnan(empty.x)


def test_masked_pixels_are_missing_and_a_matrix_is_a_plain_array(batch):
    stack, starts, table = batch
    mask = np.zeros(stack.shape, bool)
    mask[:, :, :20] = True  # a masked border
    mask[:, 30, 40] = True
    masked = np.ma.masked_array(stack, mask=mask)
    holed = np.where(mask, np.nan, stack)
    via_mask = zerpina.fit_many(masked, starts, PIX, WAVELENGTH)
    assert via_mask.equals(zerpina.fit_many(holed, starts, PIX, WAVELENGTH))
    assert (via_mask["pixels"] == np.count_nonzero(~mask[0])).all()
    assert via_mask["success"].all()
    # Fewer pixels, larger uncertainties; the fits still land.
    assert (via_mask["z_err"] > table["z_err"]).all()
    pulls = (via_mask["z"] - TRUTH["z"]) / via_mask["z_err"]
    assert (abs(pulls) < 4).all()
    one = zerpina.fit(masked[3], starts[3], PIX, WAVELENGTH, threads=1)
    assert bits(one.params).tolist() == bits(via_mask.loc[3, NAMES].to_numpy(float)).tolist()
    ranges = dict(z_range=(5e3, 60e3), r_range=(3.0, 30.0))
    center = (TRUTH["x"], TRUTH["y"])
    np.testing.assert_array_equal(
        bits(zerpina.estimate(masked[0], center, PIX, WAVELENGTH, **ranges)),
        bits(zerpina.estimate(holed[0], center, PIX, WAVELENGTH, **ranges)))
    np.testing.assert_array_equal(
        bits(zerpina.estimate_many(masked[:2], [center] * 2, PIX, WAVELENGTH, **ranges)),
        bits(zerpina.estimate_many(holed[:2], [center] * 2, PIX, WAVELENGTH, **ranges)))
    # A masked start value is missing too: that fit fails as for NaN.
    start = np.ma.masked_array(starts[0], mask=[False, False, True, False, False, False])
    assert zerpina.fit(stack[0], start, PIX, WAVELENGTH).status == -1
    # np.matrix: the 2-D array it holds.
    as_matrix = zerpina.fit(np.matrix(stack[5]), starts[5], PIX, WAVELENGTH, threads=1)
    plain = zerpina.fit(stack[5], starts[5], PIX, WAVELENGTH, threads=1)
    np.testing.assert_array_equal(bits(as_matrix.params), bits(plain.params))


def test_estimate_gives_a_start_that_fits():
    ranges = dict(z_range=(5e3, 60e3), r_range=(3.0, 30.0))
    stack = synthetic(3, seed=9)
    centers = [(TRUTH["x"] + 1, TRUTH["y"] - 1)] * 3
    start = zerpina.estimate(stack[0], centers[0], PIX, WAVELENGTH, **ranges)
    assert start.shape == (6,)
    assert start[2] == pytest.approx(TRUTH["z"], rel=0.15)
    assert start[3] == pytest.approx(TRUTH["r"], rel=0.25)
    res = zerpina.fit(stack[0], start, PIX, WAVELENGTH)
    assert res.success and abs(res.z - TRUTH["z"]) < 3 * res.z_err
    stack[1, 0, 0] = np.inf  # a missing pixel
    stack[2].flat[3:] = np.nan  # too few pixels left
    starts = zerpina.estimate_many(stack, centers, PIX, WAVELENGTH, threads=2, **ranges)
    np.testing.assert_array_equal(bits(starts[0]), bits(start))
    assert np.isfinite(starts[1]).all() and np.isnan(starts[2]).all()
    table = zerpina.fit_many(stack, starts, PIX, WAVELENGTH)
    assert table["success"].tolist() == [True, True, False]


def test_no_regions_give_an_empty_table():
    empty = np.zeros((0,) + SHAPE)
    table = zerpina.fit_many(empty, np.zeros((0, 6)), PIX, WAVELENGTH)
    assert len(table) == 0 and "amplitude_err" in table.columns
    starts = zerpina.estimate_many(empty, np.zeros((0, 2)), PIX, WAVELENGTH, z_range=(1e3, 1e4),
                                   r_range=(1.0, 2.0))
    assert starts.shape == (0, 6)
