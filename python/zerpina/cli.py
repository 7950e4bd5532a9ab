"""zerpina-fit: fits a recording's particles (tracked from starts, or a table of detections) to a CSV or HDF5 file."""

import argparse
import math
import os
import sys
import time

EXIT_OK, EXIT_RUN, EXIT_USAGE = 0, 1, 2


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: error: {message}", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


def _number(text, name, positive=False, minimum=None):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name}: not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{name}: not finite: {text!r}")
    if positive and value <= 0:
        raise argparse.ArgumentTypeError(f"{name}: must be > 0, got {text}")
    if minimum is not None and value < minimum:
        raise argparse.ArgumentTypeError(f"{name}: must be >= {minimum:g}, got {text}")
    return value


def _count(name, minimum=1):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name}: not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"{name}: must be >= {minimum}, got {text}")
        return value
    return parse


def _numbers(count, name):
    def parse(text):
        parts = text.split(",")
        if len(parts) != count:
            raise argparse.ArgumentTypeError(f"{name}: {count} numbers separated by commas, "
                                             f"got {text!r}")
        return [_number(p, name) for p in parts]
    return parse


def _range(name):
    def parse(text):
        low, high = _numbers(2, name)(text)
        if not 0 < low <= high:
            raise argparse.ArgumentTypeError(f"{name}: must be 0 < MIN <= MAX, got {text}")
        return low, high
    return parse


def _version():
    from . import __version__

    return __version__


def parser(prog="zerpina-fit"):
    p = _Parser(prog=prog, description=(
        "Fit one particle model per region of a recording (a multi-page TIFF file or a folder "
        "of TIFF/PNG images): particles tracked frame by frame from --start positions, or each "
        "row of a --detections table fitted on its own. Lengths share one unit (e.g. um)."))
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    p.add_argument("recording", help="multi-page TIFF file, or folder of .tif/.tiff/.png images")
    p.add_argument("--pix", required=True, type=lambda t: _number(t, "--pix", positive=True),
                   help="pixel pitch")
    p.add_argument("--wavelength", required=True,
                   type=lambda t: _number(t, "--wavelength", positive=True), help="wavelength")
    p.add_argument("--N", type=lambda t: _number(t, "--N", minimum=0), default=0.0,
                   help="0: point-sampled pixels (default); else a window of N * pix")
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--start", action="append", type=_numbers(4, "--start"),
                      metavar="X,Y,Z,R", help="a particle to track from frame 0 (repeatable); "
                      "x along the rows, in the frame's centred geometry")
    what.add_argument("--detections", metavar="DET.csv",
                      help="CSV with columns frame, x, y[, z, r][, particle]")
    p.add_argument("--z-range", type=_range("--z-range"), metavar="MIN,MAX",
                   help="distances searched where a detection has no z")
    p.add_argument("--r-range", type=_range("--r-range"), metavar="MIN,MAX",
                   help="radii searched where a detection has no r")
    p.add_argument("--region", type=_count("--region", 4), default=64,
                   help="region size in pixels (default 64)")
    p.add_argument("--background", metavar="median|FILE",
                   help="fit frame / background - 1: the recording's median frame or an image")
    p.add_argument("--chunk", type=_count("--chunk"), default=None,
                   help="frames per task with --detections (default 50)")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="results: CSV, or HDF5 (key 'fits') when OUT ends in .h5")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--threads", type=_count("--threads"), help="local threads (default: "
                       "every processor available)")
    where.add_argument("--workers", type=_count("--workers"), metavar="K",
                       help="a local Dask cluster of K single-threaded worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, e.g. tcp://10.0.0.1:8786")
    p.add_argument("--resume", action="store_true",
                   help="keep the chunks an interrupted run wrote to OUT.parts/ and do the rest")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    return p


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler, timeout="30s"), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address="127.0.0.1:0")
    return Client(cluster), cluster


def _file_errors():
    import pandas as pd

    return (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError)


def main(argv=None, prog="zerpina-fit"):
    args = parser(prog).parse_args(argv)
    err = sys.stderr
    if args.detections is None and (args.z_range or args.r_range or args.chunk):
        print(f"{prog}: error: --z-range, --r-range and --chunk go with --detections", file=err)
        return EXIT_USAGE
    out = args.output
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        print(f"{prog}: error: {out}: no folder {folder}", file=err)
        return EXIT_RUN

    from . import tracking
    from .frames import open_frames

    begun = time.monotonic()
    client = cluster = None
    try:
        try:
            source = open_frames(args.recording)
        except (OSError, ValueError, TypeError) as e:
            print(f"{prog}: error: {e}", file=err)
            return EXIT_RUN
        background = args.background
        if background is not None and background != "median" and not os.path.isfile(background):
            print(f"{prog}: error: --background {background}: no such file", file=err)
            return EXIT_RUN
        if args.workers or args.scheduler:
            client, cluster = _client(args)
        progress = not args.quiet and err.isatty()
        common = dict(region=args.region, background=background, threads=args.threads,
                      client=client, output=out, resume=args.resume, progress=progress)
        if args.detections is not None:
            if not os.path.isfile(args.detections):
                print(f"{prog}: error: --detections {args.detections}: no such file", file=err)
                return EXIT_RUN
            df = tracking.fit_detections(source, args.detections, args.pix, args.wavelength,
                                         args.N, z_range=args.z_range, r_range=args.r_range,
                                         chunk=args.chunk or tracking.DEFAULT_CHUNK, **common)
        else:
            df = tracking.track(source, args.start, args.pix, args.wavelength, args.N, **common)
    except _file_errors() as e:  # a detections table that is no CSV
        print(f"{prog}: error: {args.detections}: {e}", file=err)
        return EXIT_RUN
    except KeyboardInterrupt:
        print(f"{prog}: interrupted; the finished chunks are kept in {out}.parts/ "
              f"(run again with --resume)", file=err)
        return EXIT_RUN
    except ValueError as e:  # values the options could not check alone (table columns, ranges)
        print(f"{prog}: error: {e}", file=err)
        return EXIT_USAGE
    except (OSError, RuntimeError, TimeoutError) as e:
        print(f"{prog}: error: {e}", file=err)
        return EXIT_RUN
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    if not args.quiet:
        failed = int((~df["success"]).sum())
        print(f"{prog}: {len(source)} frames, {len(df)} fits, {failed} not converged or failed, "
              f"{time.monotonic() - begun:.1f} s -> {out}", file=err)
        if failed:
            for status, n in df.loc[~df["success"], "status"].value_counts().sort_index().items():
                msg = df.loc[df["status"] == status, "message"].iloc[0]
                print(f"  status {status}: {n} rows (e.g. {msg})", file=err)
    return EXIT_OK


def run():
    """Entry point of the zerpina-fit script."""
    sys.exit(main())
