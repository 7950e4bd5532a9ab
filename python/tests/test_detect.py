"""zerpina.detect and zerpina.model_many: a frame of known particles found as a table, the
empty cases, the GIL released, bad input refused with a clear error."""

import threading

import numpy as np
import pandas as pd
import pytest

import zerpina

PIX, LAMBDA = 5.5, 0.532
TRUTH = np.array([[-300.0, 200.0, 20000.0, 25.0],
                  [250.0, -150.0, 45000.0, 30.0],
                  [150.0, 400.0, 70000.0, 20.0]])
RANGES = dict(z_range=(10000.0, 100000.0), r_range=(10.0, 40.0))


def frame(shape=(256, 256), sigma=0.003, seed=4):
    image = zerpina.model_many(TRUTH, PIX, LAMBDA, shape, offset=1.0)
    return image + np.random.default_rng(seed).normal(0.0, sigma, shape)


def test_finds_each_particle_within_its_uncertainties():
    found = zerpina.detect(frame(), PIX, LAMBDA, **RANGES, threads=3)
    assert list(found.columns[:12]) == ["x", "y", "z", "r", "amplitude", "offset", "x_err",
                                        "y_err", "z_err", "r_err", "amplitude_err", "offset_err"]
    assert list(found.columns[12:]) == ["snr", "variance", "iterations", "status", "success"]
    assert len(found) == len(TRUTH)
    assert found["success"].all()
    assert (np.diff(found["snr"]) <= 0).all()
    for x, y, z, r in TRUTH:
        row = found.iloc[np.argmin(np.hypot(found.x - x, found.y - y))]
        for name, value in (("x", x), ("y", y), ("z", z)):
            assert abs(row[name] - value) <= 3 * row[name + "_err"], (name, row[name], value)
    assert found.attrs["noise"] == pytest.approx(0.003, rel=0.3)
    assert found.attrs["missing"] == 0
    one = zerpina.detect(frame(), PIX, LAMBDA, **RANGES, threads=1)
    pd.testing.assert_frame_equal(one, found, check_exact=True)
    strongest = zerpina.detect(frame(), PIX, LAMBDA, **RANGES, max_particles=1)
    assert len(strongest) == 1 and strongest.snr[0] == found.snr[0]


def test_model_many_sums_the_models_and_takes_a_table():
    shape = (60, 50)
    expect = np.full(shape, 0.5)
    for x, y, z, r in TRUTH:
        expect += 2.0 * zerpina.model(x / 4, y / 4, z, r, PIX, LAMBDA, shape)
    parts = pd.DataFrame({"x": TRUTH[:, 0] / 4, "y": TRUTH[:, 1] / 4, "z": TRUTH[:, 2],
                          "r": TRUTH[:, 3], "amplitude": 2.0, "offset": 0.5})
    image = zerpina.model_many(parts, PIX, LAMBDA, shape)
    assert image.shape == shape
    np.testing.assert_allclose(image, expect, atol=1e-6)
    assert np.array_equal(image, zerpina.model_many(parts, PIX, LAMBDA, shape, threads=5))
    assert np.array_equal(zerpina.model_many(np.empty((0, 4)), PIX, LAMBDA, shape),
                          np.zeros(shape))


@pytest.mark.parametrize("image", [np.ones((64, 64)), np.full((64, 64), np.nan),
                                   np.random.default_rng(1).normal(size=(64, 64))],
                         ids=["constant", "all missing", "noise"])
def test_nothing_to_find_gives_an_empty_table_of_the_same_columns(image):
    found = zerpina.detect(image, PIX, LAMBDA, **RANGES)
    assert len(found) == 0
    assert "x_err" in found.columns and "success" in found.columns


def test_missing_pixels_are_counted():
    image = frame()
    image[:, 200] = np.nan
    found = zerpina.detect(image, PIX, LAMBDA, **RANGES)
    assert found.attrs["missing"] == 256
    assert len(found) == len(TRUTH)


def test_detect_releases_the_gil():
    image = frame()
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        zerpina.detect(image, PIX, LAMBDA, **RANGES, threads=1))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 2
    pd.testing.assert_frame_equal(results[0], results[1], check_exact=True)


@pytest.mark.parametrize("change, error, text", [
    (dict(z_range=(0.0, 1.0)), ValueError, "z_range"),
    (dict(r_range=(5.0, 1.0)), ValueError, "r_range"),
    (dict(threshold=0.0), ValueError, "threshold"),
    (dict(threshold=np.nan), ValueError, "threshold"),
    (dict(margin=-1), ValueError, "margin"),
    (dict(margin=2.5), TypeError, "margin"),
    (dict(max_particles=0), ValueError, "max_particles"),
    (dict(noise=-1.0), ValueError, "noise"),
    (dict(threads=0), ValueError, "threads"),
])
def test_bad_options_are_refused(change, error, text):
    kwargs = dict(RANGES, **change)
    with pytest.raises(error, match=text):
        zerpina.detect(np.ones((32, 32)), PIX, LAMBDA, **kwargs)


def test_bad_frames_and_geometry_are_refused():
    with pytest.raises(ValueError, match="frame"):
        zerpina.detect(np.ones(10), PIX, LAMBDA, **RANGES)
    with pytest.raises(TypeError, match="frame"):
        zerpina.detect(np.ones((4, 4), complex), PIX, LAMBDA, **RANGES)
    with pytest.raises(ValueError, match="bad frame"):
        zerpina.detect(np.ones((32, 32)), -1.0, LAMBDA, **RANGES)
    with pytest.raises(ValueError, match="4 or 6 columns"):
        zerpina.model_many(np.ones((2, 5)), PIX, LAMBDA, (8, 8))
