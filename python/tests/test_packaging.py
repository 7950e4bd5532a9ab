"""What a newcomer meets first: a missing optional module named with its package, --version, python -m zerpina --help."""

import os
import subprocess
import sys

import pandas as pd
import pytest

import zerpina
from zerpina import cli
from zerpina._optional import MissingDependency
from zerpina.frames import open_frames
from zerpina.recordings.store import write_results


def _python_m(*args):
    here = os.path.dirname(os.path.dirname(os.path.abspath(zerpina.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    return subprocess.run([sys.executable, "-m", "zerpina", *args], env=env,
                          capture_output=True, text=True, timeout=60)


def _tiff(folder):
    (folder / "rec.tif").write_bytes(b"II*\0")  # never opened: the reader is missing
    return open_frames(str(folder / "rec.tif"))


def _png_folder(folder):
    (folder / "0000.png").write_bytes(b"")
    return open_frames(str(folder))


def _video(folder):
    (folder / "rec.mp4").write_bytes(b"")
    return open_frames(str(folder / "rec.mp4"))


def _zarr(folder):
    (folder / "rec.zarr").mkdir()
    return open_frames(str(folder / "rec.zarr"))


def _hdf5(folder):
    write_results(pd.DataFrame({"frame": [0], "message": ["ok"]}), str(folder / "fits.h5"))


@pytest.mark.parametrize("blocked, action, debian, extra", [
    (["tifffile"], _tiff, "python3-tifffile", "zerpina[tiff]"),
    (["PIL", "PIL.Image"], _png_folder, "python3-pil", "zerpina[png]"),
    (["tables"], _hdf5, "python3-tables", "zerpina[hdf5]"),
    (["av"], _video, "python3-av", "zerpina[video]"),
    (["zarr"], _zarr, "python3-zarr", "zerpina[zarr]"),
])
def test_a_missing_module_names_its_package(monkeypatch, tmp_path, blocked, action, debian,
                                            extra):
    for name in blocked:
        monkeypatch.setitem(sys.modules, name, None)  # import of it now fails as if absent
    with pytest.raises(ModuleNotFoundError) as err:
        action(tmp_path)
    assert isinstance(err.value, MissingDependency)
    assert debian in str(err.value) and extra in str(err.value)
    assert not os.path.exists(tmp_path / "fits.h5")


def test_the_command_reports_a_missing_module_without_a_traceback(monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(sys.modules, "tifffile", None)
    (tmp_path / "rec.tif").write_bytes(b"II*\0")
    code = cli.main([str(tmp_path / "rec.tif"), "--pix", "5.5", "--wavelength", "0.532",
                     "--start", "0,0,9000,20", "-o", str(tmp_path / "out.csv")])
    err = capsys.readouterr().err
    assert code == cli.EXIT_RUN
    assert "error: reading TIFF frames needs the Python module tifffile" in err
    assert "apt-get install python3-tifffile" in err and "Traceback" not in err


def test_version_and_help():
    with pytest.raises(SystemExit) as done:
        cli.parser().parse_args(["--version"])
    assert done.value.code == 0
    for args in (["--version"], ["fit", "--version"]):
        r = _python_m(*args)
        assert r.returncode == 0 and r.stdout.split()[-1] == zerpina.__version__, r
    r = _python_m("--help")
    assert r.returncode == 0 and "\n  fit " in r.stdout and "zerpina-fit" in r.stdout
    # Each way the command takes its particles is named, the detector's too.
    assert all(option in r.stdout for option in ("--start", "--detections", "--detect ")), r.stdout
    r = _python_m("track")
    assert r.returncode == 2 and "unknown command 'track'" in r.stderr and "fit" in r.stderr

