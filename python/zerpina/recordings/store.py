"""Results kept as chunks complete (one file per chunk beside the output), resumed, and written out whole at the end."""

import csv
import errno
import fcntl
import io
import json
import os
import queue
import re
import shutil
import stat
import tempfile
import threading

import numpy as np

from .._optional import require
from .regions import COLUMNS, typed, typed_columns

_MANIFEST = "run.json"
_LOCK = "lock"
_SUFFIXES = {".csv": "CSV", ".h5": "HDF5", ".hdf5": "HDF5"}


def parts_folder(output):
    return os.fspath(output) + ".parts"


def check_output(output, inputs=()):
    """Refuses an output that cannot be written as asked, before any work (ValueError).

    The name must end in .csv, .h5 or .hdf5, must not be a folder, and must not be any of
    ``inputs`` (paths of files read by the run; one file when device and inode agree, links
    followed).
    """
    output = os.fspath(output)
    try:
        out = os.stat(output)
    except OSError:
        out = None
    for path in inputs if out is not None else ():
        if path is None:
            continue
        try:
            st = os.stat(path)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (out.st_dev, out.st_ino):
            raise ValueError(f"{output}: is the input {os.fspath(path)}; the results would "
                             f"replace it")
    if os.path.isdir(output):
        raise ValueError(f"{output}: a folder, not a results file")
    suffix = os.path.splitext(output)[1].lower()
    if suffix not in _SUFFIXES:
        raise ValueError(f"{output}: results are written as CSV (.csv) or HDF5 (.h5, .hdf5), "
                         f"not {suffix or 'a name without a suffix'}")


def _new_file_mode(replaced):
    """The mode of the file replaced, or that of a new file under the umask."""
    try:
        return stat.S_IMODE(os.stat(replaced).st_mode)
    except OSError:
        pass
    mask = None
    try:
        with open("/proc/self/status") as f:  # read without changing it (threads share it)
            for line in f:
                if line.startswith("Umask:"):
                    mask = int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    if mask is None:
        mask = os.umask(0o022)
        os.umask(mask)
    return 0o666 & ~mask


def write_atomic(path, write):
    folder = os.path.dirname(os.path.abspath(path)) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                               dir=folder)
    try:
        os.fchmod(fd, _new_file_mode(path))  # mkstemp's 0600 would hide results from colleagues
    finally:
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


def _to_csv(table, path):
    """A DataFrame or a mapping of columns as CSV, byte for byte as pandas writes it.

    pandas' writer costs tens of milliseconds a call whatever the rows, and a run's chunks are
    many and small: the columns are formatted here, each in a few calls for all its rows.
    """
    names = list(table.columns) if hasattr(table, "columns") else list(table)
    cols = [_text_column(table[name]) for name in names]
    if any(c is None for c in cols):
        if not hasattr(table, "columns"):
            import pandas as pd

            table = pd.DataFrame({name: table[name] for name in names})
        table.to_csv(path, index=False, float_format=None)
        return
    lines = [",".join(map(_csv_field, names))]
    lines += map(",".join, zip(*cols))
    with open(path, "w", newline="") as f:
        f.write("\n".join(lines) + "\n")


def _csv_field(text):
    """One field as the csv module writes it (quoted where it holds a comma, quote or newline)."""
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerow([text, ""])  # two fields: no lone-field rule
    return buf.getvalue()[:-2]


def _listed(a):
    """An array's values as Python writes them: repr of each float (which is NumPy's str, and
    what pandas writes), the whole column in one call."""
    return str(a.tolist())[1:-1].split(", ") if len(a) else []


def _text_column(values):
    """A column's values as the strings pandas writes (NaN and None empty), or None if unusual."""
    a = np.asarray(values)
    kind = a.dtype.kind
    if a.ndim != 1:
        return None
    if a.dtype == np.float64:
        out = _listed(a)
        for k in np.flatnonzero(np.isnan(a)).tolist():
            out[k] = ""
        return out
    if kind == "f":  # another width: NumPy's shortest text of that width
        out = a.astype(str).astype(object)
        out[np.isnan(a)] = ""
        return out
    if kind in "iu":
        return _listed(a)
    if kind == "b":
        return np.where(a, "True", "False")
    if kind == "O" and all(isinstance(v, str) for v in a):
        quoted = {v: _csv_field(v) for v in set(a.tolist())}
        return [quoted[v] for v in a.tolist()]
    return None


def read_csv(path):
    """A results CSV read back bit for bit (floats round-trip, NaN stays NaN)."""
    import pandas as pd

    df = pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                     na_values={name: ["NaN", "nan", ""] for name in COLUMNS if name != "message"})
    missing = [c for c in COLUMNS if c not in df.columns]
    if missing:
        raise ValueError(f"{path}: not a results file (no column {missing[0]})")
    return typed(df[list(COLUMNS)].copy())


def read_columns(path):
    """A results CSV as typed columns, without pandas where the file is as this module writes it
    (its header, every row whole); other files through :func:`read_csv`."""
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if not rows or rows[0] != list(COLUMNS) or any(len(r) != len(COLUMNS) for r in rows):
        df = read_csv(path)
        return {name: df[name].to_numpy() for name in COLUMNS}
    cols = dict(zip(COLUMNS, zip(*rows[1:]))) if len(rows) > 1 else dict.fromkeys(COLUMNS, ())
    for name, values in cols.items():
        if name == "success":
            cols[name] = np.array([v == "True" for v in values], dtype=bool)
        elif name == "message":
            cols[name] = np.array(values, dtype=object)
        elif name in ("frame", "particle", "iterations", "evaluations", "status"):
            cols[name] = np.array([int(v) for v in values], dtype=np.int64)
        else:  # float() reads back what repr wrote, bit for bit; empty is NaN
            cols[name] = np.array([float(v) if v else np.nan for v in values], dtype=np.float64)
    return typed_columns(cols)


def previous_run(output):
    """The run description an earlier run of ``output`` left in its parts folder, or None."""
    try:
        with open(os.path.join(parts_folder(output), _MANIFEST)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Busy(ValueError):
    """Another run is writing the same output."""


def _lock(folder, output):
    """The open lock file of folder, held (flock) by this process until it is closed.

    The kernel releases the lock when the process ends, killed or not, so that a new run can
    take over at once; a run that is still going keeps it and the new one is refused.
    """
    while True:
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, _LOCK)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except FileNotFoundError:  # the folder was just removed by a run that finished
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as err:
            os.close(fd)
            if err.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise Busy(f"another run is writing {output} (its chunks are in {folder}); "
                           f"wait for it or stop it") from None
            raise
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path))
        except FileNotFoundError:
            same = False
        if same:
            return fd
        os.close(fd)  # locked a file that a finishing run had just removed: take the new one


def _chunk_names(folder):
    return [n for n in os.listdir(folder) if n.startswith("chunk-") and n.endswith(".csv")]


class ChunkStore:
    """Finished chunks of one run under OUTPUT.parts/, each written whole by a rename.

    ``run`` describes the run (recording, particles, geometry, options); a resumed store must
    describe the same run, so that chunks of another run are never mixed in. The store holds
    a lock on the folder from its creation until ``finish`` or ``close``.
    """

    def __init__(self, output, run, resume, behind=False):
        self.output = os.fspath(output)
        self.folder = parts_folder(self.output)
        self.run = json.loads(json.dumps(run, sort_keys=True))
        self.done = set()
        self._kept = {}  # chunks written by this run, not read back at the end
        # With ``behind``, add() hands chunks to a writer thread of the store's own, so that
        # the caller's threads go on computing while a chunk is formatted and synced.
        self._queue = None
        self._writer = None
        self._failed = None
        # Rows of a selection of frames numbered k are frame start + k * step of the recording.
        self._renumber = self.run.get("renumber")
        if behind:
            self._queue = queue.SimpleQueue()
        self._fd = _lock(self.folder, self.output)
        try:
            chunks = _chunk_names(self.folder)
            manifest = os.path.exists(os.path.join(self.folder, _MANIFEST))
            # An empty folder (or one holding just the lock) is what a finished clean-up leaves.
            if resume and (chunks or manifest) and not self._same_run():
                raise ValueError(f"{self.folder} holds chunks of another run (other "
                                 f"recording, particles or options); remove it or run "
                                 f"without --resume")
            if resume:
                self.done = {int(n[6:-4]) for n in chunks}
            else:
                self._clear()
            if not os.path.exists(os.path.join(self.folder, _MANIFEST)):
                write_atomic(os.path.join(self.folder, _MANIFEST),
                             lambda p: _dump_json(self.run, p))
        except BaseException:
            self.close()
            raise

    def _same_run(self):
        try:
            with open(os.path.join(self.folder, _MANIFEST)) as f:
                return json.load(f) == self.run
        except (OSError, ValueError):
            return False

    def _clear(self):
        """Everything but the lock (and the manifest): chunks first, the manifest last.

        At every moment the folder holds a manifest with some of its chunks, or no chunks.
        """
        names = os.listdir(self.folder)
        names.sort(key=lambda n: (n == _MANIFEST, n))
        for name in names:
            if name == _LOCK:
                continue
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def _path(self, chunk):
        return os.path.join(self.folder, f"chunk-{int(chunk):08d}.csv")

    def add(self, chunk, table):
        """Writes a chunk's rows (a DataFrame or a mapping of columns), kept for ``finish`` too.

        A store writing behind returns at once; a write that failed raises here, at the next
        chunk, or in finish.
        """
        if self._renumber is not None:
            table = renumbered(table, *self._renumber)
        if self._queue is None:
            self.write(chunk, table)
        else:
            self._raise_failure()
            if self._writer is None:
                self._writer = threading.Thread(target=self._write_queued, daemon=True,
                                                name="zerpina-chunk-writer")
                self._writer.start()
            self._queue.put((chunk, table))
        self.keep(chunk, table)

    def _write_queued(self):
        while True:
            item = self._queue.get()
            if item is None:
                return
            if self._failed is None:  # after a failure the run stops: nothing more written
                try:
                    self.write(*item)
                except BaseException as err:
                    self._failed = err

    def _drain(self):
        """Waits for the chunks handed to the writer to be on disk."""
        if self._writer is not None:
            self._queue.put(None)
            self._writer.join()
            self._writer = None

    def _raise_failure(self):
        if self._failed is not None:
            raise self._failed

    def write(self, chunk, table):
        """The chunk's file alone: safe on any thread (each chunk its own file)."""
        write_atomic(self._path(chunk), lambda p: _to_csv(table, p))

    def keep(self, chunk, table):
        """A chunk that :meth:`write` wrote, noted as done and kept for ``finish``."""
        self.done.add(int(chunk))
        self._kept[int(chunk)] = table

    def finish(self, chunks):
        """All chunks' rows sorted by frame and particle, written to the output; the parts removed."""
        import pandas as pd

        return typed(pd.DataFrame(self._finish(chunks, read_csv)))

    def finish_columns(self, chunks):
        """As :meth:`finish`, the rows returned as a mapping of typed columns: no DataFrame."""
        return self._finish(chunks, read_columns)

    def _finish(self, chunks, read):
        self._drain()
        self._raise_failure()
        chunks = sorted(chunks)
        parts = [self._kept.get(c) for c in chunks]
        parts = [read(self._path(c)) if p is None else p for c, p in zip(chunks, parts)]
        cols = typed_columns({name: np.concatenate([np.asarray(p[name]) for p in parts])
                              if parts else [] for name in COLUMNS})
        # lexsort is stable: rows of one frame and particle keep their order, as in pandas'.
        order = np.lexsort((cols["particle"], cols["frame"]))
        in_order = bool((order == np.arange(len(order))).all())
        if not in_order:
            cols = {name: col[order] for name, col in cols.items()}
        paths = [self._path(c) for c in chunks]
        if in_order and parts and self.output.lower().endswith(".csv") and _headed(paths):
            # The chunks' files, already in the table's order, joined: no row formatted again.
            write_atomic(self.output, lambda p: _join_parts(paths, p))
        else:
            write_results(cols, self.output)
        self._remove()
        return cols

    def _remove(self):
        """The parts, the lock and the folder removed once the output is written; the lock freed."""
        # Any moment of this leaves a folder that a resumed run completes to the same output.
        try:
            self._clear()
            os.unlink(os.path.join(self.folder, _LOCK))
            os.rmdir(self.folder)
        except OSError:
            pass
        self.close()

    def close(self):
        self._drain()  # chunks finished before an interrupt are kept
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


# Messages that a follow writes with the frame's number (those of a frame's reader hold the
# recording's own number already).
_LOCAL_FRAME = re.compile(r"^(lost in frame |frame )(\d+)(: (?:its region around|no pixel of the "
                          r"region is finite))")


def renumbered(table, start, step):
    """A table (DataFrame or mapping of columns) whose frame k is frame start + k * step, in
    its frame column and in the messages that name it."""
    frame = np.asarray(table["frame"], dtype=np.int64) * int(step) + int(start)
    message = np.asarray(table["message"], dtype=object)
    texts = {m: _LOCAL_FRAME.sub(lambda g: f"{g[1]}{int(g[2]) * int(step) + int(start)}{g[3]}",
                                 m) for m in set(message.tolist()) if isinstance(m, str)}
    message = np.array([texts.get(m, m) if isinstance(m, str) else m for m in message.tolist()],
                       dtype=object)
    if hasattr(table, "columns"):
        table = table.copy()
        table["frame"], table["message"] = frame, message
        return table
    return {**table, "frame": frame, "message": message}


def _headed(paths):
    """Whether every file starts with the header of the results' columns in their order."""
    header = (",".join(COLUMNS) + "\n").encode()
    for path in paths:
        with open(path, "rb") as f:
            if f.readline() != header:
                return False
    return True


def _join_parts(paths, out):
    """CSV files of one header joined into one file (the first header kept)."""
    with open(out, "wb") as dst:
        for k, path in enumerate(paths):
            with open(path, "rb") as src:
                header = src.readline()
                if k == 0:
                    dst.write(header)
                shutil.copyfileobj(src, dst, 1 << 20)


def _dump_json(obj, path):
    with open(path, "w") as f:
        json.dump(obj, f, sort_keys=True)


def write_results(df, path):
    """CSV, or HDF5 (PyTables, key "fits", table format) when the name ends in .h5 or .hdf5.

    ``df`` is a DataFrame or a mapping of the results' columns.
    """
    path = os.fspath(path)
    if path.lower().endswith((".h5", ".hdf5")):
        import pandas as pd

        require("tables", "HDF5 output")
        df = pd.DataFrame(df) if not hasattr(df, "columns") else df.copy()
        df["message"] = df["message"].astype(str)
        write_atomic(path, lambda p: df.to_hdf(p, key="fits", mode="w", format="table",
                                               min_itemsize={"message": 120}))
    else:
        write_atomic(path, lambda p: _to_csv(df, p))

