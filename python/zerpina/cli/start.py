"""zerpina-fit --start: particles followed from their starts, or from the first frame's detections."""

from .options import detector_options


def run(args, source, common):
    """The --start run's table (written to the output as it goes): a mapping of columns."""
    from ..recordings.follow import track_rows

    starts = args.start
    extra = {}
    if starts == ["detect"]:
        starts = "detect"
        extra = detector_options(args)
        extra["redetect"] = args.redetect
    else:
        extra = {"z_range": args.z_range, "r_range": args.r_range}
    # The rows as columns: the command writes and sums them up without pandas.
    return track_rows(source, starts, args.pix, args.wavelength, args.N,
                      neighbours=not args.no_neighbours, columns=True, frames=args.frames,
                      **extra, **common)
