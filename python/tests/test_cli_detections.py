"""zerpina-fit --detections without pandas: the table read as the API reads it, the same output bytes, summary and resumed chunks, and pandas left unimported."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina import cli
from zerpina.cli import detections as cli_detections
from zerpina.recordings import fit_detections as table_fits
from zerpina.recordings.store import ChunkStore, read_columns, read_csv

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing


PLAIN = [
    "frame,x,y\n0,1.5,2\n1,-0,3e2\n",                         # ints and floats; -0 kept as -0.0
    "frame,x,y,z,r\n0,-0,1,,20\n1,2,3,8000,\n",               # -0 among ints and gaps: 0.0
    "frame,x,y,z,r\n0,-0,1,,20\n1,2.5,3,8000.0,21\n",
    "particle,frame,x,y,z,r,extra\n4611686018427387904,0,.5,1.,8000,20,a\n-7,3,1E-3,2,8e3,1,b\n",
    "frame,x,y,x\n0,1,2,9\n2,3,4,9\n",                         # a repeated name: the first column
    "frame,x,y\r\n0,1,2\r\n\r\n5,0.1,0.2\r\n\n",              # CRLF and blank lines
    "frame,x,y\n007,0.30000000000000004,1e-320\n1,123456789012345678901,-5\n",
    "frame,x,y,z\n0,1,2,9007199254740993\n1,1,2,\n",           # beyond 2**53 through a float
    "frame,x,y,z\n0,1,2,9007199254740993\n1,1,2,3\n",          # ... and through an integer
]
# Tables that pandas reads otherwise, or refuses: left to it.
OTHER = [
    "frame,x,y\n0,\"1.5\",2\n", "\ufeffframe,x,y\n0,1,2\n", "frame,x,y\n0,1,2,3\n",
    "frame,x,y\n0,1\n", "frame,x,y\n", "", "frame,x,y\n0,nan,2\n", "frame,x,y,z\n0,1,2,NaN\n",
    "frame,x,y\n0,inf,2\n", "frame,x,y\n0,+1,2\n", "frame,x,y\n0, 1,2\n", "frame,x,y\n-1,1,2\n",
    "frame,x,y\n1.0,1,2\n", "frame,x,y\n0,,2\n", "frame,particle,x,y\n0,9223372036854775808,1,2\n",
    "frame,particle,x,y\n0,1.5,1,2\n", "frame,y\n0,1\n", "row,col,frame\n1,2,0\n",
]


@pytest.mark.parametrize("text", PLAIN + OTHER)
def test_plain_tables_read_as_the_api_reads_them(tmp_path, monkeypatch, text):
    path = tmp_path / "det.csv"
    path.write_bytes(text.encode())
    got = cli_detections.read_table(path)
    if text in OTHER:
        assert got is None
        return
    monkeypatch.setattr(cli_detections, "PLAIN_MAX_BYTES", len(text.encode()) - 1)
    assert cli_detections.read_table(path) is None  # a large table: pandas' reader
    want = table_fits.detections_table(path, PIX, (64, 64))
    assert list(got) == list(want)
    for name in want:
        assert got[name].dtype == want[name].dtype, name
        assert got[name].tobytes() == want[name].tobytes(), (name, got[name], want[name])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fast")
    stack, truth = diffusing(frames=40, seed=5)
    stack[7, 60:64, 60:64] = np.nan  # a few missing pixels, and a frame of nothing else
    stack[9] = np.nan
    tifffile.imwrite(folder / "rec.tif", stack.astype(np.float32))
    n = len(truth)
    table = pd.DataFrame({"frame": np.arange(n).repeat(2), "particle": np.tile([2 ** 62, 5], n),
                          "x": truth.repeat(2, axis=0)[:, 0] + np.tile([1.0, 900.0], n),
                          "y": truth.repeat(2, axis=0)[:, 1], "z": 8000.0, "r": RADIUS})
    table.loc[2, ["z", "r"]] = np.nan  # searched
    table.to_csv(folder / "det.csv", index=False)
    return folder, table


def _args(folder, out, *extra):
    return [str(folder / "rec.tif"), "--pix", str(PIX), "--wavelength", str(WAVELENGTH),
            "--detections", str(folder / "det.csv"), "--z-range", "4000,16000", "--r-range",
            "10,40", "--threads", "2", "-o", str(out), *map(str, extra)]


def test_the_run_without_pandas_writes_what_the_api_writes(files, tmp_path):
    folder, table = files
    api = tmp_path / "api.csv"
    want = zerpina.fit_detections(folder / "rec.tif", folder / "det.csv", PIX, WAVELENGTH,
                                  z_range=(4000, 16000), r_range=(10, 40), threads=2, output=api)
    assert set(want["status"]) >= {-10, -11} and want["success"].sum() == 39
    # In a fresh process: the whole run leaves pandas unimported.
    out = tmp_path / "cli.csv"
    code = ("import sys; from zerpina import cli; rc = cli.main(sys.argv[1:]); "
            "assert 'pandas' not in sys.modules, 'pandas imported'; sys.exit(rc)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code, *_args(folder, out)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == api.read_bytes()
    # The summary is the one the pandas path prints.
    lines = [e for e in done.stderr.splitlines() if not e.endswith(" left")]  # no progress
    failed = want.loc[~want["success"]]
    assert lines[0].startswith(f"zerpina-fit: 40 frames, 80 fits, {len(failed)} not converged "
                               f"or failed, ") and lines[0].endswith(f" s -> {out}")
    assert lines[1:] == [
        f"  status {s}: {n} rows (e.g. {want.loc[want['status'] == s, 'message'].iloc[0]})"
        for s, n in failed["status"].value_counts().sort_index().items()]
    # A table pandas must read (quoted fields) goes its way, to the same bytes.
    quoted = tmp_path / "quoted"
    quoted.mkdir()
    os.symlink(folder / "rec.tif", quoted / "rec.tif")
    table.to_csv(quoted / "det.csv", index=False, quoting=1)
    assert cli_detections.read_table(quoted / "det.csv") is None
    again = tmp_path / "quoted.csv"
    assert cli.main(_args(quoted, again, "-q")) == 0
    assert again.read_bytes() == api.read_bytes()


def test_a_run_of_the_api_resumes_through_the_command(files, tmp_path, monkeypatch):
    """The command's run description is the API's: its chunks are taken, not fitted again."""
    folder, _ = files
    out = tmp_path / "out.csv"
    fitted = []
    real = table_fits.detections_task

    def counted(*args):
        if len(fitted) == 2 and interrupt:
            raise KeyboardInterrupt
        fitted.append(len(args[2]["frame"]))
        return real(*args)

    monkeypatch.setattr(table_fits, "detections_task", counted)
    interrupt = True
    with pytest.raises(KeyboardInterrupt):  # one thread: chunks of 5 frames
        zerpina.fit_detections(folder / "rec.tif", folder / "det.csv", PIX, WAVELENGTH,
                               z_range=(4000, 16000), r_range=(10, 40), threads=1, output=out)
    kept = [n for n in os.listdir(str(out) + ".parts") if n.startswith("chunk-")]
    assert kept and fitted == [10, 10]
    interrupt, fitted[:] = False, []
    assert cli.main(_args(folder, out, "--resume", "-q")) == 0  # on two threads
    assert sum(fitted) == 80 - 10 * len(kept) and set(fitted) == {10}
    monkeypatch.undo()
    whole = tmp_path / "whole.csv"
    zerpina.fit_detections(folder / "rec.tif", folder / "det.csv", PIX, WAVELENGTH,
                           z_range=(4000, 16000), r_range=(10, 40), chunk=3, output=whole)
    assert out.read_bytes() == whole.read_bytes()


def test_columns_read_back_are_those_pandas_reads(tmp_path):
    """A resumed run reads its chunks without pandas: the values pandas reads, bit for bit."""
    from test_recordings import _results

    cols = _results(np.arange(9), np.arange(9) * 3, 4)
    cols["x"][3:6] = [-np.inf, 5e-324, 1e300]
    store = ChunkStore(tmp_path / "out.csv", {"task": "test"}, False)
    store.add(0, cols)
    want = read_csv(store._path(0))
    got = read_columns(store._path(0))
    for name in want:
        assert got[name].dtype == want[name].dtype, name
        if name == "message":
            assert got[name].tolist() == want[name].tolist()
        else:
            assert got[name].tobytes() == want[name].to_numpy().tobytes(), name
    store._kept.clear()
    finished = store.finish_columns([0])
    assert all(finished[n].tobytes() == got[n].tobytes() for n in got if n != "message")
    assert (tmp_path / "out.csv").exists() and not os.path.exists(store.folder)


def test_columns_are_written_as_pandas_writes_them(tmp_path):
    """Doubles of every exponent (random bits), ints to int64's ends, float32, quoted texts."""
    from zerpina.recordings.store import _to_csv

    rng = np.random.default_rng(8)
    n = 20000
    bits = rng.integers(0, 2 ** 63, n, dtype=np.uint64) * np.uint64(2) + rng.integers(0, 2, n,
                                                                                   dtype=np.uint64)
    table = {"a,b": bits.view(np.float64), "i": bits.view(np.int64), "u": bits,
             "f32": (bits >> np.uint64(32)).astype(np.uint32).view(np.float32),
             "b": bits % np.uint64(3) == 0,
             "t": np.array(["", "x", 'a "b"', "c,d", "e\nf", "g\rh", " "] * (n // 7 + 1),
                           dtype=object)[:n]}
    _to_csv(table, tmp_path / "ours.csv")
    pd.DataFrame(table).to_csv(tmp_path / "pandas.csv", index=False)
    assert (tmp_path / "ours.csv").read_bytes() == (tmp_path / "pandas.csv").read_bytes()


def test_a_chunk_that_cannot_be_written_behind_fails_the_run(tmp_path, monkeypatch):
    """Written behind, a failed chunk raises at the next chunk or at the end; those before stay."""
    from zerpina.recordings import store as store_module
    from test_recordings import _results

    real = store_module._to_csv

    def full(table, path):
        if table["frame"][0] == 1:
            raise OSError(28, "No space left on device")
        real(table, path)

    monkeypatch.setattr(store_module, "_to_csv", full)
    out = tmp_path / "out.csv"
    store = ChunkStore(out, {"task": "test"}, False, behind=True)
    store.add(0, _results(np.zeros(3), [1, 2, 3], 0))
    store.add(1, _results(np.ones(3), [1, 2, 3], 1))
    with pytest.raises(OSError, match="No space left"):
        for c in range(2, 50):  # the failure shows at one of the next chunks, or at the end
            store.add(c, _results(np.full(3, c), [1, 2, 3], c))
        store.finish_columns(list(range(50)))
    store.close()
    assert not out.exists()
    assert "chunk-00000000.csv" in os.listdir(store.folder)
    assert "chunk-00000001.csv" not in os.listdir(store.folder)


def test_options_reach_the_fits_as_through_the_api(files, tmp_path, monkeypatch):
    """Background, region, window and chunk go to the fits as the API takes them."""
    folder, _ = files
    api = tmp_path / "api.csv"
    table_fits.fit_detections(folder / "rec.tif", folder / "det.csv", PIX, WAVELENGTH, 1.0,
                           region=(32, 32), z_range=(4000, 16000), r_range=(10, 40),
                           background="median", chunk=7, output=api)
    monkeypatch.setattr(table_fits, "fit_detections", None)  # the command's own path, not the API
    out = tmp_path / "cli.csv"
    assert cli.main(_args(folder, out, "--N", "1", "--region", "32", "--background", "median",
                          "--chunk", "7", "-q")) == 0
    assert out.read_bytes() == api.read_bytes()
