"""Results kept as chunks complete (one file per chunk beside the output), resumed, and written out whole at the end."""

import json
import os
import shutil
import tempfile

import numpy as np
import pandas as pd

from ._optional import require
from .regions import COLUMNS, typed

_MANIFEST = "run.json"


def parts_folder(output):
    return os.fspath(output) + ".parts"


def _write_atomic(path, write):
    folder = os.path.dirname(os.path.abspath(path)) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                               dir=folder)
    os.close(fd)
    try:
        write(tmp)
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _to_csv(df, path):
    df.to_csv(path, index=False, float_format=None)


def read_csv(path):
    """A results CSV read back bit for bit (floats round-trip, NaN stays NaN)."""
    df = pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                     na_values={name: ["NaN", "nan", ""] for name in COLUMNS if name != "message"})
    missing = [c for c in COLUMNS if c not in df.columns]
    if missing:
        raise ValueError(f"{path}: not a results file (no column {missing[0]})")
    return typed(df[list(COLUMNS)].copy())


class ChunkStore:
    """Finished chunks of one run under OUTPUT.parts/, each written whole by a rename.

    ``run`` describes the run (recording, particles, geometry, options); a resumed store must
    describe the same run, so that chunks of another run are never mixed in.
    """

    def __init__(self, output, run, resume):
        self.output = os.fspath(output)
        self.folder = parts_folder(self.output)
        self.run = json.loads(json.dumps(run, sort_keys=True))
        self.done = set()
        if os.path.isdir(self.folder):
            if resume and self._same_run():
                for name in os.listdir(self.folder):
                    if name.startswith("chunk-") and name.endswith(".csv"):
                        self.done.add(int(name[6:-4]))
            else:
                if resume:
                    raise ValueError(f"{self.folder} holds chunks of another run (other "
                                     f"recording, particles or options); remove it or run "
                                     f"without --resume")
                shutil.rmtree(self.folder)
        os.makedirs(self.folder, exist_ok=True)
        if not os.path.exists(os.path.join(self.folder, _MANIFEST)):
            _write_atomic(os.path.join(self.folder, _MANIFEST),
                          lambda p: _dump_json(self.run, p))

    def _same_run(self):
        try:
            with open(os.path.join(self.folder, _MANIFEST)) as f:
                return json.load(f) == self.run
        except (OSError, ValueError):
            return False

    def _path(self, chunk):
        return os.path.join(self.folder, f"chunk-{int(chunk):08d}.csv")

    def add(self, chunk, df):
        _write_atomic(self._path(chunk), lambda p: _to_csv(df, p))
        self.done.add(int(chunk))

    def finish(self, chunks):
        """All chunks' rows sorted by frame and particle, written to the output; the parts removed."""
        frames = [read_csv(self._path(c)) for c in sorted(chunks)]
        df = pd.concat(frames, ignore_index=True) if frames else typed(
            pd.DataFrame({c: [] for c in COLUMNS}))
        df = df.sort_values(["frame", "particle"], kind="stable", ignore_index=True)
        write_results(df, self.output)
        shutil.rmtree(self.folder, ignore_errors=True)
        return df


def _dump_json(obj, path):
    with open(path, "w") as f:
        json.dump(obj, f, sort_keys=True)


def write_results(df, path):
    """CSV, or HDF5 (PyTables, key "fits", table format) when the name ends in .h5 or .hdf5."""
    path = os.fspath(path)
    if path.lower().endswith((".h5", ".hdf5")):
        require("tables", "HDF5 output")
        df = df.copy()
        df["message"] = df["message"].astype(str)
        _write_atomic(path, lambda p: df.to_hdf(p, key="fits", mode="w", format="table",
                                                min_itemsize={"message": 120}))
    else:
        _write_atomic(path, lambda p: _to_csv(df, p))


def digest(array):
    """A short fingerprint of an array's bytes, for the run description."""
    import hashlib

    a = np.ascontiguousarray(array)
    return hashlib.sha256(a.tobytes() + str(a.shape).encode() + str(a.dtype).encode()).hexdigest()
