"""The zerpina-fit command (python3 -m zerpina fit): outputs, exit codes, and an interrupted run resumed to the same file."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")
from zerpina.recordings.store import read_csv

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing


def command(*args):
    return [sys.executable, "-m", "zerpina", "fit", *map(str, args)]


def env():
    here = os.path.dirname(os.path.dirname(os.path.abspath(zerpina.__file__)))
    e = os.environ.copy()
    e["PYTHONPATH"] = os.pathsep.join([here] + [p for p in e.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    return e


def run(*args, timeout=60, **kw):
    return subprocess.run(command(*args), env=env(), capture_output=True, text=True,
                          timeout=timeout, **kw)


def interrupt(args, out, before=lambda: None):
    """Starts the command, SIGKILLs it once a chunk is in OUT.parts; ``before`` runs then."""
    parts = str(out) + ".parts"
    proc = subprocess.Popen(command(*args, "-o", out), env=env(), stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.isdir(parts) and any(n.startswith("chunk-") for n in os.listdir(parts)):
                break
            time.sleep(0.005)
        assert proc.poll() is None, "the run ended before it could be interrupted"
        os.kill(proc.pid, signal.SIGSTOP)  # no further chunk while ``before`` runs
        before()
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stderr.close()
    return [n for n in os.listdir(parts) if n.startswith("chunk-")]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    stack, truth = diffusing(frames=48, seed=11)
    tifffile.imwrite(folder / "rec.tif", np.round(stack).astype(np.uint16))
    pd.DataFrame({"frame": np.arange(48), "x": truth[:, 0] + 1.0, "y": truth[:, 1]}).to_csv(
        folder / "det.csv", index=False)
    # Inputs that are no recording or table, each refused in one line.
    tifffile.imwrite(folder / "bg.tif", np.full((128, 128), 1000, dtype=np.uint16))
    os.symlink(folder / "rec.tif", folder / "rec-link.csv")
    os.link(folder / "bg.tif", folder / "bg-link.csv")
    tifffile.imwrite(folder / "rgb.tif", np.zeros((160, 192, 3), np.uint8), photometric="rgb")
    (folder / "garbage.tif").write_bytes(b"II*\x00" + bytes(range(256)) * 4)
    huge = folder / "huge.tif"  # a header claiming 60000 x 60000 pixels a frame
    with tifffile.TiffWriter(huge) as tw:
        tw.write(shape=(60000, 60000), dtype=np.uint8)
    with open(huge, "r+b") as f:
        f.truncate(4096)
    (folder / "tables").mkdir()
    bad = {"abc": {"x": ["1.0", "abc"]}, "pnan": {"particle": [1.0, np.nan]},
           "phalf": {"particle": [1.0, 1.5]}, "fbig": {"frame": [0.0, 1e19]}}
    for name, cols in bad.items():
        table = {"frame": [0, 1], "x": [0.0, 1.0], "y": [0.0, 0.0], "z": 8000.0, "r": RADIUS}
        table.update(cols)
        pd.DataFrame(table).to_csv(folder / "tables" / f"{name}.csv", index=False)
    return folder, truth


@pytest.fixture(scope="module")
def detections_args(files):
    folder, _ = files
    return [folder / "rec.tif", *geometry(), "--detections", folder / "det.csv", "--z-range",
            "4000,16000", "--r-range", "10,40", "--chunk", "1", "--threads", "1", "-q"]


@pytest.fixture(scope="module")
def whole(files, detections_args):
    """The detections run uninterrupted: every other run of them must give these bytes."""
    folder, _ = files
    done = run(*detections_args, "-o", folder / "whole.csv")
    assert done.returncode == 0, done.stderr
    return (folder / "whole.csv").read_bytes()


def geometry():
    return ["--pix", PIX, "--wavelength", WAVELENGTH]


def test_track_to_csv_and_hdf5(files):
    folder, truth = files
    start = f"{truth[0, 0]},{truth[0, 1]},{truth[0, 2]},{RADIUS}"
    done = run(folder / "rec.tif", *geometry(), "--start", start, "--start", start,
               "--no-neighbours", "-o", folder / "t.csv")
    assert done.returncode == 0, done.stderr
    assert "48 frames, 96 fits, 0 not converged" in done.stderr
    df = read_csv(folder / "t.csv")
    want = zerpina.track(folder / "rec.tif", [[truth[0, 0], truth[0, 1], truth[0, 2], RADIUS]] * 2,
                         PIX, WAVELENGTH, neighbours=False)
    pd.testing.assert_frame_equal(df, want, check_exact=True)
    done = run(folder / "rec.tif", *geometry(), "--start", start, "-o", folder / "t.h5", "-q",
               "--background", "median", "--workers", "1")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    h5 = pd.read_hdf(folder / "t.h5", "fits")
    assert len(h5) == 48 and list(h5.columns) == list(df.columns) and h5["success"].mean() > 0.8


def test_an_interrupted_run_resumes_to_the_same_file(files, detections_args, whole):
    folder, _ = files
    args = detections_args
    out = folder / "cut.csv"
    parts = str(out) + ".parts"
    kept = interrupt(args, out)
    assert 0 < len(kept) < 48 and not out.exists()
    resumed = run(*args, "-o", out, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert out.read_bytes() == whole
    df = read_csv(out)
    assert len(df) == 48 and not df.duplicated(["frame", "particle"]).any()
    assert not os.path.exists(parts)
    # Chunks of another run are never mixed in.
    os.makedirs(parts)
    with open(os.path.join(parts, "run.json"), "w") as f:
        f.write('{"task": "other"}')
    other = run(*args, "-o", out, "--resume")
    assert other.returncode == 2 and "another run" in other.stderr


def test_a_second_run_on_a_busy_output_is_refused(files, detections_args, whole):
    folder, _ = files
    out = folder / "busy.csv"
    first = subprocess.Popen(command(*detections_args, "-o", out), env=env(),
                             stderr=subprocess.PIPE, text=True)
    try:
        parts = str(out) + ".parts"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and first.poll() is None:
            if os.path.isdir(parts) and any(n.startswith("chunk-") for n in os.listdir(parts)):
                break
            time.sleep(0.005)
        assert first.poll() is None, "the first run ended before the second began"
        os.kill(first.pid, signal.SIGSTOP)  # held mid-run, however fast the machine
        try:
            args = [a if a != PIX else PIX * 1.01 for a in detections_args]
            for extra in ([], ["--resume"]):
                second = run(*args, "-o", out, *extra)
                assert second.returncode == 2, second.stderr
                assert f"another run is writing {out}" in second.stderr
        finally:
            os.kill(first.pid, signal.SIGCONT)
        _, stderr = first.communicate(timeout=60)
        assert first.returncode == 0, stderr
    finally:
        if first.poll() is None:
            first.kill()
            first.wait(timeout=10)
    assert out.read_bytes() == whole


def test_resume_refuses_a_recording_rewritten_in_place(files, detections_args, whole):
    folder, _ = files
    rec = folder / "rewritten.tif"
    rec.write_bytes((folder / "rec.tif").read_bytes())
    args = [rec if a == folder / "rec.tif" else a for a in detections_args]
    out = folder / "rewritten.csv"

    def reverse_frames():  # same path, size and time: only the content tells
        before = os.stat(rec)
        frames = tifffile.imread(rec)
        tifffile.imwrite(str(rec) + ".new", frames[::-1])
        os.replace(str(rec) + ".new", rec)
        os.utime(rec, ns=(before.st_atime_ns, before.st_mtime_ns))
        assert os.path.getsize(rec) == before.st_size

    assert interrupt(args, out, reverse_frames)
    resumed = run(*args, "-o", out, "--resume")
    assert resumed.returncode == 2 and "another run" in resumed.stderr, resumed.stderr
    assert not out.exists()


def test_options_starting_with_minus_and_file_modes(files, tmp_path):
    folder, truth = files
    start = f"{-truth[0, 0]},{truth[0, 1]},{truth[0, 2]},{RADIUS}"
    assert start.startswith("-")
    for mask, mode in ((0o022, 0o644), (0o077, 0o600)):
        out = tmp_path / f"m{mask:o}.csv"
        done = run(folder / "rec.tif", *geometry(), "--start", start, "--region", "16", "-o",
                   out, "-q", umask=mask)
        assert done.returncode == 0, done.stderr
        assert os.stat(out).st_mode & 0o777 == mode


@pytest.mark.parametrize("extra, code, message", [
    (["--pix", "0"], 2, "--pix"),
    (["--wavelength", "nan"], 2, "not finite"),
    (["--N", "-1"], 2, "--N"),
    (["--start", "1,2,3,4", "--detections", "DET"], 2, "not allowed with"),
    (["--start", "1,2,3,4", "--region", "2"], 2, "--region"),
    (["--start", "1,2,3,4", "--workers", "0"], 2, "--workers"),
    (["--start", "1,2,3,4", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], 2,
     "not allowed with"),
    (["--start", "1,2,3,4", "--chunk", "5"], 2, "--chunk goes with --detections"),
    (["--start", "1,2,3"], 2, "2 or 4 numbers"),
    (["--start", "1,2"], 2, "--start X,Y needs --z-range"),
    (["--start", "1,2,3,4", "--link", "30"], 2, "--link needs detections"),
    (["--start", "1,2,3,4", "--start", "1.5,2,3,4"], 2, "one particle"),
    (["--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--link", "0"], 2,
     "--link: must be > 0"),
    (["--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--link", "-3"], 2,
     "--link: must be > 0"),
    (["--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--memory", "2"], 2,
     "--memory goes with --link"),
    (["--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--no-predict"], 2,
     "--predict and --no-predict go with --link"),
    (["--detect", "--z-range", "4000,16000", "--r-range", "10,40", "--min-length", "3"], 2,
     "--min-length goes with --link or --start"),
    (["--start", "1,2,3,4", "--min-length", "0"], 2, "--min-length: must be >= 1"),
    (["--detect"], 2, "need --z-range and --r-range"),
    (["--start", "1,2,3,4", "--redetect", "20"], 2, "--redetect goes with --start detect"),
    (["--start", "detect", "--start", "1,2,3,4"], 2, "goes alone"),
    (["--start", "1,2,3,4", "--threshold", "4"], 2, "--threshold and --margin go with"),
    (["--start", "1,2,3,4", "--plot", "tracks.txt"], 2, "a picture file"),
    (["--start", "1,2,3,4", "--plot", "no/such/folder/p.png"], 2, "no folder"),
    (["--detections", "DET"], 2, "need --z-range and --r-range"),
    (["--start", "nan,1,2,3"], 2, "argument --start: not finite"),
    (["--start", "1,2,3,4", "--region", "100000000000"], 2, "--region: must be <="),
    (["--detections", "DET", "--z-range", "1,2", "--r-range", "1,2", "OUT=det.csv"], 2,
     "is the input"),
    (["--start", "1,2,3,4", "OUT=rec-link.csv"], 2, "is the input"),
    (["--start", "1,2,3,4", "--background", "bg.tif", "OUT=bg-link.csv"], 2, "is the input"),
    (["--start", "1,2,3,4", "OUT=x.parquet"], 2, "CSV (.csv) or HDF5"),
    (["--start", "1,2,3,4", "OUT=tables"], 2, "a folder"),
    (["--detections", "tables"], 1, "a folder, not a file"),
    (["--start", "1,2,3,4", "RECORDING=rgb.tif"], 1, "colour image"),
    (["--start", "1,2,3,4", "RECORDING=garbage.tif"], 1, "not a readable TIFF"),
    (["--start", "1,2,3,4", "RECORDING=huge.tif"], 1, "60000 x 60000 pixels"),
    (["--detections", "tables/abc.csv"], 2, "abc.csv: column 'x' must hold finite numbers; "
                                           "line 3 holds 'abc'"),
    (["--detections", "tables/pnan.csv"], 2, "column 'particle' must hold whole numbers; line 3"),
    (["--detections", "tables/phalf.csv"], 2, "column 'particle' must hold whole numbers; "
                                             "line 3 holds 1.5"),
    (["--detections", "tables/fbig.csv"], 2, "column 'frame' must hold whole numbers >= 0; "
                                            "line 3 holds 1e+19"),
    (["--detections", "DET", "--z-range", "5,1", "--r-range", "1,2"], 2, "MIN <= MAX"),
    ([], 2, "one of the arguments"),
    (["--start", "1,2,3,4", "RECORDING=missing.tif"], 1, "no such file"),
    (["--start", "1,2,3,4", "RECORDING=det.csv"], 1, "not a readable TIFF"),
    (["--start", "1,2,3,4", "--background", "nothing.tif"], 1, "no such file"),
    (["--detections", "nothing.csv"], 1, "no such file"),
    (["--start", "1,2,3,4", "OUT=no/such/folder/out.csv"], 1, "no folder"),
])
def test_bad_options_and_files(files, extra, code, message):
    folder, _ = files
    recording, out, args = folder / "rec.tif", folder / "bad.csv", []
    for a in extra:
        if a.startswith("RECORDING="):
            recording = folder / a.split("=", 1)[1]
        elif a.startswith("OUT="):
            out = folder / a.split("=", 1)[1]
        elif a.startswith("tables"):
            args.append(str(folder / a))
        elif a in ("bg.tif",):
            args.append(str(folder / a))
        else:
            args.append(str(folder / "det.csv") if a == "DET" else a)
    geo = [g for g in map(str, geometry())]
    for i, a in enumerate(args):
        if a in ("--pix", "--wavelength"):
            geo[geo.index(a) + 1] = args[i + 1]
    args = [a for i, a in enumerate(args)
            if a not in ("--pix", "--wavelength") and (i == 0 or args[i - 1] not in ("--pix", "--wavelength"))]
    if not any(a in ("--start", "--detections") for a in args) and extra[:1] in (["--pix"], ["--wavelength"]):
        args += ["--start", "1,2,3,4"]
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    done = run(recording, *geo, *args, "-o", out)
    assert done.returncode == code, (done.returncode, done.stderr)
    assert message in done.stderr, done.stderr
    # One line for the error, no traceback, and every file as it was.
    assert "Traceback" not in done.stderr
    assert len([line for line in done.stderr.splitlines() if "error" in line]) == 1, done.stderr
    assert not out.is_file() or out.resolve() in {p.resolve() for p in before}
    assert {p: p.read_bytes() for p in before} == before


def test_starts_without_z_r_linked_detections_and_a_picture(files):
    folder, truth = files
    out, picture = folder / "xy.csv", folder / "xy.png"
    done = run(folder / "rec.tif", *geometry(), "--start", f"{truth[0, 0]},{truth[0, 1]}",
               "--z-range", "4000,16000", "--r-range", "10,40", "--plot", picture, "-q", "-o", out)
    assert done.returncode == 0, done.stderr
    df = read_csv(out)
    assert df["success"].all() and np.abs(df["x"] - truth[:, 0]).max() < 1.0
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Detections fitted, then linked: one particle throughout.
    done = run(folder / "rec.tif", *geometry(), "--detections", folder / "det.csv", "--z-range",
               "4000,16000", "--r-range", "10,40", "--link", "30", "-q", "-o", folder / "l.csv")
    assert done.returncode == 0, done.stderr
    linked = read_csv(folder / "l.csv")
    assert len(linked) == 48 and (linked["particle"] == 0).all()


def test_detect_and_link_on_a_local_cluster_as_on_threads(files):
    if not callable(getattr(zerpina, "detect", None)):
        pytest.skip("this build has no detector (zerpina.detect)")
    pytest.importorskip("distributed", reason="Debian: apt-get install python3-distributed")
    folder, truth = files
    args = [folder / "rec.tif", *geometry(), "--detect", "--z-range", "4000,16000", "--r-range",
            "10,40", "--link", "30", "--chunk", "8", "-q"]
    local = run(*args, "--threads", "2", "-o", folder / "dl.csv", timeout=300)
    assert local.returncode == 0, local.stderr
    cluster = run(*args, "--workers", "2", "-o", folder / "dc.csv", timeout=300)
    assert cluster.returncode == 0, cluster.stderr
    assert (folder / "dl.csv").read_bytes() == (folder / "dc.csv").read_bytes()
    df = pd.read_csv(folder / "dl.csv")
    assert df["success"].all() and (df["particle"] == 0).all() and len(df) == 48
    assert np.abs(df["x"] - truth[:, 0]).max() < 1.0


def _spin_count(stderr):
    """The idle threads' spin count that the OpenMP runtime read at its start, or None."""
    import re

    found = re.search(r"GOMP_SPINCOUNT = '(\d+)'", stderr)
    return None if found is None else int(found.group(1))


def _without_policy():
    return {k: v for k, v in env().items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}


@pytest.mark.parametrize("preset, spin", [({}, 0), ({"GOMP_SPINCOUNT": "1000"}, 1000),
                                          ({"OMP_WAIT_POLICY": "active"}, None)])
def test_the_command_waits_passively_unless_told(files, detections_args, preset, spin):
    folder, _ = files
    e = dict(_without_policy(), **preset, OMP_DISPLAY_ENV="verbose")
    done = subprocess.run(command(*detections_args, "--frames", "0:2", "-o", folder / "w.csv"),
                          env=e, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    found = _spin_count(done.stderr)
    if found is None:
        pytest.skip("the OpenMP runtime does not show its settings")
    if spin is None:  # the user's policy, active: threads spin
        assert "OMP_WAIT_POLICY = 'ACTIVE'" in done.stderr and found != 0
    else:
        assert found == spin


def test_a_program_that_imports_the_package_keeps_the_runtime_default():
    done = subprocess.run(
        [sys.executable, "-c", "import os, zerpina; zerpina.model(0, 0, 8000, 20, 5.5, 0.532, "
         "(8, 8)); print(os.environ.get('OMP_WAIT_POLICY'))"],
        env=dict(_without_policy(), OMP_DISPLAY_ENV="verbose"), capture_output=True, text=True,
        timeout=60)
    assert done.returncode == 0, done.stderr
    found = _spin_count(done.stderr)
    if found is None:
        pytest.skip("the OpenMP runtime does not show its settings")
    assert done.stdout.strip() == "None" and found != 0
