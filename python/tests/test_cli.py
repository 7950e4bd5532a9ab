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
from zerpina.store import read_csv

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing


def command(*args):
    return [sys.executable, "-m", "zerpina", "fit", *map(str, args)]


def env():
    here = os.path.dirname(os.path.dirname(os.path.abspath(zerpina.__file__)))
    e = os.environ.copy()
    e["PYTHONPATH"] = os.pathsep.join([here] + [p for p in e.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    return e


def run(*args, timeout=60):
    return subprocess.run(command(*args), env=env(), capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    stack, truth = diffusing(frames=48, seed=11)
    tifffile.imwrite(folder / "rec.tif", np.round(stack).astype(np.uint16))
    pd.DataFrame({"frame": np.arange(48), "x": truth[:, 0] + 1.0, "y": truth[:, 1]}).to_csv(
        folder / "det.csv", index=False)
    return folder, truth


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


def test_an_interrupted_run_resumes_to_the_same_file(files):
    folder, _ = files
    args = [folder / "rec.tif", *geometry(), "--detections", folder / "det.csv", "--z-range",
            "4000,16000", "--r-range", "10,40", "--chunk", "1", "--threads", "1", "-q"]
    whole = run(*args, "-o", folder / "whole.csv")
    assert whole.returncode == 0, whole.stderr
    out = folder / "cut.csv"
    parts = str(out) + ".parts"
    proc = subprocess.Popen(command(*args, "-o", out), env=env(), stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.isdir(parts) and any(n.startswith("chunk-") for n in os.listdir(parts)):
                break
            time.sleep(0.005)
        assert proc.poll() is None, "the run ended before it could be interrupted"
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stderr.close()
    kept = [n for n in os.listdir(parts) if n.startswith("chunk-")]
    assert 0 < len(kept) < 48 and not out.exists()
    resumed = run(*args, "-o", out, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert out.read_bytes() == (folder / "whole.csv").read_bytes()
    df = read_csv(out)
    assert len(df) == 48 and not df.duplicated(["frame", "particle"]).any()
    assert not os.path.exists(parts)
    # Chunks of another run are never mixed in.
    os.makedirs(parts)
    with open(os.path.join(parts, "run.json"), "w") as f:
        f.write('{"task": "other"}')
    other = run(*args, "-o", out, "--resume")
    assert other.returncode == 2 and "another run" in other.stderr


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
    (["--detect"], 2, "need --z-range and --r-range"),
    (["--start", "1,2,3,4", "--redetect", "20"], 2, "--redetect goes with --start detect"),
    (["--start", "detect", "--start", "1,2,3,4"], 2, "goes alone"),
    (["--start", "1,2,3,4", "--threshold", "4"], 2, "--threshold and --margin go with"),
    (["--start", "1,2,3,4", "--plot", "tracks.txt"], 2, "a picture file"),
    (["--start", "1,2,3,4", "--plot", "no/such/folder/p.png"], 2, "no folder"),
    (["--detections", "DET"], 2, "z_range"),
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
    done = run(recording, *geo, *args, "-o", out)
    assert done.returncode == code, (done.returncode, done.stderr)
    assert message in done.stderr, done.stderr
    assert not out.exists()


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
