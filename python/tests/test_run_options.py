"""What a newcomer's first runs meet: a few frames first, progress in logs, backgrounds checked, mixed starts and sizes, the detector's options, the summary, an early Ctrl-C and the picture."""

import re

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina import cli
from zerpina.recordings import fit_detections as table_fits
from zerpina.recordings import parallel

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")

from _detector import StandIn, crossing
from _recordings import PIX, RADIUS, WAVELENGTH, diffusing, hologram


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("options")
    stack, truth = diffusing(frames=12, seed=5)
    stack = np.round(stack).astype(np.uint16)
    tifffile.imwrite(folder / "rec.tif", stack)
    tifffile.imwrite(folder / "flat.tif", np.full(stack.shape[1:], 1000, np.uint16))
    zero = np.full(stack.shape[1:], 1000, np.uint16)
    zero[3, 7] = 0
    tifffile.imwrite(folder / "zero.tif", zero)
    return folder, stack, truth


def command(argv):
    """cli.main's exit status, argparse's own refusals included."""
    try:
        return cli.main(argv)
    except SystemExit as done:
        return done.code


def start_of(truth, k=0):
    return [truth[k, 0], truth[k, 1], truth[k, 2], RADIUS]


def args(folder, out, *extra):
    return [str(folder / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
            "--region", "48", "-o", str(out), *map(str, extra)]


def test_a_selection_of_frames_is_a_recording_of_its_own_numbered_as_the_whole(recording,
                                                                               tmp_path):
    folder, stack, truth = recording
    start = [start_of(truth, 2)]
    picked = zerpina.track(folder / "rec.tif", start, PIX, WAVELENGTH, frames="2:9:3")
    alone = zerpina.track(stack[2:9:3], start, PIX, WAVELENGTH)
    assert picked["frame"].tolist() == [2, 5, 8]
    pd.testing.assert_frame_equal(picked.drop(columns="frame"), alone.drop(columns="frame"),
                                  check_exact=True)
    # A table of starts gives the rows of the first frame selected.
    table = pd.DataFrame({"frame": [0, 2], "x": truth[[0, 2], 0], "y": truth[[0, 2], 1],
                          "z": truth[[0, 2], 2], "r": RADIUS})
    pd.testing.assert_frame_equal(zerpina.track(folder / "rec.tif", table, PIX, WAVELENGTH,
                                                frames="2:9:3"), picked, check_exact=True)
    # A particle lost: its message names the recording's frame.
    shape, xs = (96, 96), 150.0 + 40.0 * np.arange(8)
    leaving = np.stack([1000.0 * (1.0 + hologram(x, 0.0, 8000.0, RADIUS, shape)) for x in xs])
    lost = zerpina.track(leaving, [[xs[2], 0.0, 8000.0, RADIUS]], PIX, WAVELENGTH, region=48,
                         frames="2:")
    first = int(lost.loc[lost.status == -11, "frame"].iloc[0])
    assert first > 2 and lost["message"].iloc[-1].startswith(f"lost in frame {first}:")
    # Written and resumed the same; fit_detections and detect_frames keep the rows selected.
    out = tmp_path / "picked.csv"
    written = zerpina.track(folder / "rec.tif", start, PIX, WAVELENGTH, frames=range(2, 9, 3),
                            output=out)
    pd.testing.assert_frame_equal(written, picked, check_exact=True)
    pd.testing.assert_frame_equal(zerpina.recordings.store.read_csv(out), picked, check_exact=True)
    table = {"frame": np.arange(12), "x": truth[:, 0], "y": truth[:, 1], "z": truth[:, 2],
             "r": RADIUS}
    whole = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, region=48)
    some = zerpina.fit_detections(stack, table, PIX, WAVELENGTH, region=48, frames=slice(4, None))
    pd.testing.assert_frame_equal(some, whole[whole.frame >= 4].reset_index(drop=True),
                                  check_exact=True)


@pytest.mark.parametrize("frames, message", [
    ("20:30", "selects none of the recording's 12 frames"),
    ("3", "START:STOP[:STEP]"),
    ("0:5:0", "step must be a whole number >= 1"),
    ("-2:5", "start must be a whole number >= 0"),
])
def test_bad_selections_are_refused_in_one_line(recording, tmp_path, capsys, frames, message):
    folder, _, truth = recording
    code = command(args(folder, tmp_path / "o.csv", "--frames", frames, "--start",
                         ",".join(map(str, start_of(truth)))))
    err = capsys.readouterr().err.strip().splitlines()
    assert code == 2 and message in err[-1], err
    assert not (tmp_path / "o.csv").exists()


def test_the_command_runs_a_selection_and_reports_progress_in_lines(recording, tmp_path, capsys,
                                                                     monkeypatch):
    folder, stack, truth = recording
    monkeypatch.setattr(parallel.LineProgress, "EVERY", 0.0)  # a line at every chunk
    out = tmp_path / "d.csv"
    pd.DataFrame({"frame": np.arange(12), "x": truth[:, 0], "y": truth[:, 1]}).to_csv(
        tmp_path / "det.csv", index=False)
    code = cli.main(args(folder, out, "--detections", tmp_path / "det.csv", "--z-range",
                         "4000,16000", "--r-range", "10,40", "--chunk", "2", "--threads", "1",
                         "--frames", "0:10"))
    err = capsys.readouterr().err.splitlines()
    assert code == 0, err
    lines = [e for e in err if " frames/s, about " in e]
    assert lines and all(re.fullmatch(r"zerpina-fit: \d+ of 10 frames, [\d.e+]+ frames/s, "
                                      r"about \d+ s left", e) for e in lines), lines
    assert any(e.startswith("zerpina-fit: 10 frames, 10 fits, 0 not converged") for e in err)
    assert zerpina.recordings.store.read_csv(out)["frame"].tolist() == list(range(10))
    assert cli.main(args(folder, out, "--detections", tmp_path / "det.csv", "--z-range",
                         "4000,16000", "--r-range", "10,40", "-q")) == 0
    assert capsys.readouterr().err == ""  # --quiet: no progress, no summary


@pytest.mark.parametrize("background, message", [
    ("zero.tif", "is 0.0 at pixel (3, 7) (1 such pixels)"),
    (np.full((128, 128), np.nan), "is nan at pixel (0, 0) (16384 such pixels)"),
    (np.zeros((128, 128)), "(16384 such pixels)"),
])
def test_a_background_zero_or_not_finite_is_refused_before_the_run(recording, tmp_path, capsys,
                                                                   background, message):
    folder, stack, truth = recording
    if isinstance(background, str):
        out = tmp_path / "o.csv"
        code = cli.main(args(folder, out, "--start", ",".join(map(str, start_of(truth))),
                             "--background", folder / background))
        err = capsys.readouterr().err.strip().splitlines()
        assert code == 2 and len(err) == 1 and message in err[0], err
        assert not out.exists() and not (tmp_path / "o.csv.parts").exists()
        return
    with pytest.raises(ValueError, match=re.escape(message)):
        zerpina.track(stack, [start_of(truth)], PIX, WAVELENGTH, background=background)
    # Masked pixels are missing data, not a fault.
    masked = np.ma.masked_array(np.full((128, 128), 1000.0), mask=np.zeros((128, 128), bool))
    masked.mask[:2, :2] = True
    masked.data[:2, :2] = 0.0
    assert zerpina.track(stack[:2], [start_of(truth)], PIX, WAVELENGTH,
                         background=masked)["success"].all()
    # So are the median's dead pixels; a median of nothing else is refused.
    dead = stack[:4].copy()
    dead[:, 5, :] = 0
    assert zerpina.track(dead, [start_of(truth)], PIX, WAVELENGTH,
                         background="median")["success"].all()
    with pytest.raises(ValueError, match="the median background is zero or not finite at every"):
        zerpina.track(np.zeros_like(dead), [start_of(truth)], PIX, WAVELENGTH,
                      background="median")


def test_mixed_starts_are_searched_where_they_lack_z_and_r(recording, tmp_path, capsys):
    folder, stack, truth = recording
    x, y = truth[0, :2]
    kw = dict(z_range=(4000, 16000), r_range=(10, 40))
    both = zerpina.track(stack[:3], [[x, y], [x + 300.0, y, 8000.0, RADIUS]], PIX, WAVELENGTH,
                         neighbours=False, **kw)
    alone = zerpina.track(stack[:3], [[x, y]], PIX, WAVELENGTH, **kw)
    pd.testing.assert_frame_equal(both[both.particle == 0].reset_index(drop=True), alone,
                                  check_exact=True)
    with pytest.raises(ValueError, match="row 1 holds 3 values"):
        zerpina.track(stack, [[x, y], [x, y, 8000.0]], PIX, WAVELENGTH, **kw)
    code = cli.main(args(folder, tmp_path / "m.csv", "--start", f"{x},{y}", "--start",
                         f"{x + 300},{y},8000,{RADIUS}", "--z-range", "4000,16000", "--r-range",
                         "10,40", "--no-neighbours", "--frames", "0:3", "-q"))
    assert code == 0, capsys.readouterr().err


@pytest.mark.parametrize("odd, size", [(np.zeros((8, 9)), "8 x 9"),
                                       (np.zeros((8, 8, 3)), "8 x 8 x 3")])
def test_frames_of_mixed_sizes_are_refused_in_one_line(odd, size):
    with pytest.raises(ValueError, match=f"mixed sizes: frame 2 is {size}, frame 0 8 x 8"):
        zerpina.detect_frames([np.zeros((8, 8))] * 2 + [odd], PIX, WAVELENGTH,
                              z_range=(1e3, 1e4), r_range=(5, 50))


def test_detections_get_messages_particle_beside_frame_and_the_region(monkeypatch, tmp_path,
                                                                      capsys):
    stack, truth, _ = crossing(frames=4, shape=(128, 128))
    stand_in = StandIn(stack, truth)
    seen = []

    def detector(*a, region=64, **kw):
        seen.append(region)
        return stand_in(*a, **kw)

    monkeypatch.setattr(zerpina, "detect", detector, raising=False)
    kw = dict(z_range=(4000, 16000), r_range=(10, 40))
    det = zerpina.detect_frames(stack, PIX, WAVELENGTH, threads=1, **kw)
    assert set(det["message"]) == {"converged: relative reduction of the sum of squares below "
                                   "tolerance"}
    linked = zerpina.link(det, 30.0)
    assert list(linked.columns[:2]) == ["frame", "particle"]
    pd.testing.assert_frame_equal(linked, zerpina.detect_frames(stack, PIX, WAVELENGTH,
                                                                search_range=30.0, **kw))
    # --region reaches the detector of --detect, or is refused where it cannot serve.
    tifffile.imwrite(tmp_path / "rec.tif", stack.astype(np.float32), photometric="minisblack")
    seen.clear()
    common = [str(tmp_path / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
              "--detect", "--z-range", "4000,16000", "--r-range", "10,40", "-q"]
    assert cli.main(common + ["--region", "40", "-o", str(tmp_path / "d.csv")]) == 0
    assert seen == [40] * 4
    assert cli.main(common + ["--region", "6", "-o", str(tmp_path / "e.csv")]) == 2
    assert "--region must be a whole number of pixels from 8" in capsys.readouterr().err


def test_detect_sees_the_frame_over_its_background():
    stack, truth, _ = crossing(frames=1, shape=(128, 128))
    beam = np.broadcast_to(1.0 + 0.3 * np.exp(-np.linspace(-2, 2, 128)[:, None] ** 2),
                           (128, 128))  # a beam of its own
    frame = stack[0] * beam
    kw = dict(z_range=(4000, 16000), r_range=(10, 40), threads=1)
    got = zerpina.detect(frame, PIX, WAVELENGTH, background=1000.0 * beam, **kw)
    want = zerpina.detect(frame / (1000.0 * beam) - 1.0, PIX, WAVELENGTH, **kw)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert len(got) == 2
    with pytest.raises(ValueError, match="must be finite and non-zero everywhere"):
        zerpina.detect(frame, PIX, WAVELENGTH, background=np.zeros_like(frame), **kw)


def test_the_summary_names_each_failing_status_with_an_example(capsys):
    table = {"success": np.array([False, False, True]), "status": np.array([0, -10, 1]),
             "message": np.array(["", "frame 3: missing", ""], dtype=object)}

    class Args:
        detect, output = False, "out.csv"

    cli._summary("zerpina-fit", Args, 4, table, 1.0, None)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:] == ["  status -10: 1 rows (e.g. frame 3: missing)",
                         "  status 0: 1 rows (e.g. stopped: iteration limit reached)"]


def test_an_interrupt_before_any_chunk_names_no_folder(recording, tmp_path, capsys, monkeypatch):
    folder, _, truth = recording
    pd.DataFrame({"frame": [0], "x": truth[:1, 0], "y": truth[:1, 1]}).to_csv(
        tmp_path / "det.csv", index=False)

    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(table_fits, "detections_task", interrupted)
    code = cli.main(args(folder, tmp_path / "o.csv", "--detections", tmp_path / "det.csv",
                         "--z-range", "4000,16000", "--r-range", "10,40"))
    err = capsys.readouterr().err
    assert code == 1 and "interrupted before any chunk was finished; nothing is kept" in err
    assert ".parts" not in err


def test_plot_tracks_saves_and_tells_every_particle_apart(tmp_path):
    pytest.importorskip("matplotlib", reason="Debian: apt-get install python3-matplotlib")
    rows = [(f, p, 10.0 * p + f, 5.0 * f, 8000.0 + p) for p in range(25) for f in range(3)]
    df = pd.DataFrame(rows, columns=["frame", "particle", "x", "y", "z"])
    xy, zax = zerpina.plot_tracks(df, path=tmp_path / "tracks.png", unit="um")
    assert (tmp_path / "tracks.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    looks = {(tuple(line.get_color()), line.get_marker()) for line in xy.get_lines()}
    assert len(looks) == 25
    assert zax.get_ylabel() == "z (mm)" and "µm" in xy.get_xlabel()
