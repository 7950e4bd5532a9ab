"""zerpina-fit's linking and plotting of a run's table: --link after --detections, and --plot."""


def link_detections(args, df):
    """--link after --detections: ids from the fitted table, the output written again."""
    if args.link is None:
        return df
    from ..linking import link
    from ..recordings.store import write_results

    df = link(df, args.link, args.memory or 0)
    write_results(df, args.output)
    return df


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
