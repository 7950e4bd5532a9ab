"""zerpina-fit: fits a recording's particles (tracked from starts or detections, a table of detections fitted, or every frame detected) to a CSV or HDF5 file."""

import argparse
import logging
import math
import os
import re
import signal
import sys
import time

from . import cli_tracks

EXIT_OK, EXIT_RUN, EXIT_USAGE = 0, 1, 2
# Seconds a thread holds the GIL while another waits for it (the interpreter's default: 0.005).
SWITCH_INTERVAL = 0.0005


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: error: {message}", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


# Messages of the checks below follow argparse's "argument --NAME: ", which names the option.
def _number(text, name, positive=False, minimum=None):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not finite: {text!r}")
    if positive and value <= 0:
        raise argparse.ArgumentTypeError(f"must be > 0, got {text}")
    if minimum is not None and value < minimum:
        raise argparse.ArgumentTypeError(f"must be >= {minimum:g}, got {text}")
    return value


# Far beyond any frame; a larger region is the whole frame anyway.
_MAX_REGION = 1 << 20


def _count(name, minimum=1, maximum=None):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be >= {minimum}, got {text}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"must be <= {maximum}, got {text}")
        return value
    return parse


def _numbers(count, name):
    def parse(text):
        parts = text.split(",")
        if len(parts) != count:
            raise argparse.ArgumentTypeError(f"{count} numbers separated by commas, "
                                             f"got {text!r}")
        return [_number(p, name) for p in parts]
    return parse


def _range(name):
    def parse(text):
        low, high = _numbers(2, name)(text)
        if not 0 < low <= high:
            raise argparse.ArgumentTypeError(f"must be 0 < MIN <= MAX, got {text}")
        return low, high
    return parse


def _frames(text):
    from .frames import frame_selection

    try:
        frame_selection(text, 1 << 62)  # the form alone; the recording's length is checked later
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err).replace("frames must be", "")
                                         .replace("frames: ", "").strip()) from None
    return text


def _version():
    from . import __version__

    return __version__


_NEGATIVE = re.compile(r"^-\.?\d")


def _join_negative_values(argv, p):
    """``--start -40,55,8000,18`` as ``--start=-40,55,8000,18``: argparse would take the
    value for an option, since it starts with '-'."""
    takes_value = {s for a in p._actions if a.nargs is None and a.option_strings
                   for s in a.option_strings}
    out, i = [], 0
    while i < len(argv):
        a = argv[i]
        if a in takes_value and i + 1 < len(argv) and _NEGATIVE.match(argv[i + 1]):
            out.append(f"{a}={argv[i + 1]}")
            i += 2
            continue
        out.append(a)
        i += 1
    return out


# The library's names of what the options set, as the command's user knows them.
_OPTION_OF = {"z_range": "--z-range", "r_range": "--r-range", "region": "--region",
              "chunk": "--chunk", "pix": "--pix", "wavelength": "--wavelength", "N": "--N",
              "starts": "--start", "background": "--background", "threads": "--threads"}


def _as_options(message):
    return re.sub(r"\b(" + "|".join(_OPTION_OF) + r")\b", lambda m: _OPTION_OF[m.group(1)],
                  message)


def parser(prog="zerpina-fit"):
    p = _Parser(prog=prog, description=(
        "Fit one particle model per region of a recording (a multi-page TIFF file, a folder "
        "of TIFF/PNG/BMP/JPEG images, a camera's .mraw or .cine file, a video, a .npy file or "
        "a Zarr array): particles tracked frame by frame from --start positions (or from "
        "the detections of the first frame), each row of a --detections table fitted on its "
        "own, or --detect: the particles of every frame detected (--link gives them ids). "
        "Lengths share one unit (e.g. um)."))
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    p.add_argument("recording", help="multi-page TIFF file, folder of .tif/.tiff/.png/.bmp/.jpg "
                   "images, .mraw (its .cihx or .cih beside it), .cine, .avi/.mp4/.mkv, .npy or "
                   "Zarr array")
    p.add_argument("--pix", required=True, type=lambda t: _number(t, "--pix", positive=True),
                   help="pixel pitch")
    p.add_argument("--wavelength", required=True,
                   type=lambda t: _number(t, "--wavelength", positive=True), help="wavelength")
    p.add_argument("--N", type=lambda t: _number(t, "--N", minimum=0), default=0.0,
                   help="0: point-sampled pixels (default); else a window of N * pix")
    what = p.add_mutually_exclusive_group(required=True)
    cli_tracks.add_start(what)
    what.add_argument("--detections", metavar="DET.csv",
                      help="CSV with columns frame, x, y[, z, r][, particle]")
    p.add_argument("--z-range", type=_range("--z-range"), metavar="MIN,MAX",
                   help="distances searched where a detection has no z")
    p.add_argument("--r-range", type=_range("--r-range"), metavar="MIN,MAX",
                   help="radii searched where a detection has no r")
    cli_tracks.add_options(p)
    p.add_argument("--region", type=_count("--region", 4, _MAX_REGION), default=None,
                   help="region size in pixels (default: from each particle's depth, the "
                   "detector's rule: 64 up to 192)")
    p.add_argument("--background", metavar="median|smooth|FILE",
                   help="fit frame / background - 1 (with --model opaque the ratio): the "
                   "recording's median frame, each frame's own smoothed copy, or an image")
    p.add_argument("--smooth", type=lambda t: _number(t, "--smooth", positive=True),
                   metavar="SIGMA", help="with --background smooth: the Gaussian's standard "
                   "deviation in pixels (default 50)")
    p.add_argument("--model", choices=("interference", "opaque"), default="interference",
                   help="the model fitted and detected: c + a g (default), or c |1 - U|^2 of "
                   "an opaque particle")
    p.add_argument("--chunk", type=_count("--chunk"), default=None,
                   help="frames per task with --detections (default: about 8 tasks a "
                   "thread, at most 50) or --detect (default 2)")
    # What to read of the recording and how a run reports itself.
    p.add_argument("--frames", type=_frames, metavar="START:STOP[:STEP]",
                   help="only these frames, numbered from 0, STOP excluded (e.g. 0:20 to try a "
                   "few first); rows keep the recording's frame numbers")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="results: CSV, or HDF5 (key 'fits') when OUT ends in .h5")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--threads", type=_count("--threads"), help="local threads (default: "
                       "every processor available)")
    where.add_argument("--workers", type=_count("--workers"), metavar="K",
                       help="a local Dask cluster of K single-threaded worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, e.g. tcp://10.0.0.1:8786")
    p.add_argument("--dashboard", action="store_true",
                   help="with --workers: the Dask dashboard on 127.0.0.1 (address on stderr)")
    p.add_argument("--resume", action="store_true",
                   help="keep the chunks an interrupted run wrote to OUT.parts/ and do the rest")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress (a bar on a terminal, else a line every few seconds) and "
                   "no summary")
    return p


def _quiet_cluster_logs():
    """Dask's log of a lost scheduler or of stopping workers, tracebacks and all, is no news to
    the user: the command says in one line what happened and what is kept."""
    prefixes = ("distributed", "tornado", "asyncio")
    for name in list(logging.root.manager.loggerDict) + list(prefixes):
        if name.split(".")[0] in prefixes:
            logging.getLogger(name).setLevel(logging.CRITICAL)


def _client(args):
    from ._optional import require

    Client = require("distributed", "--workers and --scheduler").Client

    _quiet_cluster_logs()  # after the import, which sets the levels of distributed's loggers

    if args.scheduler:
        return Client(args.scheduler, timeout="30s"), None
    from distributed import Nanny, Scheduler, SpecCluster

    # Every server on the loopback interface: the HTTP servers of workers and scheduler would
    # otherwise listen on all of them. Dashboards only when asked.
    scheduler = {"cls": Scheduler, "options": dict(
        host="127.0.0.1", port=0, dashboard=bool(args.dashboard),
        dashboard_address="127.0.0.1:8787" if args.dashboard else "127.0.0.1:0")}
    worker = {"cls": Nanny, "options": dict(
        host="127.0.0.1", nthreads=1, dashboard=False, dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL)}
    # Worker processes ignore Ctrl-C (the disposition passes to them): this process stops them.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = SpecCluster(scheduler=scheduler, worker=worker,
                              workers={i: worker for i in range(args.workers)},
                              silence_logs=logging.CRITICAL)
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


class _WorkerImportError(RuntimeError):
    pass


def _check_workers(client):
    """A one-line error unless every worker imports zerpina (the tasks' code)."""
    import importlib

    try:
        found = client.run(importlib.import_module, "zerpina._core", on_error="return")
    except Exception as e:
        found = {"?": e}
    for worker, result in found.items():
        if isinstance(result, BaseException):
            raise _WorkerImportError(
                f"the Dask worker {worker} cannot import zerpina ({type(result).__name__}: "
                f"{result}); install zerpina into the Python that runs the workers (this one "
                f"is {sys.executable}), or start them with it: {sys.executable} -m "
                f"distributed.cli.dask_worker ...")


def _file_errors():
    pd = sys.modules.get("pandas")  # not imported: no table was read by it
    if pd is None:
        return (UnicodeDecodeError,)
    return (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError)


def _kept(out):
    from .store import parts_folder

    try:
        return sum(n.startswith("chunk-") for n in os.listdir(parts_folder(out)))
    except OSError:
        return 0


def _close(client, cluster):
    # A cluster that is gone is no error of the run: its closing says nothing.
    for thing in (client, cluster):
        if thing is None:
            continue
        try:
            thing.close(timeout=5) if thing is client else thing.close()
        except Exception:
            pass


def main(argv=None, prog="zerpina-fit"):
    p = parser(prog)
    args = p.parse_args(_join_negative_values(sys.argv[1:] if argv is None else list(argv), p))
    err = sys.stderr
    problem = cli_tracks.check(args)
    if problem:
        print(f"{prog}: error: {problem}", file=err)
        return EXIT_USAGE
    if args.dashboard and not args.workers:
        print(f"{prog}: error: --dashboard goes with --workers", file=err)
        return EXIT_USAGE
    if args.smooth is not None and args.background != "smooth":
        print(f"{prog}: error: --smooth goes with --background smooth", file=err)
        return EXIT_USAGE
    out = args.output
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        print(f"{prog}: error: {out}: no folder {folder}", file=err)
        return EXIT_RUN
    from .store import Busy, check_output

    inputs = [args.recording, args.detections, args.background]
    if os.path.isdir(args.recording):
        inputs += [os.path.join(args.recording, n) for n in os.listdir(args.recording)]
    try:
        check_output(out, inputs)
    except ValueError as e:
        print(f"{prog}: error: -o {e}", file=err)
        return EXIT_USAGE
    for option, path in (("--detections", args.detections), ("--background", args.background)):
        if path is None or (option == "--background" and path in ("median", "smooth")):
            continue
        if os.path.isdir(path):
            print(f"{prog}: error: {option} {path}: a folder, not a file", file=err)
            return EXIT_RUN
        if not os.path.isfile(path):
            print(f"{prog}: error: {option} {path}: no such file", file=err)
            return EXIT_RUN
    # Reported here, once: a TIFF cut short (its missing frames fail with status -10).
    logging.getLogger("tifffile").setLevel(logging.ERROR)

    import warnings

    from . import cli_detections, tracking
    from .frames import LossyFramesWarning, frame_selection, open_frames
    from .parallel import LineProgress

    begun = time.monotonic()
    client = cluster = None
    try:
        try:
            with warnings.catch_warnings():  # said once, below, in the command's words
                warnings.simplefilter("ignore", LossyFramesWarning)
                source = open_frames(args.recording)
        except (OSError, ValueError, TypeError, MemoryError) as e:
            print(f"{prog}: error: {e}", file=err)
            return EXIT_RUN
        if getattr(source, "truncated", 0) and not args.quiet:
            print(f"{prog}: warning: {args.recording} is cut short: {source.truncated} of "
                  f"{len(source)} frames missing (their rows get status -10)", file=err)
        if getattr(source, "lossy", None) and not args.quiet:
            print(f"{prog}: warning: {args.recording}: {source.lossy}", file=err)
        try:
            frames = len(frame_selection(args.frames, len(source)))
        except ValueError as e:
            print(f"{prog}: error: --{e}", file=err)
            return EXIT_USAGE
        if (args.workers or args.scheduler) and cli_tracks.needs_cluster(args):
            client, cluster = _client(args)
            if cluster is not None and args.dashboard:
                print(f"{prog}: dashboard at {client.dashboard_link}", file=err)
            _check_workers(client)
        elif args.workers or args.scheduler:
            print(f"{prog}: particles followed together are fitted here, on local threads",
                  file=err)
        # A bar on a terminal; in a log (a batch job's), a plain line every few seconds.
        progress = False if args.quiet else True if err.isatty() else LineProgress(prog)
        background = args.background
        if background == "smooth":  # each frame over its own smoothed copy
            from .normalising import DEFAULT_SMOOTH, SmoothedFrames

            source = SmoothedFrames(source, args.smooth or DEFAULT_SMOOTH)
            background = None
        common = dict(region=args.region, background=background, threads=args.threads,
                      client=client, output=out, resume=args.resume, progress=progress,
                      model=args.model)
        # Result columns where the run needs no pandas, else None and the table below.
        df = cli_detections.run(args, source, common) if args.detections is not None else None
        if df is None and args.detections is not None:
            df = tracking.fit_detections(source, args.detections, args.pix, args.wavelength,
                                         args.N, z_range=args.z_range, r_range=args.r_range,
                                         chunk=args.chunk, frames=args.frames, **common)
            df = cli_tracks.link_detections(args, df)
        elif df is None:
            df = cli_tracks.run(args, source, common)
        cli_tracks.plot(args, source, df)
    except _file_errors() as e:  # a detections table that is no CSV
        print(f"{prog}: error: {args.detections}: {e}", file=err)
        return EXIT_RUN
    except KeyboardInterrupt:
        kept = _kept(out)
        if kept:
            print(f"{prog}: interrupted; {kept} finished chunks are kept in {out}.parts/ "
                  f"(run again with --resume)", file=err)
        else:
            print(f"{prog}: interrupted before any chunk was finished; nothing is kept",
                  file=err)
        return EXIT_RUN
    except Busy as e:
        print(f"{prog}: error: {e}", file=err)
        return EXIT_USAGE
    except ValueError as e:  # values the options could not check alone (table columns, ranges)
        print(f"{prog}: error: {_as_options(str(e))}", file=err)
        return EXIT_USAGE
    except MemoryError:
        print(f"{prog}: error: out of memory (a smaller --region or --chunk needs less)",
              file=err)
        return EXIT_RUN
    except _WorkerImportError as e:
        print(f"{prog}: error: {e}", file=err)
        return EXIT_RUN
    except Exception as e:
        if client is not None and _lost_cluster(e):
            print(f"{prog}: error: lost the Dask cluster ({type(e).__name__}: {e}); "
                  f"{_kept(out)} finished chunks are kept in {out}.parts/ (run again with "
                  f"--resume to do the rest)", file=err)
            return EXIT_RUN
        if isinstance(e, (OSError, RuntimeError, TimeoutError)):
            print(f"{prog}: error: {e}", file=err)
            return EXIT_RUN
        raise
    finally:
        _close(client, cluster)
    if not args.quiet:
        _summary(prog, args, frames, df, time.monotonic() - begun, err)
    return EXIT_OK


def _summary(prog, args, frames, table, seconds, err):
    """The run's last lines: rows, failures, time, and each failing status with an example."""
    import numpy as np

    success = np.asarray(table["success"], dtype=bool)
    status = np.asarray(table["status"])
    failed = int((~success).sum())
    what = "detections" if args.detect else "fits"
    print(f"{prog}: {frames} frames, {len(success)} {what}, {failed} not converged or failed, "
          f"{seconds:.1f} s -> {args.output}", file=err)
    if failed:
        message = np.asarray(table["message"], dtype=object)
        for code, n in zip(*np.unique(status[~success], return_counts=True)):
            said = [m for m in message[(status == code) & ~success] if m]
            msg = said[0] if said else _status_text(int(code))
            print(f"  status {code}: {n} rows (e.g. {msg})", file=err)


def _status_text(code):
    from ._core import status_message

    return status_message(code)


def _lost_cluster(e):
    """An error of the connection to the cluster (scheduler gone, workers gone)."""
    import asyncio
    import concurrent.futures

    try:
        from distributed.comm.core import CommClosedError
    except ImportError:
        CommClosedError = OSError
    return isinstance(e, (OSError, TimeoutError, CommClosedError, asyncio.TimeoutError,
                          concurrent.futures.CancelledError, asyncio.CancelledError))


def tune_process():
    """This process set up for a run: the command's own, not a library's caller's.

    NumPy's OpenBLAS starts a thread per core at its import, which spin for a while and take
    cores from the fits, which never call it: one thread (for the workers this process starts
    too), unless the user chose a count; only before NumPy's import, when it counts.

    A thread back from its fits (the GIL released) waits for the GIL while another formats a
    chunk of the output, up to the interpreter's switch interval: 0.5 ms, not 5, so that the
    fitting threads are not held up (a run of 10 particles on 6 threads took some 6 % less).
    """
    if "numpy" not in sys.modules:
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    sys.setswitchinterval(min(sys.getswitchinterval(), SWITCH_INTERVAL))


def leave(code):
    """Ends the command's process with ``code``. Its files are written and closed by now: the
    interpreter's teardown, tens of milliseconds of freeing what the process ends anyway, is
    skipped, unless a Dask cluster's clean-up may still be due."""
    if "distributed" in sys.modules:
        sys.exit(code)
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):  # a closed pipe: nothing more can reach it
        pass
    os._exit(code)


def run():
    """Entry point of the zerpina-fit script."""
    tune_process()
    leave(main())
