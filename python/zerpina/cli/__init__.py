"""zerpina-fit: fits a recording's particles (tracked from starts or detections, a table of detections fitted, or every frame detected) to a CSV or HDF5 file."""

import logging
import os
import signal
import sys
import time

from . import detect, start, tracks
from .options import (EXIT_OK, EXIT_RUN, EXIT_USAGE, as_options, check, join_negative_values,
                      needs_cluster, parser)

# Seconds a thread holds the GIL while another waits for it (the interpreter's default: 0.005).
SWITCH_INTERVAL = 0.0005


def _quiet_cluster_logs():
    """Dask's log of a lost scheduler or of stopping workers, tracebacks and all, is no news to
    the user: the command says in one line what happened and what is kept."""
    prefixes = ("distributed", "tornado", "asyncio")
    for name in list(logging.root.manager.loggerDict) + list(prefixes):
        if name.split(".")[0] in prefixes:
            logging.getLogger(name).setLevel(logging.CRITICAL)


def _client(args):
    from .._optional import require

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
    from ..recordings.store import parts_folder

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
    args = p.parse_args(join_negative_values(sys.argv[1:] if argv is None else list(argv), p))
    err = sys.stderr
    problem = check(args)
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
    from ..recordings.store import Busy, check_output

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

    from . import detections
    from ..recordings import fit_detections
    from ..recordings.parallel import LineProgress
    from ..recordings.sources.frames import LossyFramesWarning, frame_selection, open_frames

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
        if (args.workers or args.scheduler) and needs_cluster(args):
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
            from ..normalising import DEFAULT_SMOOTH, SmoothedFrames

            source = SmoothedFrames(source, args.smooth or DEFAULT_SMOOTH)
            background = None
        common = dict(region=args.region, background=background, threads=args.threads,
                      client=client, output=out, resume=args.resume, progress=progress,
                      model=args.model)
        # Result columns where the run needs no pandas, else None and the table below.
        df = detections.run(args, source, common) if args.detections is not None else None
        if df is None and args.detections is not None:
            df = fit_detections.fit_detections(source, args.detections, args.pix,
                                               args.wavelength, args.N, z_range=args.z_range,
                                               r_range=args.r_range, chunk=args.chunk,
                                               frames=args.frames, **common)
            df = tracks.link_detections(args, df)
        elif df is None:
            df = (detect.run if args.detect else start.run)(args, source, common)
        kept, dropped = tracks.min_length(args, df)
        tracks.plot(args, source, kept)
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
        print(f"{prog}: error: {as_options(str(e))}", file=err)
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
        if dropped:
            print(dropped, file=err)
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
    from .._core import status_message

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

    The idle threads of the core's OpenMP teams sleep at once instead of spinning (some
    300,000 rounds after every team) on cores that the run's own threads need, unless the
    user chose a wait policy or spin count; only before the extension's load, when the OpenMP
    runtime reads them. A library's caller keeps the runtime's defaults.
    """
    if "numpy" not in sys.modules:
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    if "zerpina._core" not in sys.modules and not {"OMP_WAIT_POLICY",
                                                    "GOMP_SPINCOUNT"} & set(os.environ):
        os.environ["OMP_WAIT_POLICY"] = "passive"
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
