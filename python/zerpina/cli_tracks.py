"""zerpina-fit's options for detection, following and linking: their definitions, the checks between them, and the run they choose."""

import argparse
import os

from . import cli


def start_value(text):
    """--start: "detect", or X,Y (z and r searched) or X,Y,Z,R."""
    if text.strip() == "detect":
        return "detect"
    parts = text.split(",")
    if len(parts) not in (2, 4):
        raise argparse.ArgumentTypeError(f"--start: detect, X,Y or X,Y,Z,R (2 or 4 numbers "
                                         f"separated by commas), got {text!r}")
    return [cli._number(p, "--start") for p in parts]


def add_start(group):
    group.add_argument("--start", action="append", type=start_value, metavar="X,Y[,Z,R]|detect",
                       help="a particle to track from frame 0 (repeatable; x along the rows, in "
                       "the frame's centred geometry; X,Y alone: z and r searched in --z-range, "
                       "--r-range), or 'detect': the particles the detector finds in the first "
                       "frame, followed by fits")
    group.add_argument("--detect", action="store_true",
                       help="detect the particles of every frame (needs --z-range, --r-range)")


def add_options(p):
    num = cli._number
    p.add_argument("--threshold", type=lambda t: num(t, "--threshold", positive=True),
                   help="detector's threshold in noise sigmas (default 5)")
    p.add_argument("--margin", type=lambda t: num(t, "--margin", minimum=0),
                   help="detector's margin in pixels at the frame's edges (default 0)")
    p.add_argument("--redetect", type=cli._count("--redetect"), metavar="K",
                   help="with --start detect: detect every K frames in the frame minus the "
                   "particles followed; those found are followed with new ids")
    p.add_argument("--link", type=lambda t: num(t, "--link", positive=True),
                   metavar="SEARCH_RANGE", help="link the detections into particles: the "
                   "largest displacement between frames (a length)")
    p.add_argument("--memory", type=cli._count("--memory", 0), metavar="M",
                   help="with --link: frames a particle may be missing and keep its id (default 0)")
    p.add_argument("--no-neighbours", action="store_true",
                   help="fit each particle alone (one task each), not on the frame minus the "
                   "models of its neighbours")
    p.add_argument("--plot", metavar="FILE.png",
                   help="also draw the paths over the first frame and z against frame")
    p.add_argument("--unit", default="µm", help="length unit on the --plot axes (default µm; "
                   "um is written µm)")


def check(args):
    """The options' conflicts as a one-line message, or None."""
    starts = args.start or []
    detect_start = "detect" in starts
    if detect_start and len(starts) > 1:
        return "--start detect goes alone, without other --start values"
    searched = args.detect or detect_start or args.detections is not None or any(
        len(s) == 2 for s in starts if s != "detect")
    if not searched and (args.z_range or args.r_range):
        return "--z-range and --r-range go with --detect, --detections, --start detect or X,Y"
    if args.chunk and not (args.detect or args.detections is not None):
        return "--chunk goes with --detections or --detect"
    if (args.detect or detect_start) and not (args.z_range and args.r_range):
        return "--detect and --start detect need --z-range and --r-range"
    if any(len(s) == 2 for s in starts if s != "detect") and not (args.z_range and args.r_range):
        return "--start X,Y needs --z-range and --r-range (z and r are searched in frame 0)"
    if (args.threshold is not None or args.margin is not None) and not (args.detect or detect_start):
        return "--threshold and --margin go with --detect or --start detect"
    if args.link is not None and not (args.detect or args.detections is not None):
        return "--link needs detections: --detect or --detections"
    if args.memory is not None and args.link is None:
        return "--memory goes with --link"
    if args.redetect is not None and not detect_start:
        return "--redetect goes with --start detect"
    if args.no_neighbours and (args.detect or args.detections is not None):
        return "--no-neighbours goes with --start"
    if args.plot is not None:
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.path.isdir(folder):
            return f"--plot {args.plot}: no folder {folder}"
        kinds = _picture_kinds()
        suffix = os.path.splitext(args.plot)[1].lower().lstrip(".")
        if suffix not in kinds:
            return f"--plot {args.plot}: a picture file ({', '.join('.' + k for k in kinds)})"
    return None


def _picture_kinds():
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:  # the message then says how to get it
        return ("png",)
    return tuple(sorted(FigureCanvasBase.get_supported_filetypes()))


def needs_cluster(args):
    """Whether the run would use --workers/--scheduler (particles followed together do not)."""
    starts = args.start or []
    together = "detect" in starts or (len(starts) > 1 and not args.no_neighbours)
    return not together


def detector_options(args):
    opts = {"z_range": args.z_range, "r_range": args.r_range}
    if args.threshold is not None:
        opts["threshold"] = args.threshold
    if args.margin is not None:
        opts["margin"] = args.margin
    return opts


def run(args, source, common):
    """The table of the run the options choose (written to the output as it goes): a DataFrame,
    or for --start a mapping of columns."""
    from . import tracking

    if args.detect:
        from .frame_detections import DETECT_CHUNK, detect_frames

        return detect_frames(source, args.pix, args.wavelength, args.N, background=common[
            "background"], region=args.region, frames=args.frames,
            chunk=args.chunk or DETECT_CHUNK, search_range=args.link,
            memory=args.memory or 0, threads=common["threads"], client=common["client"],
            output=common["output"], resume=common["resume"], progress=common["progress"],
            model=common["model"], **detector_options(args))
    starts = args.start
    extra = {}
    if starts == ["detect"]:
        starts = "detect"
        extra = detector_options(args)
        extra["redetect"] = args.redetect
    else:
        extra = {"z_range": args.z_range, "r_range": args.r_range}
    # The rows as columns: the command writes and sums them up without pandas.
    return tracking._track(source, starts, args.pix, args.wavelength, args.N,
                           neighbours=not args.no_neighbours, columns=True, frames=args.frames,
                           **extra, **common)


def link_detections(args, df):
    """--link after --detections: ids from the fitted table, the output written again."""
    if args.link is None:
        return df
    from .linking import link
    from .store import write_results

    df = link(df, args.link, args.memory or 0)
    write_results(df, args.output)
    return df


def plot(args, source, df):
    """--plot: the paths over the first readable frame (none if no frame can be read)."""
    if args.plot is None:
        return
    from matplotlib.figure import Figure

    from .frames import FrameError
    from .plotting import plot_tracks

    image = None
    for i in range(min(len(source), 10)):
        try:
            image = source.read(i)
            break
        except FrameError:
            continue
    fig = Figure(figsize=(11, 5), layout="constrained")
    axes = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1.1, 1]})
    plot_tracks(df, tuple(axes), frame=image, pix=args.pix, unit=args.unit)
    fig.savefig(args.plot, dpi=120)
