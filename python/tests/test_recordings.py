"""Tracking and detections on synthetic recordings: accuracy, frame sources, geometry, backgrounds, lost particles and bad frames."""

import numpy as np
import pandas as pd
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")
from zerpina.frames import TiffFrames, median_background
from zerpina.regions import STATUS_BAD_FRAME, STATUS_LOST, Region

from _recordings import PIX, RADIUS, WAVELENGTH, assert_calibrated, diffusing, hologram


@pytest.fixture(scope="module")
def recording():
    return diffusing()


@pytest.mark.parametrize("frame_shape, size, x, y", [
    ((128, 128), (64, 64), 8.3, -12.9),
    ((127, 130), (33, 40), -101.0, 230.0),  # odd sizes, the region clipped at two borders
    ((96, 101), (64, 63), 250.0, -270.0),   # near a corner: a small clipped region
])
def test_region_coordinates_are_the_frames(frame_shape, size, x, y):
    region = Region.around(x, y, PIX, frame_shape, size)
    full = zerpina.model(x, y, 8000.0, RADIUS, PIX, WAVELENGTH, frame_shape)
    xr, yr = region.to_region(x, y, PIX)
    cut = zerpina.model(xr, yr, 8000.0, RADIUS, PIX, WAVELENGTH, region.shape)
    np.testing.assert_allclose(cut, region.cut(full), rtol=0, atol=1e-9 * np.abs(full).max())
    assert region.to_frame(xr, yr, PIX) == pytest.approx((x, y), abs=1e-12)
    # The region is centred on the particle's nearest pixel unless the frame clips it.
    if region.shape == size:
        assert abs(xr) <= PIX / 2 + 1e-9 and abs(yr) <= PIX / 2 + 1e-9


def test_outside_the_frame_is_no_region():
    assert Region.around(0.0, 64 * PIX, PIX, (128, 128), (64, 64)) is None
    assert Region.around(0.0, 63 * PIX, PIX, (128, 128), (64, 64)).shape == (64, 33)
    assert Region.around(np.nan, 0.0, PIX, (128, 128), (64, 64)) is None


@pytest.mark.parametrize("background", [None, "flat"])
def test_track_lands_within_three_sigma(recording, background):
    stack, truth = recording
    bg = np.full(stack.shape[1:], 1000.0) if background == "flat" else None
    start = [[truth[0, 0] + 3.0, truth[0, 1] - 2.0, truth[0, 2] * 1.03, RADIUS * 1.1]]
    df = zerpina.track(stack, start, PIX, WAVELENGTH, region=64, background=bg, threads=2)
    assert list(df["frame"]) == list(range(len(stack))) and (df["particle"] == 0).all()
    assert_calibrated(df, truth)
    # The fitted particle drawn on the whole frame is where the frame's hologram is.
    row = df.iloc[5]
    drawn = zerpina.model(row.x, row.y, row.z, row.r, PIX, WAVELENGTH, stack.shape[1:])
    want = hologram(truth[5, 0], truth[5, 1], truth[5, 2], RADIUS, stack.shape[1:])
    assert np.abs(drawn - want).max() < 0.05 * np.abs(want).max()
    if bg is None:
        assert np.allclose(df["amplitude"], 1000.0, rtol=0.05)
        assert np.allclose(df["offset"], 1000.0, rtol=0.01)
    else:
        assert np.allclose(df["amplitude"], 1.0, rtol=0.05)
        assert np.allclose(df["offset"], 0.0, atol=0.01)


def test_detections_land_within_three_sigma_with_and_without_z_and_r(recording):
    stack, truth = recording
    frames = np.arange(len(stack))
    table = pd.DataFrame({"frame": frames, "x": truth[:, 0] + 2.0, "y": truth[:, 1] - 2.0})
    searched = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, z_range=(4000, 16000),
                                      r_range=(10, 40), chunk=7, threads=3)
    assert_calibrated(searched, truth)
    table["z"], table["r"] = 7800.0, 22.0
    given = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, chunk=7, threads=3)
    assert_calibrated(given, truth)


def test_every_frame_source_gives_the_same_bits(tmp_path, recording):
    Image = pytest.importorskip("PIL.Image", reason="Debian: apt-get install python3-pil")

    stack = np.round(recording[0][:6]).astype(np.uint16)
    tifffile.imwrite(tmp_path / "rec.tif", stack)
    folder = tmp_path / "frames"
    folder.mkdir()
    for f, image in enumerate(stack):
        name = f"f{f:03d}." + ("png" if f % 2 else "tif")
        if f % 2:
            Image.fromarray(image).save(folder / name)
        else:
            tifffile.imwrite(folder / name, image)
    tifffile.imwrite(tmp_path / "flat.tif", np.full(stack.shape[1:], 1000, dtype=np.uint16))
    start = [[10.0, -10.0, 8000.0, 21.0]]
    runs = [zerpina.track(src, start, PIX, WAVELENGTH, background=tmp_path / "flat.tif")
            for src in (stack, tmp_path / "rec.tif", folder)]
    for other in runs[1:]:
        pd.testing.assert_frame_equal(runs[0], other, check_exact=True)
    assert runs[0]["success"].all()


def test_median_background_in_bands_is_the_median(tmp_path, recording):
    stack = np.round(recording[0][:9]).astype(np.uint16)
    tifffile.imwrite(tmp_path / "rec.tif", stack)
    source = TiffFrames(tmp_path / "rec.tif")
    whole = median_background(source)
    banded = median_background(source, memory=9 * 128 * 2 * 5)  # five rows per band
    assert np.array_equal(whole, np.median(stack, axis=0))
    assert np.array_equal(banded, whole)


def test_a_particle_that_leaves_the_frame_is_lost_from_then_on():
    shape, frames = (96, 96), 8
    xs = 150.0 + 40.0 * np.arange(frames)  # leaves the 96-row frame (edge at 264) at frame 3
    stack = np.stack([1.0 + hologram(x, 0.0, 8000.0, RADIUS, shape) for x in xs])
    df = zerpina.track(stack, [[xs[0], 0.0, 8000.0, RADIUS]], PIX, WAVELENGTH, region=48)
    status = df["status"].to_numpy()
    first = int(np.argmax(status == STATUS_LOST))
    assert first >= 2 and (status[:first] > 0).all() and (status[first:] == STATUS_LOST).all()
    assert df["x"][first:].isna().all()
    assert f"lost in frame {first}" in df["message"][frames - 1]
    assert "leaves the frame" in df["message"][first]


def test_bad_frames_fail_their_rows_and_the_rest_completes(tmp_path, recording):
    stack, truth = recording
    stack = np.round(stack[:8]).astype(np.uint16)
    folder = tmp_path / "frames"
    folder.mkdir()
    for f, image in enumerate(stack):
        tifffile.imwrite(folder / f"f{f:03d}.tif", image)
    (folder / "f003.tif").write_bytes(b"not an image at all")
    tifffile.imwrite(folder / "f005.tif", stack[5][:100])  # another size
    with_nan = stack.astype(np.float64)
    with_nan[2, 60:70, 60:70] = np.nan
    start = [[truth[0, 0], truth[0, 1], truth[0, 2], RADIUS]]
    table = pd.DataFrame({"frame": [0, 2, 4, 6, 9], "x": truth[[0, 2, 4, 6, 7], 0],
                          "y": truth[[0, 2, 4, 6, 7], 1], "z": 8000.0, "r": RADIUS})
    cases = [
        (zerpina.track(folder, start, PIX, WAVELENGTH, threads=1), {3: "unreadable", 5: "size"}),
        (zerpina.track(with_nan, start, PIX, WAVELENGTH), {2: "not finite"}),
        (zerpina.fit_detections(with_nan, table, PIX, WAVELENGTH, chunk=3),
         {2: "not finite", 9: "out of range"}),
    ]
    for df, bad in cases:
        for _, row in df.iterrows():
            if row.frame in bad:
                assert row.status == STATUS_BAD_FRAME and bad[row.frame] in row.message, row
                assert np.isnan(row.x) and not row.success
            else:
                assert row.success, row
    # The track goes on past a bad frame from the last good fit.
    tracked = cases[0][0]
    assert tracked["success"].sum() == 6


@pytest.mark.parametrize("call, message", [
    (lambda s: zerpina.track(s, [[0, 0, 8000]], PIX, WAVELENGTH), "shape"),
    (lambda s: zerpina.track(s, [[0, 0, 8000, 20]], -PIX, WAVELENGTH), "pix"),
    (lambda s: zerpina.track(s, [[0, 0, 8000, 20]], PIX, WAVELENGTH, region=2), "region"),
    (lambda s: zerpina.track(s, [[0, 0, 8000, 20]], PIX, WAVELENGTH, background=np.ones((3, 3))),
     "background"),
    (lambda s: zerpina.fit_detections(s, {"frame": [0], "x": [0.0], "y": [0.0]}, PIX, WAVELENGTH),
     "z_range"),
    (lambda s: zerpina.fit_detections(s, {"frame": [0.5], "x": [0.0], "y": [0.0], "z": [1e4],
                                          "r": [20.0]}, PIX, WAVELENGTH), "whole"),
    (lambda s: zerpina.fit_detections(s, {"frame": [0], "y": [0.0]}, PIX, WAVELENGTH), "x"),
])
def test_bad_arguments_are_refused_before_any_work(call, message):
    with pytest.raises(ValueError, match=message):
        call(np.zeros((2, 32, 32)))
