"""Particles followed together: neighbours subtracted so that a crossing pair keeps its values and ids, starts from detections, newcomers found on the residual, bits and resume."""

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina.frames import ArrayFrames, FrameError
from zerpina.regions import STATUS_BAD_FRAME

from _detector import StandIn, crossing
from _recordings import PIX, RADIUS, WAVELENGTH


@pytest.fixture(scope="module")
def pair():
    return crossing()


def zscores(df, track):
    return np.stack([(df[n].to_numpy() - track[:, k]) / df[n + "_err"].to_numpy()
                     for k, n in enumerate(("x", "y", "z"))], axis=1)


def test_a_crossing_pair_keeps_values_and_ids_only_with_neighbours(pair):
    stack, _, tracks = pair
    starts = pd.DataFrame([[*tr[0], RADIUS] for tr in tracks], columns=["x", "y", "z", "r"])
    worst = {}
    for neighbours in (True, False):
        df = zerpina.track(stack, starts, PIX, WAVELENGTH, neighbours=neighbours, threads=2)
        assert df["success"].all() and len(df) == 2 * len(stack)
        z = np.concatenate([zscores(df[df["particle"] == p], tracks[p]) for p in (0, 1)])
        worst[neighbours] = np.abs(z).max()
        if neighbours:
            assert np.mean(np.abs(z) < 3) >= 0.97 and worst[True] < 4.5, z
    # Alone, each fit takes in part of the other's rings.
    assert worst[False] > worst[True]


def test_followed_bits_are_those_of_any_thread_count(pair):
    stack, _, tracks = pair
    starts = [[*tr[0], RADIUS] for tr in tracks]
    one = zerpina.track(stack[:8], starts, PIX, WAVELENGTH, threads=1)
    pd.testing.assert_frame_equal(one, zerpina.track(stack[:8], starts, PIX, WAVELENGTH,
                                                     threads=5), check_exact=True)


class Interrupting(ArrayFrames):
    """Frames that raise KeyboardInterrupt once, at one frame, as a user's Ctrl-C would."""

    def __init__(self, array, at):
        super().__init__(array)
        self.at = at

    def read(self, i):
        if i == self.at:
            self.at = None
            raise KeyboardInterrupt
        return super().read(i)


def test_an_interrupted_follow_resumes_to_the_same_file(pair, tmp_path):
    stack, _, tracks = pair
    starts = [[*tr[0], RADIUS] for tr in tracks]
    whole = tmp_path / "whole.csv"
    want = zerpina.track(stack, starts, PIX, WAVELENGTH, output=whole)
    out = tmp_path / "cut.csv"
    source = Interrupting(stack, at=23)
    with pytest.raises(KeyboardInterrupt):
        zerpina.track(source, starts, PIX, WAVELENGTH, output=out)
    parts = tmp_path / "cut.csv.parts"
    assert sorted(p.name for p in parts.glob("chunk-*")) == ["chunk-00000000.csv",
                                                             "chunk-00000001.csv"]
    got = zerpina.track(source, starts, PIX, WAVELENGTH, output=out, resume=True)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert out.read_bytes() == whole.read_bytes() and not parts.exists()
    # Another run's chunks are refused.
    with pytest.raises(KeyboardInterrupt):
        zerpina.track(Interrupting(stack, at=12), starts, PIX, WAVELENGTH, output=out)
    with pytest.raises(ValueError, match="another run"):
        zerpina.track(stack, starts, PIX, WAVELENGTH, region=48, output=out, resume=True)


class Holed(ArrayFrames):
    def read(self, i):
        if i == 4:
            raise FrameError("frame 4: unreadable (a test's)")
        return super().read(i)


def test_bad_frames_fail_their_rows_while_following(pair):
    stack, _, tracks = pair
    stack = stack[:10].copy()
    stack[6, 100:110, 100:110] = np.nan
    starts = [[*tr[0], RADIUS] for tr in tracks]
    df = zerpina.track(Holed(stack), starts, PIX, WAVELENGTH)
    bad = df["status"] == STATUS_BAD_FRAME
    assert set(df.loc[bad, "frame"]) <= {4, 6} and (df.loc[df["frame"] == 4, "status"]
                                                   == STATUS_BAD_FRAME).all()
    assert df.loc[~df["frame"].isin([4, 6]), "success"].all()


def test_detect_then_follow_picks_up_a_newcomer(monkeypatch):
    stack, truth, tracks = crossing(frames=30, enter=9)
    stand_in = StandIn(stack, truth)
    monkeypatch.setattr(zerpina, "detect", stand_in, raising=False)
    df = zerpina.track(stack, "detect", PIX, WAVELENGTH, z_range=(4000, 16000),
                       r_range=(10, 40), redetect=5, threads=2)
    assert stand_in.calls == [0, 5, 10, 15, 20, 25]
    # Two from frame 0; the newcomer from frame 10 on, with an id of its own.
    assert sorted(df.loc[df["frame"] == 0, "particle"]) == [0, 1]
    new = df[df["particle"] == 2]
    assert new["frame"].min() == 10 and new["success"].all() and df["particle"].max() == 2
    assert np.abs(new["x"].to_numpy() - tracks[2][10:, 0]).max() < 0.5 * PIX
    assert df["success"].all()
    with pytest.raises(ValueError, match="redetect"):
        zerpina.track(stack, [[0.0, 0.0]], PIX, WAVELENGTH, redetect=5)


def test_plot_tracks_draws_each_particle_with_units(pair):
    matplotlib = pytest.importorskip("matplotlib", reason="Debian: apt-get install python3-matplotlib")
    matplotlib.use("Agg")
    stack, _, tracks = pair
    df = zerpina.track(stack[:6], [[*tr[0], RADIUS] for tr in tracks], PIX, WAVELENGTH)
    xy, zax = zerpina.plot_tracks(df, frame=stack[0], pix=PIX, unit="um")
    assert "x (um)" in xy.get_ylabel() and "y (um)" in xy.get_xlabel()
    assert zax.get_ylabel() == "z (um)" and len(zax.get_lines()) == 2
    # The paths lie where the particles are on the frame drawn under them.
    path = xy.get_lines()[0].get_xydata()
    np.testing.assert_allclose(path[:, ::-1], tracks[0][:6, :2], atol=0.5 * PIX)
    left, right, bottom, top = xy.get_images()[0].get_extent()
    assert bottom > top and right - left == pytest.approx(stack.shape[2] * PIX)
    with pytest.raises(ValueError, match="pix"):
        zerpina.plot_tracks(df, frame=stack[0])
    matplotlib.pyplot.close("all")


def test_detect_frames_in_chunks_bad_frames_linked_and_resumed(monkeypatch, tmp_path):
    stack, truth, tracks = crossing(frames=12, enter=5)
    stack[3, 50:60, 50:60] = np.nan
    monkeypatch.setattr(zerpina, "detect", StandIn(stack, truth), raising=False)
    kw = dict(z_range=(4000, 16000), r_range=(10, 40))
    one = zerpina.detect_frames(stack, PIX, WAVELENGTH, chunk=5, threads=1, **kw)
    # A row per particle per frame; the NaN frame one row saying so.
    assert one.groupby("frame").size().tolist() == [2, 2, 2, 1, 2, 3, 3, 3, 3, 3, 3, 3]
    nan_row = one[one["frame"] == 3].iloc[0]
    assert nan_row["status"] == STATUS_BAD_FRAME and "not finite" in nan_row["message"]
    many = zerpina.detect_frames(stack, PIX, WAVELENGTH, chunk=2, threads=4, **kw)
    pd.testing.assert_frame_equal(one, many, check_exact=True)
    linked = zerpina.detect_frames(stack, PIX, WAVELENGTH, search_range=30.0, memory=1,
                                   output=tmp_path / "d.csv", **kw)
    assert list(linked.columns[:2]) == ["frame", "particle"]
    ok = linked[linked["success"]]
    assert ok.groupby("particle").size().tolist() == [11, 11, 7]  # the crossing pair kept apart
    for p in (0, 1):
        assert np.abs(ok.loc[ok["particle"] == p, "y"] - tracks[p][0, 1]).max() < 2 * PIX
    back = pd.read_csv(tmp_path / "d.csv")
    assert back["particle"].tolist() == linked["particle"].tolist()
    # A resumed run of other options is refused.
    out = tmp_path / "e.csv"
    (tmp_path / "e.csv.parts").mkdir()
    (tmp_path / "e.csv.parts" / "run.json").write_text('{"task": "detect", "chunk": 1}')
    with pytest.raises(ValueError, match="another run"):
        zerpina.detect_frames(stack, PIX, WAVELENGTH, output=out, resume=True, **kw)
    with pytest.raises(ValueError, match="z_range"):
        zerpina.detect_frames(stack, PIX, WAVELENGTH, z_range=(5, 1), r_range=(10, 40))
