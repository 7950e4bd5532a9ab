"""Identities by link (least summed squared displacement, memory), tables in pixels, and starts read by their column names."""

import numpy as np
import pandas as pd
import pytest

import zerpina

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing


def ids(rows, search_range, **kw):
    df = pd.DataFrame(rows, columns=["frame", "x", "y"])
    return zerpina.link(df, search_range, **kw)["particle"].tolist()


@pytest.mark.parametrize("rows, search_range, kw, want", [
    # Two particles moving apart stay apart.
    ([(0, 0, 0), (0, 10, 0), (1, 1, 0), (1, 11, 0)], 3, {}, [0, 1, 0, 1]),
    # Greedy nearest would give A the row at 1.9 (its nearest) and leave B unlinked; the least
    # summed squared displacement links both.
    ([(0, 0, 0), (0, 4, 0), (1, 1.9, 0), (1, -1.5, 0)], 3, {}, [0, 1, 1, 0]),
    # Beyond the search range: a new particle.
    ([(0, 0, 0), (1, 5, 0)], 3, {}, [0, 1]),
    # Missing for a frame: a new id without memory, the same with memory 1 (a gap in the frame
    # numbers counts as missing frames).
    ([(0, 0, 0), (0, 20, 0), (1, 20, 0), (2, 1, 0), (2, 20, 0)], 3, {}, [0, 1, 1, 2, 1]),
    ([(0, 0, 0), (0, 20, 0), (1, 20, 0), (2, 1, 0), (2, 20, 0)], 3, {"memory": 1},
     [0, 1, 1, 0, 1]),
    ([(0, 0, 0), (3, 1, 0)], 3, {"memory": 1}, [0, 1]),
    ([(0, 0, 0), (3, 1, 0)], 3, {"memory": 2}, [0, 0]),
])
def test_link_cases(rows, search_range, kw, want):
    assert ids(rows, search_range, **kw) == want


def crossing(step, across, missing=()):
    """Rows of two particles on lines through the origin, one at +step a frame, the other at
    -step, across/2 either side of the origin at their meeting (between frames 4 and 5); the
    first particle unseen in the frames of ``missing``."""
    step, across = np.asarray(step, float), np.asarray(across, float)
    rows = []
    for f in range(10):
        t = f - 4.5
        for s, sign in enumerate((1, -1)):
            if not (s == 0 and f in missing):
                rows.append((f, s, *(sign * (t * step + across / 2))))
    return pd.DataFrame(rows, columns=["frame", "truth", "x", "y", "z"])


@pytest.mark.parametrize("step, across, missing, kw", [
    # Along x, 1 apart in y: last positions alone swap the two at their meeting.
    ((3, 0, 0), (0, 1, 0), (), {}),
    # In z alone, 1 apart in y, z counted: the velocity in z keeps them apart.
    ((0, 0, 3), (0, 1, 0), (), {"z_weight": 1.0}),
    # On lines in x, y and z (z weighted), apart across their paths.
    ((2, 1, 20), (-0.5, 1, 0), (), {"z_weight": 0.1}),
    # One merged away for the two frames of the meeting: sought on its way over the frames
    # skipped, not where it was left.
    ((3, 0, 0), (0, 1, 0), (4, 5), {"memory": 2}),
])
def test_prediction_keeps_ids_where_last_positions_swap_them(step, across, missing, kw):
    df = crossing(step, across, missing)
    kept = zerpina.link(df, 5.0, **kw)
    assert (kept["particle"] == kept["truth"]).all(), kept
    swapped = zerpina.link(df, 5.0, predict=False, **kw)
    assert (swapped.groupby("truth")["particle"].nunique() > 1).any()


def test_filter_stubs_keeps_the_tracks_seen_long_enough():
    # Particle 3: four rows but seen in two frames (failed fits are not sightings); 5: a row
    # twice in one frame; -1: rows linked to nothing.
    df = pd.DataFrame({
        "frame":    [0, 0, 1, 1, 2, 0, 1, 2, 3, 0, 0, 1, 2],
        "particle": [7, -1, 7, 3, 7, 3, 5, 3, 3, 5, 5, -1, 9],
        "success":  [True, True, True, True, True, True, True, False, False, True, True, True,
                     True]}, index=range(100, 113))
    for min_frames, want in [(1, [7, 7, 3, 7, 3, 5, 3, 3, 5, 5, 9]),
                             (2, [7, 7, 3, 7, 3, 5, 3, 3, 5, 5]), (3, [7, 7, 7]), (4, [])]:
        got = zerpina.filter_stubs(df, min_frames)
        assert got["particle"].tolist() == want
        assert list(got.columns) == list(df.columns) and got.index.isin(df.index).all()
    assert zerpina.filter_stubs(df, 3).index.tolist() == [100, 102, 104]
    # Without a success column every row is a sighting; columns of a mapping are read too.
    assert zerpina.filter_stubs(df.drop(columns="success"), 4)["particle"].tolist() == [3] * 4
    assert zerpina.filter_stubs({"frame": [0, 1, 0], "particle": [1, 1, 2]}, 2.0)[
        "particle"].tolist() == [1, 1]
    for bad, message in [({"min_frames": 0}, "min_frames must be a whole number of frames >= 1"),
                         ({"min_frames": 1.5}, "min_frames"), ({"min_frames": True}, "min_frames"),
                         ({"min_frames": "3"}, "min_frames"),
                         ({"min_frames": float("nan")}, "min_frames"),
                         ({"table": df.drop(columns="particle")}, "no column 'particle'"),
                         ({"table": df.drop(columns="frame")}, "no column 'frame'"),
                         ({"table": df.assign(success=1)}, "success must hold True or False")]:
        with pytest.raises(ValueError, match=message):
            zerpina.filter_stubs(**{"table": df, "min_frames": 2, **bad})


def test_link_keeps_rows_and_order_and_skips_failed_fits():
    df = pd.DataFrame({"frame": [1, 0, 1, 0], "x": [10.5, 10.0, 0.4, 0.0], "y": 0.0,
                       "z": [9000.0, 9000.0, 1.0, 1.0], "success": [True, True, False, True],
                       "snr": [1, 2, 3, 4]})
    out = zerpina.link(df, 2.0)
    assert out["particle"].tolist() == [0, 0, -1, 1] and out["snr"].tolist() == [1, 2, 3, 4]
    assert "particle" not in df.columns  # the caller's table is left alone
    # z tells apart two particles that meet in x, y at distant depths.
    meet = pd.DataFrame({"frame": [0, 0, 1, 1], "x": [0.0, 1.0, 1.0, 0.0], "y": 0.0,
                         "z": [1000.0, 5000.0, 1000.0, 5000.0]})
    assert zerpina.link(meet, 3.0)["particle"].tolist() == [0, 1, 1, 0]
    assert zerpina.link(meet, 3.0, z_weight=0.001)["particle"].tolist() == [0, 1, 0, 1]


@pytest.mark.parametrize("kw, message", [
    ({"search_range": 0}, "search_range"), ({"search_range": float("nan")}, "search_range"),
    ({"search_range": 1, "memory": -1}, "memory"), ({"search_range": 1, "memory": 0.5}, "memory"),
    ({"search_range": 1, "predict": "no"}, "predict must be True or False"),
])
def test_link_refuses_bad_arguments(kw, message):
    with pytest.raises(ValueError, match=message):
        zerpina.link({"frame": [0], "x": [0.0], "y": [0.0]}, **kw)
    with pytest.raises(ValueError, match="no column 'y'"):
        zerpina.link({"frame": [0], "x": [0.0]}, 1)


I64 = np.iinfo(np.int64)


@pytest.mark.parametrize("frames, kw, want", [
    # Consecutive frames from 2**53 on: float64 would make them one frame of two particles.
    (np.array([2**53, 2**53 + 1], np.int64), {}, [0, 0]),
    (np.array([2**62, 2**62 + 1], np.uint64), {}, [0, 0]),
    ([2**62 + 1, 2**62], {}, [0, 0]),  # Python integers, rows out of frame order
    # The first and last frames of int64: no difference wraps into "one frame apart".
    (np.array([I64.min, I64.max], np.int64), {}, [0, 1]),
    (np.array([I64.min, I64.max], np.int64), {"memory": 2**65}, [0, 0]),
    (np.array([-2**62, 2**62], np.int64), {"memory": 2**63 - 2}, [0, 1]),
    (np.array([3.0, 4.0]), {}, [0, 0]),  # whole floats are frame numbers too
])
def test_link_keeps_frame_numbers_exact(frames, kw, want):
    df = pd.DataFrame({"frame": frames, "x": [0.0, 0.5], "y": 0.0})
    assert zerpina.link(df, 1.0, **kw)["particle"].tolist() == want


@pytest.mark.parametrize("column, message", [
    ({"frame": [0.0, 1.5]}, "frame must hold whole numbers"),
    ({"frame": [0.0, 2.0**63]}, "frame must hold whole numbers"),
    ({"frame": np.array([0, 2**63], np.uint64)}, "frame must hold whole numbers"),
    ({"frame": [2**63, 0]}, "frame must hold whole numbers"),
    ({"frame": [True, False]}, "frame must hold whole numbers"),
    ({"frame": ["0", "1"]}, "frame must hold whole numbers"),
    ({"success": [1, 0]}, "success must hold True or False only, got int64"),
    ({"success": ["True", "False"]}, "success must hold True or False only, got str"),
    ({"success": [True, None]}, "success must hold True or False only, got NoneType, bool"),
    ({"success": [1.0, float("nan")]}, "success must hold True or False only, got float64"),
])
def test_link_refuses_columns_it_would_have_to_guess(column, message):
    df = pd.DataFrame({"frame": [0, 1], "x": [0.0, 0.5], "y": 0.0, **column})
    with pytest.raises(ValueError, match=message) as err:
        zerpina.link(df, 1.0)
    assert "\n" not in str(err.value)


def test_link_success_of_booleans_and_the_largest_search_range():
    for success in ([True, False], np.array([True, False], object),
                    pd.array([True, False], dtype="boolean")):
        df = pd.DataFrame({"frame": [0, 1], "x": [0.0, 0.5], "y": 0.0, "success": success})
        assert zerpina.link(df, 1.0)["particle"].tolist() == [0, -1]
    far = pd.DataFrame({"frame": [0, 0, 1, 1], "x": [0.0, 1e149, 5.0, 1e149 + 1e148], "y": 0.0})
    assert zerpina.link(far, 1e150)["particle"].tolist() == [0, 1, 0, 1]
    with pytest.raises(ValueError, match=r"search_range must be at most 1e\+150 \(its square"):
        zerpina.link(far, 1e151)


@pytest.mark.parametrize("shape", [(128, 128), (127, 130)])
def test_pixels_both_ways(shape):
    df = pd.DataFrame({"x": [0.0, -3 * PIX, 10.25], "y": [0.0, 7 * PIX, -2.0], "z": 9000.0})
    rc = zerpina.to_pixels(df, PIX, shape)
    # Pixel (ceil(rows / 2), ceil(cols / 2)) is at 0; x goes with the rows.
    assert rc["row"][0] == -(-shape[0] // 2) and rc["col"][1] == -(-shape[1] // 2) + 7
    back = zerpina.from_pixels(rc.drop(columns=["x", "y"]), PIX, shape)
    np.testing.assert_allclose(back[["x", "y"]], df[["x", "y"]], atol=1e-12)
    tp = zerpina.to_pixels(df, PIX, shape, trackpy=True)
    np.testing.assert_array_equal(tp["x"], rc["col"])  # trackpy's x is the column
    np.testing.assert_allclose(zerpina.from_pixels(tp, PIX, shape, trackpy=True)[["x", "y"]],
                               df[["x", "y"]], atol=1e-12)
    assert (tp["z"] == 9000.0).all()


def test_starts_are_read_by_name_from_tables_in_lengths_or_pixels():
    stack, truth = diffusing(frames=6, seed=21)
    want = zerpina.track(stack, [[*truth[0], RADIUS]], PIX, WAVELENGTH)
    # The columns in another order, and a frame and particle column: read by name.
    table = pd.DataFrame({"frame": [0, 1], "particle": [7, 7], "x": truth[:2, 0],
                          "y": truth[:2, 1], "z": truth[:2, 2], "r": RADIUS})
    got = zerpina.track(stack, table[["frame", "particle", "x", "y", "z", "r"]], PIX, WAVELENGTH)
    assert (got["particle"] == 7).all()
    pd.testing.assert_frame_equal(got.drop(columns="particle"), want.drop(columns="particle"),
                                  check_exact=True)
    # Pixels from the frame's first pixel, as image tools give them.
    pixels = zerpina.to_pixels(table, PIX, stack.shape[1:]).drop(columns=["x", "y"])
    got = zerpina.track(stack, pixels, PIX, WAVELENGTH)
    np.testing.assert_allclose(got[["x", "y", "z"]], want[["x", "y", "z"]], rtol=1e-9)
    # x, y alone: z and r searched in frame 0.
    found = zerpina.track(stack, [truth[0, :2]], PIX, WAVELENGTH, z_range=(4000, 16000),
                          r_range=(10, 40))
    assert found["success"].all()
    np.testing.assert_allclose(found["z"], truth[:, 2], rtol=0.02)
    with pytest.raises(ValueError, match="z_range"):
        zerpina.track(stack, [truth[0, :2]], PIX, WAVELENGTH)
    with pytest.raises(ValueError, match="no row of frame 0"):
        zerpina.track(stack, table[table["frame"] == 1], PIX, WAVELENGTH)
    with pytest.raises(ValueError, match="columns x, y"):
        zerpina.track(stack, table[["frame", "z"]], PIX, WAVELENGTH)
