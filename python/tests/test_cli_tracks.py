"""zerpina-fit's tracks: --start without pandas (the bytes and the summary of the API's run, pandas left unimported), --min-length, and --link's defaults through a crossing."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")

from zerpina import cli, plotting
from zerpina.recordings.store import write_results

from _recordings import PIX, RADIUS, WAVELENGTH, hologram
from test_following import chain_scene


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tracks")
    stack, starts, _ = chain_scene()
    tifffile.imwrite(folder / "rec.tif", stack.astype(np.float32))  # its NaN region kept
    return folder, starts


def _command(folder, starts, out, *extra):
    code = ("import sys; from zerpina import cli; rc = cli.main(sys.argv[1:]); "
            "assert 'pandas' not in sys.modules, 'pandas imported'; sys.exit(rc)")
    args = [str(folder / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
            "--region", "32", "-o", str(out), *map(str, extra)]
    for s in starts:
        args += ["--start", ",".join(map(repr, s))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("extra, kw", [
    (["--threads", "3"], dict(threads=3)),                       # followed together, chains
    (["--threads", "1"], dict(threads=1)),
    (["--threads", "2", "--no-neighbours"], dict(threads=2, neighbours=False)),  # one task each
])
def test_start_runs_write_the_api_bytes_without_pandas(scene, tmp_path, extra, kw):
    folder, starts = scene
    api = tmp_path / "api.csv"
    want = zerpina.track(folder / "rec.tif", starts, PIX, WAVELENGTH, region=32, output=api, **kw)
    out = tmp_path / "cli.csv"
    done = _command(folder, starts, out, *extra)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == api.read_bytes()
    # The summary the DataFrame gives: the scene's lost particle and its region of NaN fail.
    failed = want.loc[~want["success"]]
    assert set(failed["status"]) == {-10, -11}
    lines = [e for e in done.stderr.splitlines() if not e.endswith(" left")]  # no progress
    assert lines[0].startswith(f"zerpina-fit: 40 frames, 160 fits, {len(failed)} not converged "
                               f"or failed, ") and lines[0].endswith(f" s -> {out}")
    assert lines[1:] == [
        f"  status {s}: {n} rows (e.g. {want.loc[want['status'] == s, 'message'].iloc[0]})"
        for s, n in failed["status"].value_counts().sort_index().items()]


def test_starts_searched_in_frame_0_without_pandas(scene, tmp_path):
    folder, starts = scene
    xy = [s[:2] for s in starts]
    api = tmp_path / "api.csv"
    zerpina.track(folder / "rec.tif", xy, PIX, WAVELENGTH, region=32, z_range=(6000, 12000),
                  r_range=(10, 40), threads=2, output=api)
    out = tmp_path / "cli.csv"
    done = _command(folder, xy, out, "--threads", "2", "--z-range", "6000,12000", "--r-range",
                    "10,40", "-q")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert out.read_bytes() == api.read_bytes()


def test_min_length_drops_the_short_tracks_from_the_table_and_the_picture(scene, tmp_path,
                                                                           monkeypatch, capsys):
    pytest.importorskip("matplotlib", reason="Debian: apt-get install python3-matplotlib")
    folder, starts = scene
    want = zerpina.track(folder / "rec.tif", starts, PIX, WAVELENGTH, region=32, threads=2)
    seen = want[want["success"]].groupby("particle")["frame"].nunique()
    short = seen.idxmin()  # the particle that leaves the frame
    assert seen[short] < seen.drop(short).min()
    drawn = []
    monkeypatch.setattr(plotting, "plot_tracks", lambda df, *a, **kw: drawn.append(df))
    out = tmp_path / "long.csv"
    args = [str(folder / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
            "--region", "32", "--threads", "2", "--min-length", str(seen[short] + 1),
            "--plot", str(tmp_path / "p.png"), "-o", str(out)]
    assert cli.main(args + [a for s in starts for a in ("--start", ",".join(map(repr, s)))]) == 0
    kept = zerpina.filter_stubs(want, seen[short] + 1)
    assert set(kept["particle"]) == set(seen.index) - {short}
    write_results(kept, tmp_path / "api.csv")
    assert out.read_bytes() == (tmp_path / "api.csv").read_bytes()
    assert set(drawn[0]["particle"]) == set(seen.index) - {short}
    assert (f"  --min-length {seen[short] + 1}: 3 of 4 tracks kept, {len(want) - len(kept)} "
            f"rows dropped") in capsys.readouterr().err.splitlines()


def test_link_defaults_keep_two_ids_through_a_crossing_the_detector_merges(tmp_path):
    if not callable(getattr(zerpina, "detect", None)):
        pytest.skip("this build has no detector (zerpina.detect)")
    # 6 pixels apart in y, at 0.5 pixels a frame each way in x: one detection for 4 frames.
    t = np.arange(30) - 14.5
    tracks = [np.stack([0.5 * PIX * t, np.full(30, 3 * PIX), 8000 + 10 * t], axis=1),
              np.stack([-0.5 * PIX * t, np.full(30, -3 * PIX), 9000 - 10 * t], axis=1)]
    rng = np.random.default_rng(3)
    stack = np.stack([1000.0 * (1.0 + sum(hologram(*tr[f], RADIUS, (256, 256)) for tr in tracks))
                      + rng.normal(0.0, 10.0, (256, 256)) for f in range(30)])
    tifffile.imwrite(tmp_path / "cross.tif", stack.astype(np.float32))
    args = [str(tmp_path / "cross.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
            "--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--link",
            str(5 * PIX), "--threads", "2", "-q"]
    ids = {}
    for name, extra in (("defaults", []), ("memory 0", ["--memory", "0"])):
        assert cli.main(args + extra + ["-o", str(tmp_path / "out.csv")]) == 0
        df = pd.read_csv(tmp_path / "out.csv")
        df = df[df["success"]]
        assert df.groupby("frame").size().min() == 1  # merged
        f = df["frame"].to_numpy()
        ids[name] = [set(df.loc[np.hypot(df["x"] - tr[f, 0], df["y"] - tr[f, 1]) < PIX,
                                "particle"]) for tr in tracks]
    assert len(ids["defaults"][0] | ids["defaults"][1]) == 2, ids  # one id each, throughout
    assert len(ids["memory 0"][0] | ids["memory 0"][1]) > 2, ids  # the merged one comes back new
