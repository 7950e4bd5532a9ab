"""zerpina-fit's command line: its options, the parsing of their values, and the checks between them."""

import argparse
import math
import os
import re
import sys

EXIT_OK, EXIT_RUN, EXIT_USAGE = 0, 1, 2


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: error: {message}", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


# Messages of the checks below follow argparse's "argument --NAME: ", which names the option.
def number(text, name, positive=False, minimum=None):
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


def count(name, minimum=1, maximum=None):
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
        return [number(p, name) for p in parts]
    return parse


def _range(name):
    def parse(text):
        low, high = _numbers(2, name)(text)
        if not 0 < low <= high:
            raise argparse.ArgumentTypeError(f"must be 0 < MIN <= MAX, got {text}")
        return low, high
    return parse


def _frames(text):
    from ..recordings.sources.frames import frame_selection

    try:
        frame_selection(text, 1 << 62)  # the form alone; the recording's length is checked later
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err).replace("frames must be", "")
                                         .replace("frames: ", "").strip()) from None
    return text


def _version():
    from .. import __version__

    return __version__


_NEGATIVE = re.compile(r"^-\.?\d")


def join_negative_values(argv, p):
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


def as_options(message):
    return re.sub(r"\b(" + "|".join(_OPTION_OF) + r")\b", lambda m: _OPTION_OF[m.group(1)],
                  message)


def start_value(text):
    """--start: "detect", or X,Y (z and r searched) or X,Y,Z,R."""
    if text.strip() == "detect":
        return "detect"
    parts = text.split(",")
    if len(parts) not in (2, 4):
        raise argparse.ArgumentTypeError(f"--start: detect, X,Y or X,Y,Z,R (2 or 4 numbers "
                                         f"separated by commas), got {text!r}")
    return [number(p, "--start") for p in parts]


def add_start(group):
    group.add_argument("--start", action="append", type=start_value, metavar="X,Y[,Z,R]|detect",
                       help="a particle to track from frame 0 (repeatable; x along the rows, in "
                       "the frame's centred geometry; X,Y alone: z and r searched in --z-range, "
                       "--r-range), or 'detect': the particles the detector finds in the first "
                       "frame, followed by fits")
    group.add_argument("--detect", action="store_true",
                       help="detect the particles of every frame (needs --z-range, --r-range)")


def add_options(p):
    num = number
    p.add_argument("--threshold", type=lambda t: num(t, "--threshold", positive=True),
                   help="detector's threshold in noise sigmas (default 5)")
    p.add_argument("--margin", type=lambda t: num(t, "--margin", minimum=0),
                   help="detector's margin in pixels at the frame's edges (default 0)")
    p.add_argument("--redetect", type=count("--redetect"), metavar="K",
                   help="with --start detect: detect every K frames in the frame minus the "
                   "particles followed; those found are followed with new ids")
    p.add_argument("--link", type=lambda t: num(t, "--link", positive=True),
                   metavar="SEARCH_RANGE", help="link the detections into particles: the "
                   "largest displacement between frames (a length)")
    p.add_argument("--memory", type=count("--memory", 0), metavar="M",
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
    p.add_argument("--pix", required=True, type=lambda t: number(t, "--pix", positive=True),
                   help="pixel pitch")
    p.add_argument("--wavelength", required=True,
                   type=lambda t: number(t, "--wavelength", positive=True), help="wavelength")
    p.add_argument("--N", type=lambda t: number(t, "--N", minimum=0), default=0.0,
                   help="0: point-sampled pixels (default); else a window of N * pix")
    what = p.add_mutually_exclusive_group(required=True)
    add_start(what)
    what.add_argument("--detections", metavar="DET.csv",
                      help="CSV with columns frame, x, y[, z, r][, particle]")
    p.add_argument("--z-range", type=_range("--z-range"), metavar="MIN,MAX",
                   help="distances searched where a detection has no z")
    p.add_argument("--r-range", type=_range("--r-range"), metavar="MIN,MAX",
                   help="radii searched where a detection has no r")
    add_options(p)
    p.add_argument("--region", type=count("--region", 4, _MAX_REGION), default=None,
                   help="region size in pixels (default: from each particle's depth, the "
                   "detector's rule: 64 up to 192)")
    p.add_argument("--background", metavar="median|smooth|FILE",
                   help="fit frame / background - 1 (with --model opaque the ratio): the "
                   "recording's median frame, each frame's own smoothed copy, or an image")
    p.add_argument("--smooth", type=lambda t: number(t, "--smooth", positive=True),
                   metavar="SIGMA", help="with --background smooth: the Gaussian's standard "
                   "deviation in pixels (default 50)")
    p.add_argument("--model", choices=("interference", "opaque"), default="interference",
                   help="the model fitted and detected: c + a g (default), or c |1 - U|^2 of "
                   "an opaque particle")
    p.add_argument("--chunk", type=count("--chunk"), default=None,
                   help="frames per task with --detections (default: about 8 tasks a "
                   "thread, at most 50) or --detect (default 2)")
    # What to read of the recording and how a run reports itself.
    p.add_argument("--frames", type=_frames, metavar="START:STOP[:STEP]",
                   help="only these frames, numbered from 0, STOP excluded (e.g. 0:20 to try a "
                   "few first); rows keep the recording's frame numbers")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="results: CSV, or HDF5 (key 'fits') when OUT ends in .h5")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--threads", type=count("--threads"), help="local threads (default: "
                       "every processor available)")
    where.add_argument("--workers", type=count("--workers"), metavar="K",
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
