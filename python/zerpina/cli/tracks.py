"""zerpina-fit's linking, filtering and plotting of a run's table: --link after --detections, --min-length and --plot."""

from .options import link_options


def link_detections(args, df):
    """--link after --detections: ids from the fitted table, the output written again."""
    if args.link is None:
        return df
    from ..linking import link
    from ..recordings.store import write_results

    df = link(df, args.link, **link_options(args))
    write_results(df, args.output)
    return df


def min_length(args, df):
    """--min-length: the table of the tracks seen in at least N frames, written again as the
    output, and a line saying what was dropped (None without the option)."""
    if args.min_length is None:
        return df, None
    import pandas as pd

    from ..linking import filter_stubs
    from ..recordings.store import write_results

    table = df if isinstance(df, pd.DataFrame) else pd.DataFrame(df)
    kept = filter_stubs(table, args.min_length)
    write_results(kept, args.output)
    ids = table["particle"][table["particle"] != -1]
    note = (f"  --min-length {args.min_length}: {kept['particle'].nunique()} of "
            f"{ids.nunique()} tracks kept, {len(table) - len(kept)} rows dropped")
    return kept, note


def plot(args, source, df):
    """--plot: the paths over the first readable frame (none if no frame can be read)."""
    if args.plot is None:
        return
    from matplotlib.figure import Figure

    from ..plotting import plot_tracks
    from ..recordings.sources.base import FrameError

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
