"""Tracking and detections on synthetic recordings: accuracy, frame sources, geometry, backgrounds, lost particles and bad frames."""

import os
import re

import numpy as np
import pandas as pd
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")
from zerpina.frames import TiffFrames, median_background
from zerpina.recordings.regions import STATUS_BAD_FRAME, STATUS_LOST, Region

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


def test_a_lone_particle_on_large_regions_has_the_same_bits_on_any_threads():
    """Its fits of 128 x 128 regions share its spare threads, here also where the frame's edge
    cuts the region (the particle 40 pixels off the centre of 160)."""
    stack, truth = diffusing(frames=6, shape=(160, 160), start=(-40 * PIX, 10.0, 8000.0))
    start = [[truth[0, 0] + 2.0, truth[0, 1] - 2.0, truth[0, 2] * 1.02, RADIUS]]
    one = zerpina.track(stack, start, PIX, WAVELENGTH, region=128, threads=1)
    assert one["success"].all() and len(one) == len(stack)
    for threads in (2, 5):
        pd.testing.assert_frame_equal(one, zerpina.track(stack, start, PIX, WAVELENGTH,
                                                         region=128, threads=threads),
                                      check_exact=True)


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
    # Dead pixels are missing data (frame 2's fits go on without them); frames of nothing but
    # NaN cannot be fitted.
    with_nan = stack.astype(np.float64)
    with_nan[2, 60:70, 60:70] = np.nan
    with_nan[[3, 5, 6]] = np.nan
    start = [[truth[0, 0], truth[0, 1], truth[0, 2], RADIUS]]
    table = pd.DataFrame({"frame": [0, 2, 4, 6, 9], "x": truth[[0, 2, 4, 6, 7], 0],
                          "y": truth[[0, 2, 4, 6, 7], 1], "z": 8000.0, "r": RADIUS})
    cases = [
        (zerpina.track(folder, start, PIX, WAVELENGTH, threads=1), {3: "unreadable", 5: "size"}),
        (zerpina.track(with_nan, start, PIX, WAVELENGTH), dict.fromkeys((3, 5, 6), "no pixel")),
        (zerpina.fit_detections(with_nan, table, PIX, WAVELENGTH, chunk=3),
         {6: "no pixel", 9: "out of range"}),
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


DET = {"frame": [0], "x": [0.0], "y": [0.0], "z": [1e4], "r": [20.0]}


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
    (lambda s: zerpina.fit_detections(s, dict(DET, particle=[np.nan]), PIX, WAVELENGTH),
     "column 'particle' must hold whole numbers; row 0 holds nan"),
    (lambda s: zerpina.fit_detections(s, dict(DET, particle=[1.5]), PIX, WAVELENGTH),
     "column 'particle' must hold whole numbers; row 0 holds 1.5"),
    (lambda s: zerpina.fit_detections(s, dict(DET, frame=[1e19]), PIX, WAVELENGTH),
     "column 'frame' must hold whole numbers >= 0"),
    (lambda s: zerpina.fit_detections(s, dict(DET, frame=[-1]), PIX, WAVELENGTH),
     "column 'frame' must hold whole numbers >= 0"),
    (lambda s: zerpina.fit_detections(s, dict(DET, y=["abc"]), PIX, WAVELENGTH),
     "column 'y' must hold finite numbers; row 0 holds 'abc'"),
    (lambda s: zerpina.fit_detections(s, dict(DET, z=["far"]), PIX, WAVELENGTH),
     "column 'z' must hold numbers"),
    (lambda s: zerpina.track(s, [[0, 0, 8000, 20]], PIX, WAVELENGTH, output="out.parquet"),
     "CSV"),
])
def test_bad_arguments_are_refused_before_any_work(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(np.zeros((2, 32, 32)))


def test_detection_ids_are_kept_exactly():
    big = 2**62 + 1  # beyond float64's whole numbers
    table = dict(DET, particle=[big], frame=[1])
    df = zerpina.fit_detections(np.zeros((2, 32, 32)), table, PIX, WAVELENGTH)
    assert df["particle"].tolist() == [big] and df["frame"].tolist() == [1]


def _open_descriptors():
    return {os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
            if os.path.exists(f"/proc/self/fd/{fd}")}


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_a_replaced_recording_is_read_anew_and_no_file_stays_open(tmp_path, recording):
    stack = np.round(recording[0][:6]).astype(np.uint16)
    path = tmp_path / "rec.tif"
    tifffile.imwrite(path, stack)
    before = _open_descriptors()
    old = zerpina.open_frames(path)
    assert np.array_equal(old.read(0), stack[0]) and median_background(old).shape == (128, 128)
    tifffile.imwrite(tmp_path / "new.tif", stack[::-1] + 7)
    os.replace(tmp_path / "new.tif", path)
    new = zerpina.open_frames(path)
    assert np.array_equal(new.read(0), stack[-1] + 7)
    assert np.array_equal(median_background(new), np.median(stack + 7.0, axis=0))
    with pytest.raises(zerpina.FrameError, match="changed after the recording was opened"):
        old.read(0)
    # Many recordings opened and a run on one: nothing left open, deleted files freed.
    paths = []
    for k in range(300):
        paths.append(tmp_path / f"r{k}.tif")
        tifffile.imwrite(paths[-1], stack[:2, :8, :8])
    sources = [zerpina.open_frames(p) for p in paths]
    assert all(len(s) == 2 for s in sources)
    zerpina.track(path, [[0.0, 0.0, 8000.0, RADIUS]], PIX, WAVELENGTH, region=16,
                  background="median", output=tmp_path / "out.csv")
    for p in paths:
        os.unlink(p)
    assert _open_descriptors() - before == set()


def test_a_tiff_cut_short_keeps_its_missing_frames_as_errors(tmp_path, recording):
    stack = np.round(recording[0][:10]).astype(np.uint16)
    start = [[10.0, -10.0, 8000.0, 21.0]]
    for name, compression in (("raw", None), ("zlib", "zlib")):
        path = tmp_path / f"{name}.tif"
        tifffile.imwrite(path, stack, compression=compression)
        data = path.read_bytes()
        path.write_bytes(data[:len(data) // 2])
        source = zerpina.open_frames(path)
        assert len(source) == 10 and 0 < source.truncated < 10, name
        df = zerpina.track(path, start, PIX, WAVELENGTH)
        good = 10 - source.truncated
        assert (df["status"][good:] == STATUS_BAD_FRAME).all(), name
        assert df["message"][9].startswith("frame 9: missing, the file is cut short"), name
        # The last page found may itself be cut (its data beyond the end): -10 as well.
        assert df["success"][:good - 1].all(), name


def test_colour_tiffs_are_refused(tmp_path):
    tifffile.imwrite(tmp_path / "rgb.tif", np.zeros((160, 192, 3), np.uint8), photometric="rgb")
    with pytest.raises(OSError, match="colour image"):
        zerpina.open_frames(tmp_path / "rgb.tif")


def test_frame_folders_are_in_natural_order(tmp_path):
    Image = pytest.importorskip("PIL.Image", reason="Debian: apt-get install python3-pil")
    folder = tmp_path / "frames"
    folder.mkdir()
    for f in range(12):
        Image.fromarray(np.full((4, 4), f, dtype=np.uint8)).save(folder / f"frame_{f}.png")
    source = zerpina.open_frames(folder)
    assert [source.read(f)[0, 0] for f in range(12)] == list(range(12))
    assert source.names[:3] == ["frame_0.png", "frame_1.png", "frame_2.png"]


@pytest.mark.parametrize("step", range(7))
def test_a_kill_at_any_moment_of_the_clean_up_resumes(tmp_path, recording, monkeypatch, step):
    """The finished run removes its parts; stopped after ``step`` removals, it resumes whole."""
    stack = recording[0][:4]
    table = {"frame": np.arange(4), "x": recording[1][:4, 0], "y": recording[1][:4, 1],
             "z": 8000.0, "r": RADIUS}
    want = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, chunk=1)
    out = tmp_path / "out.csv"
    removals = []
    unlink, rmdir = os.unlink, os.rmdir

    def counted(remove):
        def call(path, *a, **kw):
            if os.path.basename(str(path)).startswith("."):  # a temporary file of a write
                return remove(path, *a, **kw)
            if len(removals) == step:
                raise KeyboardInterrupt  # the process dies here
            removals.append(path)
            return remove(path, *a, **kw)
        return call

    monkeypatch.setattr(os, "unlink", counted(unlink))
    monkeypatch.setattr(os, "rmdir", counted(rmdir))
    try:
        zerpina.fit_detections(stack, table, PIX, WAVELENGTH, chunk=1, output=out)
    except KeyboardInterrupt:
        pass
    monkeypatch.undo()
    got = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, chunk=1, output=out,
                                 resume=True)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    pd.testing.assert_frame_equal(zerpina.recordings.store.read_csv(out), want, check_exact=True)
    assert not os.path.exists(str(out) + ".parts")


def _results(frames, particles, seed):
    """A results table of odd values: NaN, inf, -0.0, huge ids, messages to be quoted."""
    rng = np.random.default_rng(seed)
    n = len(frames)
    df = {"frame": np.asarray(frames, dtype=np.int64),
          "particle": np.asarray(particles, dtype=np.int64)}
    for name in zerpina.recordings.regions.COLUMNS[2:-6]:
        df[name] = rng.normal(0.0, 10.0 ** rng.integers(-8, 9), n)
    df["x"][:3] = [np.nan, np.inf, -0.0]
    df["variance"] = np.full(n, 1e-300)
    for name in ("iterations", "evaluations", "status"):
        df[name] = rng.integers(-12, 2 ** 62, n)
    df["success"] = df["status"] > 0
    df["message"] = np.array([["ok", 'said "no", then\nstopped', "a,b", ""][k % 4]
                              for k in range(n)], dtype=object)
    return df


@pytest.mark.parametrize("ordered", [True, False])
def test_the_written_results_are_the_bytes_pandas_writes(tmp_path, ordered):
    """Chunks joined (in order) or rewritten (out of order) give pandas' CSV of the table."""
    from zerpina.recordings.store import ChunkStore

    out = tmp_path / "out.csv"
    store = ChunkStore(out, {"task": "test"}, False)
    for c in (2, 0, 1):
        particles = [7, 3, 2 ** 62, 5] if not ordered else [1, 2, 3, 2 ** 62]
        part = _results(np.full(4, c), particles, c)
        store.add(c, part if c != 1 else zerpina.recordings.regions.typed(pd.DataFrame(part)))
    got = store.finish([0, 1, 2])
    want = zerpina.recordings.regions.typed(pd.DataFrame(
        {k: np.concatenate([_results(np.full(4, c), [1, 2, 3, 2 ** 62] if ordered else
                                     [7, 3, 2 ** 62, 5], c)[k] for c in range(3)])
         for k in zerpina.recordings.regions.COLUMNS}))
    want = want.sort_values(["frame", "particle"], kind="stable", ignore_index=True)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    want.to_csv(tmp_path / "pandas.csv", index=False)
    assert out.read_bytes() == (tmp_path / "pandas.csv").read_bytes()
    pd.testing.assert_frame_equal(zerpina.recordings.store.read_csv(out), want, check_exact=True)


def test_a_run_resumed_on_other_threads_keeps_its_chunks(tmp_path, recording):
    """The chunk follows the threads; a resumed run takes the size its first part was cut in."""
    stack = recording[0]
    n = len(stack)
    table = {"frame": np.arange(n), "x": recording[1][:, 0], "y": recording[1][:, 1],
             "z": 8000.0, "r": RADIUS}
    want = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, threads=1)
    out = tmp_path / "out.csv"
    calls = []
    real = zerpina.recordings.fit_detections.detections_task

    def interrupted(*args):
        if len(calls) == 2:
            raise KeyboardInterrupt
        calls.append(len(args[2]["frame"]))
        return real(*args)

    zerpina.recordings.fit_detections.detections_task = interrupted
    try:
        with pytest.raises(KeyboardInterrupt):
            zerpina.fit_detections(stack, table, PIX, WAVELENGTH, threads=1, output=out)
    finally:
        zerpina.recordings.fit_detections.detections_task = real
    kept = sorted(os.listdir(str(out) + ".parts"))
    got = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, threads=4, output=out,
                                 resume=True)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert calls == [zerpina.recordings.runs.auto_chunk(n, 1)] * 2 and len(kept) >= 3
    assert zerpina.recordings.runs.auto_chunk(n, 4) != zerpina.recordings.runs.auto_chunk(n, 1)


def test_resumed_chunks_of_another_column_order_are_written_in_ours(tmp_path):
    from zerpina.recordings.store import ChunkStore

    out = tmp_path / "out.csv"
    store = ChunkStore(out, {"task": "test"}, False)
    parts = [zerpina.recordings.regions.typed(pd.DataFrame(_results(np.full(3, c), [1, 2, 3], c)))
             for c in range(2)]
    for c, part in enumerate(parts):
        store.add(c, part)
    # Chunk 0 as another writer left it, read back from its file as a resumed run would.
    parts[0][list(reversed(zerpina.recordings.regions.COLUMNS))].to_csv(store._path(0), index=False)
    store._kept.clear()
    got = store.finish([0, 1])
    want = pd.concat(parts, ignore_index=True)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    want.to_csv(tmp_path / "pandas.csv", index=False)
    assert out.read_bytes() == (tmp_path / "pandas.csv").read_bytes()


def test_masked_frames_are_their_nan_filled_values(recording):
    stack, truth = recording
    stack = stack[:6]
    masked = np.ma.masked_array(stack.astype(np.float64), mask=np.zeros(stack.shape, bool))
    masked.mask[:, 60:70, 60:70] = True
    filled = masked.filled(np.nan)
    start = [[truth[0, 0], truth[0, 1], truth[0, 2], RADIUS]]
    got = zerpina.track(masked, start, PIX, WAVELENGTH)
    pd.testing.assert_frame_equal(got, zerpina.track(filled, start, PIX, WAVELENGTH))
    assert got["success"].all()
