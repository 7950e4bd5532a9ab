"""The model choice (interference or opaque) through every layer, normalise, fit regions sized from the depth, and bright near discs found at their true minimum."""

import numpy as np
import pandas as pd
import pytest

import zerpina
import _propagated
from _propagated import quadrature_disc
from conftest import PIX, WAVELENGTH, bits
from zerpina import cli

# An opaque particle far enough that its fringes outgrow 64 pixels.
TRUTH = dict(x=7.9, y=-13.4, z=50e3, r=25.0)
START = [9.0, -12.0, 47e3, 23.0]


def opaque_disc(x, y, z, r, shape):
    return quadrature_disc(x, y, z, r, PIX, WAVELENGTH, shape)


@pytest.fixture(scope="module")
def disc():
    return opaque_disc(TRUTH["x"], TRUTH["y"], TRUTH["z"], TRUTH["r"], (64, 64))


def _within(values, errors, truth, sigmas=4.0):
    for name, want in truth.items():
        assert abs(values[name] - want) < sigmas * errors[name], (name, values[name], want)


def test_our_opaque_image_is_the_propagated_disc(disc):
    image = zerpina.model(*TRUTH.values(), PIX, WAVELENGTH, (64, 64), model="opaque")
    assert np.abs(image - disc).max() < 1e-3 * np.ptp(disc)


@pytest.mark.parametrize("how", ["fit 6", "fit 4", "fit_many", "estimate"])
def test_opaque_fits_of_a_propagated_disc_recover_it(disc, how):
    rng = np.random.default_rng(3)
    level = 1.0 if how == "fit 4" else 1.7
    data = level * disc + rng.normal(0.0, 0.003 * level, disc.shape)
    optics = (PIX, WAVELENGTH)
    if how == "fit_many":
        row = zerpina.fit_many(np.stack([data, data]), [START + [0, 1]] * 2, *optics,
                               model="opaque").iloc[1]
        res = {k: row[k] for k in row.index}
    else:
        start = START if how == "fit 4" else START + [0.0, 1.0]
        if how == "estimate":
            start = zerpina.estimate(data, START[:2], *optics, z_range=(20e3, 100e3),
                                     r_range=(10, 40), model="opaque")
        res = zerpina.fit(data, start, *optics, model="opaque")._asdict()
    assert res["success"]
    errors = {k: res[k + "_err"] for k in TRUTH}
    _within(res, errors, TRUTH)
    if how != "fit 4":
        assert abs(res["offset"] - level) < 4 * res["offset_err"]
        assert res["amplitude"] == -4 * res["offset"]
        assert res["amplitude_err"] == 4 * res["offset_err"]
    # The interference model on the same data: a dark particle, its amplitude negative.
    if how == "fit 6":
        dark = zerpina.fit(data, START + [1.0, 1.0], *optics)
        assert dark.amplitude < 0


def test_every_layer_uses_the_model_it_is_given(disc):
    data = 1.2 * disc
    one = zerpina.fit(data, START + [0, 1], PIX, WAVELENGTH, model="opaque")
    table = zerpina.fit_many(data[None], [START + [0, 1]], PIX, WAVELENGTH, model="opaque")
    assert bits(table.loc[0, ["x", "y", "z", "r", "amplitude", "offset"]]).tolist() == \
        bits(one.params).tolist()
    ranges = dict(z_range=(20e3, 100e3), r_range=(10, 40))
    assert bits(zerpina.estimate_many(data[None], [START[:2]], PIX, WAVELENGTH, model="opaque",
                                      **ranges)[0]).tolist() == \
        bits(zerpina.estimate(data, START[:2], PIX, WAVELENGTH, model="opaque", **ranges)).tolist()
    image = zerpina.model(*START, PIX, WAVELENGTH, (40, 48), model="opaque")
    g, J = zerpina.jacobian(*START, PIX, WAVELENGTH, (40, 48), model="opaque")
    assert bits(g).tolist() == bits(image).tolist() and J.shape == (40, 48, 4)
    # One particle: offset + c (I - 1), c the frame's offset where the table has none.
    many = zerpina.model_many([START], PIX, WAVELENGTH, (40, 48), model="opaque", offset=3.0)
    np.testing.assert_allclose(many, 3.0 * image, rtol=1e-14, atol=1e-14)
    assert zerpina.model_many(np.empty((0, 4)), PIX, WAVELENGTH, (4, 4), model="opaque").max() == 1


BAD = [
    lambda m: zerpina.model(*START, PIX, WAVELENGTH, (8, 8), model=m),
    lambda m: zerpina.jacobian(*START, PIX, WAVELENGTH, (8, 8), model=m),
    lambda m: zerpina.fit(np.ones((8, 8)), START, PIX, WAVELENGTH, model=m),
    lambda m: zerpina.fit_many(np.ones((1, 8, 8)), [START], PIX, WAVELENGTH, model=m),
    lambda m: zerpina.estimate(np.ones((8, 8)), (0, 0), PIX, WAVELENGTH, z_range=(1, 2),
                               r_range=(1, 2), model=m),
    lambda m: zerpina.estimate_many(np.ones((1, 8, 8)), [(0, 0)], PIX, WAVELENGTH,
                                    z_range=(1, 2), r_range=(1, 2), model=m),
    lambda m: zerpina.detect(np.ones((8, 8)), PIX, WAVELENGTH, z_range=(1, 2), r_range=(1, 2),
                             model=m),
    lambda m: zerpina.model_many([START], PIX, WAVELENGTH, (8, 8), model=m),
    lambda m: zerpina.track(np.ones((2, 8, 8)), [START], PIX, WAVELENGTH, model=m),
    lambda m: zerpina.track(np.ones((2, 8, 8)), "detect", PIX, WAVELENGTH, z_range=(1, 2),
                            r_range=(1, 2), model=m),
    lambda m: zerpina.fit_detections(np.ones((2, 8, 8)), {"frame": [0], "x": [0], "y": [0],
                                                          "z": [1e3], "r": [5]},
                                     PIX, WAVELENGTH, model=m),
    lambda m: zerpina.detect_frames(np.ones((2, 8, 8)), PIX, WAVELENGTH, z_range=(1, 2),
                                    r_range=(1, 2), model=m),
]


@pytest.mark.parametrize("call", BAD)
@pytest.mark.parametrize("name", ["foo", "Opaque", None])
def test_a_model_that_does_not_exist_names_the_choices(call, name):
    with pytest.raises(ValueError, match=f"model must be 'interference' or 'opaque', not "
                                         f"{name!r}"):
        call(name)


def test_the_command_refuses_a_model_in_one_line(tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["rec.tif", "--pix", "5.5", "--wavelength", "0.532", "--start", "0,0,1,1",
                  "--model", "foo", "-o", str(tmp_path / "o.csv")])
    assert exit_.value.code == 2
    error = capsys.readouterr().err.strip().splitlines()[-1]
    assert "--model: invalid choice: 'foo'" in error and "'opaque'" in error


# Bright near discs (A = pi r^2 / (lambda z) about 4-5, Fresnel numbers 1.2-1.5), drawn by the
# angular spectrum of their mask, where the far-field start led to a false minimum (z 10-20 %
# too far, r 5 % too small) with z_err some 50 times smaller than its error.
BRIGHT = [(70.0, 6e3), (80.0, 10e3)]


@pytest.fixture(scope="module", params=BRIGHT, ids=lambda c: f"r{c[0]:.0f}-z{c[1] / 1e3:.0f}mm")
def bright(request):
    r, z = request.param
    shape = (256, 256)
    x, y = 2.1, -1.7
    clean = _propagated.frame([[x, y, z, r]], PIX, WAVELENGTH, shape)
    truth = (*_propagated.effective_centre(x, y, r, PIX, shape), z,
             _propagated.effective_radius(x, y, r, PIX, shape))
    return clean + np.random.default_rng(5).normal(0.0, 0.01, shape), truth


@pytest.mark.parametrize("how", ["estimate", "detect"])
def test_a_bright_near_disc_is_found_at_its_true_minimum(bright, how):
    data, (x, y, z, r) = bright
    ranges = dict(z_range=(1.5e3, 30e3), r_range=(10.0, 120.0))
    optics = (PIX, WAVELENGTH, 1)  # the frame's pixels are averages
    if how == "estimate":
        start = zerpina.estimate(data, (0.0, 0.0), *optics, model="opaque", **ranges)
        res = zerpina.fit(data, start, *optics, model="opaque")._asdict()
    else:
        found = zerpina.detect(data, *optics, model="opaque", **ranges)
        assert len(found) >= 1
        row = found.iloc[np.argmin(np.hypot(found["x"] - x, found["y"] - y))]
        res = {k: row[k] for k in row.index}
    # Never a wrong minimum with success: here the truth is reached (the reference is exact to
    # some 0.05 % of z at these depths, a few z_err: hence 1 %, and r within 0.2 um).
    assert res["success"]
    assert abs(res["z"] - z) < 0.01 * z, (res["z"], res["z_err"], z)
    assert abs(res["r"] - r) < 0.2, (res["r"], r)


# Near discs (Fresnel numbers 0.4-1.5) drawn by the exact angular spectrum: the paraxial image's
# best fit lies 1.7-1.9 um too far (a mean pull of z of 3.3-4 over these draws at 1 % noise); the
# opaque fit reports the exactly propagated disc's depth.
NEAR = [(25.0, 2.5e3), (35.0, 3e3), (40.0, 2e3)]


@pytest.mark.parametrize("r, z", NEAR, ids=lambda v: f"{v:g}")
def test_a_near_disc_is_fitted_at_its_exact_depth(r, z):
    shape = (64, 64)
    x, y = 1.3, -0.7
    clean = _propagated.frame([[x, y, z, r]], PIX, WAVELENGTH, shape)
    truth = [*_propagated.effective_centre(x, y, r, PIX, shape), z,
             _propagated.effective_radius(x, y, r, PIX, shape)]
    rng = np.random.default_rng(5)
    pulls = []
    for _ in range(6):
        data = clean + rng.normal(0.0, 0.01, shape)
        res = zerpina.fit(data, truth + [0.0, 1.0], PIX, WAVELENGTH, 1, model="opaque")
        assert res.success
        pulls.append((res.z - z) / res.z_err)
    assert abs(np.mean(pulls)) < 1.5, pulls


@pytest.mark.xfail(reason="the core detector fits with the interference model until it takes "
                          "DetectOptions::model", strict=False)
def test_dark_particles_are_detected_with_the_opaque_model():
    truth = np.array([[-300.0, -250.0, 30e3, 25.0], [250.0, 300.0, 60e3, 20.0]])
    frame = zerpina.model_many(truth, PIX, WAVELENGTH, (256, 256), model="opaque")
    frame += np.random.default_rng(0).normal(0.0, 0.003, frame.shape)
    found = zerpina.detect(frame, PIX, WAVELENGTH, z_range=(10e3, 100e3), r_range=(5, 50),
                           model="opaque")
    assert len(found) == 2
    for x, y, z, r in truth:
        row = found.iloc[np.argmin(np.hypot(found["x"] - x, found["y"] - y))]
        assert abs(row["x"] - x) < 0.5 * PIX and abs(row["z"] - z) < 0.02 * z
        assert row["amplitude"] == -4 * row["offset"]


# ---- normalise ------------------------------------------------------------------------------


def _beam(shape):
    rows, cols = np.mgrid[:shape[0], :shape[1]]
    return 1000.0 * np.exp(-((rows - 70.0) ** 2 + (cols - 50.0) ** 2) / (2 * 400.0 ** 2))


def test_normalise_divides_by_the_background_or_a_smoothed_copy(disc):
    shape = (256, 256)
    particle = np.ones(shape)
    particle[96:160, 96:160] = disc
    beam = _beam(shape)
    frame = beam * particle
    np.testing.assert_allclose(zerpina.normalise(frame, beam), particle, rtol=1e-13)
    # No background: the beam divided out, the particle's pattern kept (its fringes average
    # out over the 50 pixels; a few per cent of its depth is left in the smoothed copy).
    ratio = zerpina.normalise(frame)
    inner = (slice(40, -40), slice(40, -40))
    assert np.abs(ratio[inner] - particle[inner]).max() < 0.1 * np.ptp(disc)
    fitted = zerpina.fit(ratio[96:160, 96:160], START + [0, 1], PIX, WAVELENGTH, model="opaque")
    assert abs(fitted.z - TRUTH["z"]) < 0.02 * TRUTH["z"] and abs(fitted.offset - 1) < 0.05
    # A missing pixel stays missing and is left out of its neighbours' averages.
    holed = frame.copy()
    holed[128, 20] = np.nan
    out = zerpina.normalise(holed)
    assert np.isnan(out[128, 20]) and np.isfinite(np.delete(out.ravel(), 128 * 256 + 20)).all()
    assert abs(out[128, 21] - ratio[128, 21]) < 1e-3


@pytest.mark.parametrize("background, smooth, error", [
    (np.ones((4, 5)), 50.0, "background has shape"),
    (np.zeros((4, 4)), 50.0, "no finite pixel > 0"),
    (np.full((4, 4), np.nan), 50.0, "no finite pixel > 0"),
    (None, 0.0, "smooth must be finite and > 0"),
    (None, np.nan, "smooth must be finite and > 0"),
])
def test_normalise_refuses_backgrounds_it_cannot_divide_by(background, smooth, error):
    with pytest.raises(ValueError, match=error):
        zerpina.normalise(np.ones((4, 4)), background, smooth=smooth)


def test_dead_pixels_of_the_background_are_missing_pixels():
    bg = np.array([[2.0, 0.0], [np.nan, -1.0]])
    out = zerpina.normalise(np.full((2, 2), 4.0), bg)
    assert out[0, 0] == 2.0 and np.isnan(out.ravel()[1:]).all()


# ---- regions from the depth -----------------------------------------------------------------


@pytest.mark.parametrize("z, N, side", [
    (5e3, 0, 64),           # near: the least region
    (50e3, 0, 119),         # 2 sqrt(4 lambda z) / pix
    (100e3, 0, 168),
    (1e6, 0, 192),          # far: three times the least
    (-50e3, 0, 119),        # z as a magnitude
    (np.nan, 0, 64),
    (200e3, 2, 119),        # pixel-integrated with N = 2: the pitch is 2 pix
])
def test_region_side_is_the_detectors_rule(z, N, side):
    assert zerpina.region_side(z, PIX, WAVELENGTH, N) == side


def test_fits_cut_a_region_of_the_depths_side_unless_told():
    frame = 1.3 * opaque_disc(TRUTH["x"], TRUTH["y"], TRUTH["z"], TRUTH["r"], (200, 220))
    frame += np.random.default_rng(4).normal(0.0, 0.004, frame.shape)
    side = zerpina.region_side(START[2], PIX, WAVELENGTH)
    start = START + [0.0, 1.0]
    auto = zerpina.fit(frame, start, PIX, WAVELENGTH, model="opaque")
    assert auto.pixels == side * side and auto.success
    _within(auto._asdict(), {k: getattr(auto, k + "_err") for k in TRUTH}, TRUTH)  # frame's x, y
    assert zerpina.fit(frame, start, PIX, WAVELENGTH, model="opaque", region=500).pixels == \
        frame.size
    # A region no larger than the rule's side is fitted whole, as given.
    assert zerpina.fit(frame[68:132, 78:142], start, PIX, WAVELENGTH).pixels == 64 * 64
    table = zerpina.fit_many(np.stack([frame, frame]), [start, start], PIX, WAVELENGTH,
                             model="opaque")
    assert (table["pixels"] == side * side).all()
    assert bits(table.loc[1, ["x", "y", "z", "r"]]).tolist() == bits(auto.params[:4]).tolist()


# ---- recordings -----------------------------------------------------------------------------

SHAPE = (160, 320)
Y_APART = (-440.0, 440.0)  # neighbours: their regions' reach overlaps


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Ten frames of two opaque particles drifting on a beam, a 16-bit TIFF, its background and a
    table of detections; truth (frames, particles, x y z)."""
    import tifffile

    folder = tmp_path_factory.mktemp("opaque")
    beam = _beam(SHAPE)
    rng = np.random.default_rng(11)
    truth = np.array([[[TRUTH["x"] + 1.5 * k, y - k, TRUTH["z"] + 100 * k] for y in Y_APART]
                      for k in range(10)])
    frames = np.stack([beam * np.prod([opaque_disc(x, y, z, TRUTH["r"], SHAPE)
                                       for x, y, z in at], axis=0) + rng.normal(0, 3, SHAPE)
                       for at in truth])
    tifffile.imwrite(folder / "rec.tif", np.round(frames).astype(np.uint16), contiguous=True)
    tifffile.imwrite(folder / "bg.tif", beam.astype(np.float32))
    pd.DataFrame({"frame": np.arange(10).repeat(2), "x": truth[:, :, 0].ravel(),
                  "y": truth[:, :, 1].ravel()}).to_csv(folder / "det.csv", index=False)
    return folder, truth


def _near_truth(df, truth, tolerance=0.02):
    assert df["success"].all(), df[["frame", "message"]]
    df = df.sort_values(["frame", "y"])
    want = truth.reshape(-1, 3)
    assert np.abs(df["z"].to_numpy() - want[:, 2]).max() < tolerance * TRUTH["z"]
    assert np.abs(df["x"].to_numpy() - want[:, 0]).max() < 0.3 * PIX
    assert np.abs(df["r"].to_numpy() - TRUTH["r"]).max() < 2.5 * tolerance * TRUTH["r"]
    assert (df["amplitude"] == -4 * df["offset"]).all()


def test_recordings_fit_the_opaque_model_over_their_background(recording):
    folder, truth = recording
    rec, bg = folder / "rec.tif", folder / "bg.tif"
    starts = [[*p, TRUTH["r"]] for p in truth[0]]
    tracked = zerpina.track(rec, starts, PIX, WAVELENGTH, background=bg, model="opaque")
    _near_truth(tracked, truth)
    assert np.abs(tracked["offset"] - 1).max() < 0.01  # the ratio itself is fitted
    # The regions came from the depth: the same rows as with that side given.
    side = zerpina.region_side(truth[0, 0, 2], PIX, WAVELENGTH)
    given = zerpina.track(rec, starts, PIX, WAVELENGTH, background=bg, model="opaque",
                          region=side)
    pd.testing.assert_frame_equal(tracked, given)
    det = zerpina.fit_detections(rec, folder / "det.csv", PIX, WAVELENGTH, background=bg,
                                 model="opaque", z_range=(20e3, 100e3), r_range=(10, 40))
    _near_truth(det, truth)
    raw = zerpina.track(rec, starts, PIX, WAVELENGTH, model="opaque", neighbours=False)
    _near_truth(raw, truth)  # raw frames: c is the beam's level
    assert (raw["offset"] > 700).all()


def test_the_command_fits_the_opaque_model_in_every_mode(recording, tmp_path):
    folder, truth = recording
    common = [str(folder / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
              "--model", "opaque", "-q", "--threads", "2"]
    starts = []
    for p in truth[0]:
        starts += ["--start", ",".join(str(v) for v in [*p, TRUTH["r"]])]
    runs = {
        "start": (starts + ["--background", str(folder / "bg.tif")], 0.02),
        "smooth": (starts + ["--background", "smooth", "--smooth", "60"], 0.05),
        "detections": (["--detections", str(folder / "det.csv"), "--z-range", "20000,100000",
                        "--r-range", "10,40", "--background", str(folder / "bg.tif")], 0.02),
    }
    for name, (extra, tolerance) in runs.items():
        out = tmp_path / f"{name}.csv"
        assert cli.main(common + extra + ["-o", str(out)]) == 0, name
        _near_truth(pd.read_csv(out, float_precision="round_trip"), truth, tolerance)
    assert cli.main(common + starts + ["--smooth", "60", "-o", str(tmp_path / "x.csv")]) == 2
