"""Particles followed together: neighbours subtracted so that a crossing pair keeps its values and ids, starts from detections, newcomers found on the residual, bits and resume."""

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina.recordings import follow as following
from zerpina.recordings import stretches as stretch_module
from zerpina.frames import ArrayFrames, FrameError
from zerpina.recordings.regions import STATUS_BAD_FRAME, STATUS_LOST, STATUS_REFUSED

from _detector import StandIn, crossing
from _recordings import PIX, RADIUS, WAVELENGTH, hologram


@pytest.fixture(scope="module")
def pair():
    return crossing()


def zscores(df, track, errors=None):
    errors = df if errors is None else errors
    return np.stack([(df[n].to_numpy() - track[:, k]) / errors[n + "_err"].to_numpy()
                     for k, n in enumerate(("x", "y", "z"))], axis=1)


def test_a_crossing_pair_keeps_values_and_ids_only_with_neighbours(pair):
    stack, _, tracks = pair
    starts = pd.DataFrame([[*tr[0], RADIUS] for tr in tracks], columns=["x", "y", "z", "r"])
    runs, worst = {}, {}
    for neighbours in (True, False):
        df = zerpina.track(stack, starts, PIX, WAVELENGTH, neighbours=neighbours, threads=2)
        assert df["success"].all() and len(df) == 2 * len(stack)
        runs[neighbours] = df
    for neighbours, df in runs.items():
        # In the errors of the fits with neighbours subtracted: a fit alone also counts the other's
        # rings in its residual as noise, and widens its own errors.
        with_them = runs[True]
        z = np.concatenate([zscores(df[df["particle"] == p], tracks[p],
                                    with_them[with_them["particle"] == p]) for p in (0, 1)])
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


def test_an_interrupted_follow_resumes_to_the_same_file(pair, tmp_path, monkeypatch):
    stack, _, tracks = pair
    monkeypatch.setattr(following, "FOLLOW_ROWS", 20)  # chunks of 10 frames for the two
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


class Ghostly(StandIn):
    """The stand-in detector, also reporting a ghost (its values changed as given) wherever it
    runs after frame 0, far from every particle."""

    def __init__(self, stack, truth, level, **ghost):
        super().__init__(stack, truth, level)
        self.ghost = ghost

    def __call__(self, frame, *args, **kw):
        table = super().__call__(frame, *args, **kw)
        if self.calls[-1] == 0:
            return table
        ghost = table.iloc[:1].copy()
        ghost[["x", "y"]] = [-500.0, -500.0]
        for name, value in self.ghost.items():
            ghost[name] = value
        return pd.concat([table, ghost], ignore_index=True)


@pytest.mark.parametrize("contrast", [False, True], ids=["raw", "I/I0-1"])
@pytest.mark.parametrize("ghost", [
    {"z": 1.6e6, "z_err": 50.0},  # 100 times the depth range, its uncertainty small
    {"r": 20.0, "r_err": 25.0},  # a radius it cannot tell from 0
    {"amplitude": 20.0},  # more than 16 times the frame's level (in units of the level)
    {"offset": 5.0},  # a background 5 times the frame's (on I / I0 - 1: 1 + c = 6)
    # Within particle 0's region (20 px from it at every redetection), where the data hold
    # nothing its model explains: what is left of a particle's rings is not a newcomer.
    {"x": 25.0, "y": 132.0},
], ids=["far", "r_unmeasured", "amplitude", "offset", "rings"])
def test_a_redetection_refuses_what_no_particle_gives(monkeypatch, ghost, contrast):
    stack, truth, tracks = crossing(frames=16, enter=9)
    level = 1.0 if contrast else 1000.0
    ghost = {k: v * level if k in ("amplitude", "offset") and not contrast else v
             for k, v in ghost.items()}
    bg = np.full(stack.shape[1:], 1000.0) if contrast else None
    seen = stack / 1000.0 - 1.0 if contrast else stack  # what the follow gives the detector
    monkeypatch.setattr(zerpina, "detect", Ghostly(seen, truth, level, **ghost), raising=False)
    df = zerpina.track(stack, "detect", PIX, WAVELENGTH, z_range=(4000, 16000),
                       r_range=(10, 40), redetect=5, threads=2, background=bg)
    # The pair and the newcomer, nothing at the ghost's place.
    assert sorted(df["particle"].unique()) == [0, 1, 2]
    assert df["success"].all() and df["z"].max() < 16000


def test_a_failed_neighbour_is_not_subtracted(pair, monkeypatch):
    stack, _, tracks = pair
    f = len(stack) // 2  # the pair 8 px apart
    fit = following.fit_columns

    def failing_second(stack_, starts, *args, **kw):
        res = fit(stack_, starts, *args, **kw)
        for k in np.flatnonzero(np.asarray(starts)[:, 2] > 8500):  # particle 1 (z 9000 - 5 t)
            res["status"][k], res["success"][k] = -2, False
        return res

    def fits(neighbours, fail):
        starts = [[*tracks[k][f], RADIUS, 1000.0, 1000.0] for k in (0, 1)]
        parts = following._Particles([0, 1], starts, [None, None], [0, 0], [(64, 64)] * 2)
        with monkeypatch.context() as m:
            if fail:
                m.setattr(following, "fit_columns", failing_second)
            rows = following._fit_frame(stack[f], None, f, parts, PIX, WAVELENGTH, 0.0,
                                        neighbours, following._INLINE)
        return rows, parts, np.array(starts)

    failed, parts, starts = fits(True, True)
    alone = fits(False, False)[0][0]
    subtracted = fits(True, False)[0][0]
    assert failed[1]["status"] == -2 and parts.flagged == {1}
    np.testing.assert_array_equal(parts.values[1], starts[1])  # kept for the next frame
    err = np.array([alone[c + "_err"] for c in "xyz"])
    got = np.array([failed[0][c] for c in "xyz"])
    # Particle 0 fitted as if alone, not on the frame minus the failed one's last values (which
    # moves it by most of its uncertainty in z).
    assert (np.abs(got - [alone[c] for c in "xyz"]) < 0.05 * err).all()
    assert (np.abs(np.array([subtracted[c] for c in "xyz"]) - [alone[c] for c in "xyz"])
            > 0.5 * err).any()


@pytest.mark.parametrize("case", ["out of the ranges", "jump"])
def test_a_followed_fit_out_of_the_ranges_or_jumping_is_refused(pair, case):
    stack, _, tracks = pair
    f = len(stack) // 2
    starts = np.array([[*tracks[k][f], RADIUS, 1000.0, 1000.0] for k in (0, 1)])
    ranges = ((8500.0, 16000.0), (10.0, 40.0)) if case == "out of the ranges" else None
    if case == "jump":  # particle 0 last seen 6 px off, its values known to 0.1 um
        starts[0, 0] += 6 * PIX
    parts = following._Particles([0, 1], starts, [None, None], [f, f], [(64, 64)] * 2,
                                 errors=np.full((2, 6), 0.1), good=[f - 1, f - 1])
    rows = following._fit_frame(stack[f], None, f, parts, PIX, WAVELENGTH, 0.0, True,
                                following._INLINE, ranges=ranges)
    # Particle 0 (z 8000 + 5 t) found where it is, but refused: flagged, its values kept and
    # not subtracted from particle 1, which stays good.
    assert rows[0]["status"] == STATUS_REFUSED and not rows[0]["success"]
    assert abs(rows[0]["x"] - tracks[0][f][0]) < PIX and parts.flagged == {0}
    np.testing.assert_array_equal(parts.values[0], starts[0])
    assert rows[1]["success"] and parts.good[1] == f


def test_plot_tracks_draws_each_particle_with_units(pair):
    matplotlib = pytest.importorskip("matplotlib", reason="Debian: apt-get install python3-matplotlib")
    matplotlib.use("Agg")
    stack, _, tracks = pair
    df = zerpina.track(stack[:6], [[*tr[0], RADIUS] for tr in tracks], PIX, WAVELENGTH)
    xy, zax = zerpina.plot_tracks(df, frame=stack[0], pix=PIX, unit="um")
    assert "x (µm)" in xy.get_ylabel() and "y (µm)" in xy.get_xlabel()  # one spelling
    assert zax.get_ylabel() == "z (mm)" and len(zax.get_lines()) == 2  # 8000 µm reads as 8 mm
    np.testing.assert_allclose(zax.get_lines()[0].get_ydata(), df.loc[df.particle == 0, "z"] / 1e3)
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
    stack[3] = np.nan
    stack[4, 50:60, 50:60] = np.nan  # dead pixels: missing data, the frame's rows as any other
    monkeypatch.setattr(zerpina, "detect", StandIn(stack, truth), raising=False)
    kw = dict(z_range=(4000, 16000), r_range=(10, 40))
    one = zerpina.detect_frames(stack, PIX, WAVELENGTH, chunk=5, threads=1, **kw)
    # A row per particle per frame; the NaN frame one row saying so.
    assert one.groupby("frame").size().tolist() == [2, 2, 2, 1, 2, 3, 3, 3, 3, 3, 3, 3]
    nan_row = one[one["frame"] == 3].iloc[0]
    assert nan_row["status"] == STATUS_BAD_FRAME and "no pixel is finite" in nan_row["message"]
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
    # Interrupted, then resumed: the file of an uninterrupted run.
    source = Interrupting(stack, at=7)
    with pytest.raises(KeyboardInterrupt):
        zerpina.detect_frames(source, PIX, WAVELENGTH, chunk=2, threads=1, search_range=30.0,
                              memory=1, output=tmp_path / "i.csv", **kw)
    assert len(list((tmp_path / "i.csv.parts").glob("chunk-*"))) == 3
    again = zerpina.detect_frames(source, PIX, WAVELENGTH, chunk=2, search_range=30.0, memory=1,
                                  output=tmp_path / "i.csv", resume=True, **kw)
    pd.testing.assert_frame_equal(again, linked, check_exact=True)
    assert (tmp_path / "i.csv").read_bytes() == (tmp_path / "d.csv").read_bytes()
    # A resumed run of other options is refused.
    out = tmp_path / "e.csv"
    (tmp_path / "e.csv.parts").mkdir()
    (tmp_path / "e.csv.parts" / "run.json").write_text('{"task": "detect", "chunk": 1}')
    with pytest.raises(ValueError, match="another run"):
        zerpina.detect_frames(stack, PIX, WAVELENGTH, output=out, resume=True, **kw)
    with pytest.raises(ValueError, match="z_range"):
        zerpina.detect_frames(stack, PIX, WAVELENGTH, z_range=(5, 1), r_range=(10, 40))


needs_detector = pytest.mark.skipif(not callable(getattr(zerpina, "detect", None)),
                                    reason="this build has no detector (zerpina.detect)")


@pytest.fixture(scope="module")
def scene():
    """A raw recording: a crossing pair, a particle entering at frame 9, one wandering apart."""
    stack, truth, tracks = crossing(frames=24, enter=9)
    return stack, truth, tracks


def found_and_calibrated(df, tracks, first):
    """For each true track (from frame first[k]) the rows within 2 px: ids used and z-scores."""
    ids, zs, found, total = [], [], 0, 0
    ok = df[df["success"]]
    for k, tr in enumerate(tracks):
        for f in range(first[k], len(tr)):
            total += 1
            here = ok[ok["frame"] == f]
            d = np.hypot(here["x"] - tr[f, 0], here["y"] - tr[f, 1]) / PIX
            if len(d) and d.min() < 2:
                row = here.iloc[int(np.argmin(d.to_numpy()))]
                found += 1
                ids.append((k, row.get("particle", -1)))
                zs.append([(row[n] - tr[f, j]) / row[n + "_err"] for j, n in
                           enumerate(("x", "y", "z"))])
    return found / total, ids, np.abs(np.array(zs))


@needs_detector
def test_detect_link_and_detect_follow_on_a_raw_recording(scene):
    stack, _, tracks = scene
    kw = dict(z_range=(4000, 16000), r_range=(10, 40))
    linked = zerpina.detect_frames(stack, PIX, WAVELENGTH, search_range=6 * PIX, threads=3, **kw)
    followed = zerpina.track(stack, "detect", PIX, WAVELENGTH, redetect=5, threads=3, **kw)
    for name, df, first in (("detect+link", linked, [0, 0, 9]),
                            ("detect+follow", followed, [0, 0, 10])):
        share, ids, z = found_and_calibrated(df, tracks, first)
        assert share >= 0.99, name
        assert np.mean(z < 3) >= 0.95, (name, z)
        # No identity switch: one id per true particle, a different one for each.
        per_track = {k: {i for kk, i in ids if kk == k} for k in range(3)}
        assert all(len(v) == 1 for v in per_track.values()), (name, per_track)
        assert len(set.union(*per_track.values())) == 3, name


@needs_detector
def test_an_opaque_redetection_adds_a_particle_behind_a_followed_one():
    import _propagated

    # Disc B comes in 2.5 px beside A and 10 mm behind it: the detector sees it on the residual,
    # laterally within A's quarter region, at a depth A's is not.
    a, b = [8.0, -6.0, 30e3, 25.0], [8.0 + 2.5 * PIX, -6.0, 40e3, 25.0]
    shape, rng = (128, 128), np.random.default_rng(3)
    one = _propagated.frame([a], PIX, WAVELENGTH, shape, window=256)
    two = _propagated.frame([a, b], PIX, WAVELENGTH, shape, window=256)
    stack = np.stack([one, two, two]) + rng.normal(0.0, 0.01, (3,) + shape)
    df = zerpina.track(stack, "detect", PIX, WAVELENGTH, z_range=(10e3, 60e3), r_range=(8, 40),
                       redetect=1, model="opaque", threads=2)
    assert df["success"].all() and df.groupby("frame").size().tolist() == [1, 2, 2]
    for p, truth in ((0, a), (1, b)):
        rows = df[df["particle"] == p]
        assert np.abs(rows["x"] - truth[0]).max() < 0.3 * PIX and \
            np.abs(rows["z"] - truth[2]).max() < 300.0, rows
    # Starts 0.3 px apart are one particle unless the opaque model's given depths differ.
    starts = np.array([[0.0, 0.0, 30e3, 25.0], [0.3 * PIX, 0.0, 40e3, 25.0]])
    following.check_apart(np.arange(2), starts, PIX, "opaque")
    for model, z in (("interference", 40e3), ("opaque", 31e3), ("opaque", np.nan)):
        with pytest.raises(ValueError, match="one particle"):
            following.check_apart(np.arange(2), np.where([[0, 0, 0, 0], [0, 0, 1, 0]], z,
                                                         starts), PIX, model)


@needs_detector
def test_detect_frames_on_a_cluster_are_the_local_bits(scene, tmp_path):
    distributed = pytest.importorskip("distributed", reason="Debian: apt-get install python3-distributed")
    tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")
    stack, _, _ = scene
    path = tmp_path / "rec.tif"
    tifffile.imwrite(path, np.round(stack[:8]).astype(np.uint16))
    kw = dict(z_range=(4000, 16000), r_range=(10, 40), chunk=3, search_range=6 * PIX)
    local = zerpina.detect_frames(path, PIX, WAVELENGTH, threads=2, **kw)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        remote = zerpina.detect_frames(path, PIX, WAVELENGTH, client=client, **kw)
    pd.testing.assert_frame_equal(local, remote, check_exact=True)
    assert local["particle"].nunique() == 2


def chain_scene(frames=40, shape=(256, 256), seed=5):
    """A pair that meets mid-recording and parts again, a particle alone, one that leaves the
    frame, a region of NaN and a frame that cannot be read: (stack, starts (4 values: amplitude
    and offset solved), the frame that fails)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)
    mid = (frames - 1) / 2
    tracks = [np.stack([15 * (t - mid), np.full(frames, 30.0), 8000 + 5 * t], axis=1),
              np.stack([-15 * (t - mid), np.full(frames, -30.0), 9000 - 5 * t], axis=1),
              np.stack([np.full(frames, -450.0), np.full(frames, -450.0), np.full(frames, 8500.0)],
                       axis=1),
              np.stack([np.full(frames, 450.0), 560 + 12 * t, np.full(frames, 7500.0)], axis=1)]
    stack = np.empty((frames,) + shape)
    for f in range(frames):
        g = sum(hologram(x, y, z, RADIUS, shape) for x, y, z in (tr[f] for tr in tracks))
        stack[f] = 1000.0 * (1.0 + g) + rng.normal(0.0, 10.0, shape)
    stack[7, 20:70, 20:70] = np.nan  # the lone particle's region: no finite pixel
    starts = [[*tr[0], RADIUS] for tr in tracks]
    return stack, starts, 17


class Failing(ArrayFrames):
    def __init__(self, array, bad):
        super().__init__(array)
        self.bad = bad

    def read(self, i):
        if i == self.bad:
            raise FrameError(f"frame {i}: unreadable (a test's)")
        return super().read(i)


def test_chains_give_the_bits_of_fitting_every_frame_together(monkeypatch):
    stack, starts, bad = chain_scene()
    kw = dict(region=32, threads=1)
    # The reference: every particle's reach so large that all are fitted together in every frame.
    with monkeypatch.context() as m:
        m.setattr(following, "_REACH_MARGIN", 1e9)
        want = zerpina.track(Failing(stack, bad), starts, PIX, WAVELENGTH, **kw)
    statuses = want.groupby("particle")["status"]
    assert want.loc[want["frame"] == bad, "status"].tolist() == [STATUS_BAD_FRAME] * 3 + [
        STATUS_LOST]
    assert want.loc[(want["particle"] == 2) & (want["frame"] == 7), "status"].item() == \
        STATUS_BAD_FRAME
    assert (statuses.last() == STATUS_LOST).tolist() == [False, False, False, True]
    for threads, stretch, shared, span in ((1, 50, 8, 2), (3, 50, 8, 1), (6, 50, 1, 2),
                                           (1, 3, 8, 2), (6, 3, 8, 1), (4, 50, 8, 64)):
        # Stretches of 3 frames: chains run past their window and wait for the frames accepted;
        # shared 1: the fits of the pair spread over the pool; span: a chain's first call cut
        # anywhere (the calls after it twice as long).
        with monkeypatch.context() as m:
            m.setattr(stretch_module, "STRETCH_FRAMES", stretch)
            m.setattr(following, "SHARED_FITS", shared)
            m.setattr(following, "FIRST_SPAN", span)
            got = zerpina.track(Failing(stack, bad), starts, PIX, WAVELENGTH, region=32,
                                threads=threads)
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    # As stored (no conversion of whole frames), and over a background.
    raw = np.round(np.nan_to_num(stack, nan=0.0)).astype(np.uint16)
    bg = np.full(stack.shape[1:], 1000.0)
    with monkeypatch.context() as m:
        m.setattr(following, "_REACH_MARGIN", 1e9)
        want = zerpina.track(raw, starts, PIX, WAVELENGTH, background=bg, **kw)
    got = zerpina.track(raw, starts, PIX, WAVELENGTH, background=bg, region=32, threads=4)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_particles_tracked_alone_give_the_bits_of_fitting_every_frame(monkeypatch):
    stack, starts, bad = chain_scene()
    with monkeypatch.context() as m:
        m.setattr(following, "_REACH_MARGIN", 1e9)
        want = zerpina.track(Failing(stack, bad), starts, PIX, WAVELENGTH, region=32, threads=1)
    # Particles 2 and 3 never have a neighbour within reach: alone they are fitted the same.
    far = want[want["particle"] >= 2].reset_index(drop=True)
    for threads in (1, 4):
        got = zerpina.track(Failing(stack, bad), starts, PIX, WAVELENGTH, region=32,
                            neighbours=False, threads=threads)
        pd.testing.assert_frame_equal(got[got["particle"] >= 2].reset_index(drop=True), far,
                                      check_exact=True)
        # One particle, its frames read ahead on another thread where threads are to spare.
        one = zerpina.track(Failing(stack, bad), [starts[3]], PIX, WAVELENGTH, region=32,
                            threads=threads)
        pd.testing.assert_frame_equal(one, far[far["particle"] == 3].assign(particle=0)
                                      .reset_index(drop=True), check_exact=True)
    # Alone, a particle is looked for before its frame is read: lost in a frame that fails.
    lost = want.loc[(want["particle"] == 3) & (want["status"] == STATUS_LOST), "frame"].min()
    one = zerpina.track(Failing(stack, lost), [starts[3]], PIX, WAVELENGTH, region=32)
    assert one.loc[one["frame"] == lost, "status"].item() == STATUS_LOST


def test_chains_read_frames_of_every_pixel_type_as_their_values():
    stack, starts, _ = chain_scene()
    raw = np.round(np.nan_to_num(stack[:6], nan=0.0))
    want = zerpina.track(raw, starts[2:3], PIX, WAVELENGTH, region=32, threads=1)
    for dtype in (np.uint16, ">u2", np.int32, np.int64, np.float32, np.float16):
        got = zerpina.track(raw.astype(dtype), starts[2:3], PIX, WAVELENGTH, region=32,
                            threads=2)
        pd.testing.assert_frame_equal(got, want, check_exact=True, obj=str(dtype))


def test_stretches_are_read_ahead_by_the_reader(monkeypatch):
    """Past the first stretch no chain waits for a read of its own: each stretch used starts
    the reads after it, whoever read it."""
    import threading

    stack, starts, _ = chain_scene()
    reads = []
    real = stretch_module.read_stretch

    def read(source, lo, hi):
        reads.append((lo, hi, threading.current_thread().name))
        return real(source, lo, hi)

    monkeypatch.setattr(stretch_module, "read_stretch", read)
    monkeypatch.setattr(stretch_module, "STRETCH_FRAMES", 3)
    zerpina.track(stack, starts, PIX, WAVELENGTH, region=32, threads=3)
    # The first frame alone, fitted while the reader reads its stretch and those after it.
    assert (0, 1, "MainThread") in reads
    stretches = [(lo, name) for lo, hi, name in reads if hi - lo == 3 or hi == 40]
    assert sorted(lo for lo, _ in stretches) == list(range(0, 40, 3))
    assert {name for _, name in stretches} == {"zerpina-reader_0"}, reads


@pytest.mark.parametrize("change, error", [
    (dict(frames=np.zeros((2, 8))), ValueError),
    (dict(frames=np.zeros((2, 8, 8), dtype=np.complex128)), TypeError),
    (dict(frames=np.zeros((2, 8, 16))[:, :, ::2]), ValueError),
    (dict(start=np.zeros(4)), ValueError),
    (dict(readable=np.ones(3, bool)), ValueError),
    (dict(background=np.ones((8, 9))), ValueError),
    (dict(rows=0), ValueError),
])
def test_follow_chain_refuses_bad_arguments(change, error):
    from zerpina import _core

    args = dict(frames=np.zeros((2, 8, 8)), background=None, start=np.array([0, 0, 8e3, 20, 1, 0.]),
                readable=np.ones(2, bool), rows=4, cols=4)
    args.update(change)
    with pytest.raises(error):
        _core.follow_chain(args["frames"], args["background"], args["start"], args["readable"],
                           args["rows"], args["cols"], PIX, WAVELENGTH, 0.0, False, 0)
