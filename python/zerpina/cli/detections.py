"""zerpina-fit --detections without pandas: a plain table read as pandas reads it, the fits written and summed up as columns."""

import os
import re

import numpy as np

# pandas' import alone costs a quarter of a second, half the fits of a thousand-frame run: the
# common case (a plain table of numbers to a CSV file) runs without it. Anything else goes the
# pandas way, which gives the same results and every error message of the API.

# Tables larger than this go to pandas, whose reader keeps a value in 8 bytes (here a Python
# string each, some 60), and whose import is then small beside the run.
PLAIN_MAX_BYTES = 32 << 20

# Whole columns checked at once: each value a line of the column's text.
_INTS = re.compile(r"(?:-?[0-9]+\n)*")
_NUMBERS = re.compile(r"(?:-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?\n)*")


def _lines(values):
    return "\n".join(values) + "\n" if values else ""


def _integers(values, text=None):
    """int64 values of integer literals, or None (not all such, or beyond int64)."""
    if not _INTS.fullmatch(_lines(values) if text is None else text):
        return None
    try:
        return np.fromiter(map(int, values), dtype=np.int64, count=len(values))
    except OverflowError:
        return None


def _floats(values, missing):
    """float64 values as pandas reads the column, or None where it would read it otherwise.

    pandas reads a column of integer literals as integers (so "-0" is 0.0), any other column of
    numbers as floats parsed exactly (so "-0" is -0.0); an empty field is NaN.
    """
    gaps = "" in values
    if gaps and not missing:
        return None
    present = [v for v in values if v] if gaps else values
    text = _lines(present)
    ints = _integers(present, text) if _INTS.fullmatch(text) else None
    if ints is not None:
        found = ints.astype(np.float64)  # int64 to double rounds as Python's float(int) does
    elif _NUMBERS.fullmatch(text):
        found = np.fromiter(map(float, present), dtype=np.float64, count=len(present))
    else:
        return None
    if not gaps:
        return found
    out = np.full(len(values), np.nan)
    out[[k for k, v in enumerate(values) if v]] = found
    return out


def read_table(path):
    """The columns frame, particle, x, y, z, r of a plain detections CSV, as the API reads them.

    Plain: UTF-8 without quotes, a header naming frame, x and y (particle, z and r optional),
    every row as long as the header, frame and particle integer literals (frame >= 0), x and y
    numbers, z and r numbers or empty. Anything else (including a table the API refuses) gives
    None, and the caller reads the table with pandas.
    """
    try:
        with open(path, newline="", encoding="utf-8") as f:
            if os.fstat(f.fileno()).st_size > PLAIN_MAX_BYTES:
                return None
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return None
    # Without quotes a CSV line is its text split at commas; a lone carriage return (a line
    # end to pandas) is left to pandas.
    text = text.replace("\r\n", "\n")
    if '"' in text or "\r" in text:
        return None
    rows = [line.split(",") for line in text.split("\n") if line]  # pandas skips blank lines
    if len(rows) < 2:
        return None
    header, rows = rows[0], rows[1:]
    width = len(header)
    if any(len(r) != width for r in rows):
        return None
    where = {}
    for k, name in enumerate(header):
        where.setdefault(name, k)  # pandas renames the repeats of a name
    if not {"frame", "x", "y"} <= set(where):
        return None
    columns = list(zip(*rows))
    n = len(rows)
    table = {"frame": _integers(columns[where["frame"]])}
    if table["frame"] is None or (table["frame"] < 0).any():
        return None
    table["particle"] = (_integers(columns[where["particle"]]) if "particle" in where
                         else np.arange(n, dtype=np.int64))
    if table["particle"] is None:
        return None
    for name in ("x", "y", "z", "r"):
        if name not in where:
            if name in ("x", "y"):
                return None
            table[name] = np.full(n, np.nan)
            continue
        values = _floats(columns[where[name]], missing=name in ("z", "r"))
        if values is None or (name in ("x", "y") and not np.isfinite(values).all()):
            return None
        table[name] = values
    return table


def run(args, source, common):
    """The --detections run as result columns, or None where the run needs pandas (HDF5 output,
    --link, --plot, a Dask cluster, a table that is not plain, options the API refuses)."""
    if (args.link is not None or args.plot is not None or common["client"] is not None
            or args.frames is not None or not args.output.lower().endswith(".csv")):
        return None
    from ..recordings import fit_detections, parallel, runs
    from ..recordings.sources.base import close_files
    from ..recordings.sources.frames import load_background
    from ..recordings.store import ChunkStore, check_output

    output, background = common["output"], common["background"]
    # The API's checks, in its order, with its messages.
    check_output(output, runs.inputs(source, background, args.detections))
    pix, wavelength, N = runs.geometry(args.pix, args.wavelength, args.N)
    size = runs.region_size(common["region"], source.shape)
    chunk = args.chunk
    table = read_table(args.detections)
    if table is None:
        return None
    z_range = r_range = None
    if not (np.isfinite(table["z"]).all() and np.isfinite(table["r"]).all()):
        if args.z_range is None or args.r_range is None:
            return None
        z_range, r_range = tuple(args.z_range), tuple(args.r_range)
    bg = load_background(background, source)
    threads, resume = common["threads"], common["resume"]
    run, tasks = fit_detections.detections_plan(source, table, bg, (pix, wavelength, N), size,
                                                chunk, (z_range, r_range),
                                                (threads, None, output, resume), common["model"])
    # Chunks written behind the fits, by a thread of the store's: the fitting threads never
    # wait for a chunk's formatting or its sync to disk.
    store = ChunkStore(output, run, resume, behind=True)
    try:
        todo = [t for t in tasks if t[0] not in store.done]
        parallel.run(fit_detections.detections_task, todo, store.add, threads=threads,
                     shared=(source, bg), progress=common["progress"], unit="chunk",
                     frames=runs.frames_of(todo))
        return store.finish_columns([t[0] for t in tasks])
    finally:
        store.close()
        close_files()

