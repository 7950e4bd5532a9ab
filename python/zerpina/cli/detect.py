"""zerpina-fit --detect: the particles of every frame detected, linked into particles with --link."""

from .options import detector_options


def run(args, source, common):
    """The --detect run's table (written to the output as it goes): a DataFrame."""
    from ..recordings.detect_frames import DETECT_CHUNK, detect_frames

    return detect_frames(source, args.pix, args.wavelength, args.N, background=common[
        "background"], region=args.region, frames=args.frames,
        chunk=args.chunk or DETECT_CHUNK, search_range=args.link,
        memory=args.memory or 0, threads=common["threads"], client=common["client"],
        output=common["output"], resume=common["resume"], progress=common["progress"],
        model=common["model"], **detector_options(args))
