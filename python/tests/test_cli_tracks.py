"""zerpina-fit --start without pandas: the bytes and the summary of the API's run, pandas left unimported."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")

from _recordings import PIX, WAVELENGTH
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
