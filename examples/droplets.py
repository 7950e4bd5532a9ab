"""Finds the droplets of a recorded in-line hologram (by default the bundled tests/data/droplets/holo1.png), writes their table as CSV and draws them over the hologram."""

import argparse
import os

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import zerpina  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HOLOGRAM = os.path.join(HERE, "..", "tests", "data", "droplets", "holo1.png")


def find(frame, args):
    """The droplets: by default the opaque model, whose fringes begin dark as a droplet's do."""
    z_range = (args.z_range[0] * 1e3, args.z_range[1] * 1e3)  # mm to um
    options = dict(z_range=z_range, r_range=tuple(args.r_range), threads=args.threads)
    return zerpina.detect(frame, args.pix, args.wavelength, model=args.model, **options)


def draw(frame, found, args):
    rows, cols = frame.shape
    p = args.pix
    x0, y0 = np.floor(-rows / 2) * p, np.floor(-cols / 2) * p  # zerpina's grid, in um
    extent = [y0 - p / 2, y0 + (cols - 0.5) * p, x0 + (rows - 0.5) * p, x0 - p / 2]
    fig, ax = plt.subplots(figsize=(9.5, 8.5))
    lo, hi = np.percentile(frame, [0.5, 99.5])
    im = ax.imshow(frame, cmap="gray", extent=extent, vmin=lo, vmax=hi)
    fig.colorbar(im, ax=ax, shrink=0.8, label="intensity / background")
    for _, d in found.iterrows():
        ax.add_patch(plt.Circle((d.y, d.x), args.scale * d.r, fill=False, color="tab:orange",
                                lw=1.2))
        ax.annotate(f"{d.z / 1e3:.1f}", (d.y, d.x), xytext=(0, args.scale * d.r / p * 0.9 + 2),
                    textcoords="offset pixels", ha="center", va="bottom", fontsize=6.5,
                    color="yellow")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel("y (µm)")
    ax.set_ylabel("x (µm)")
    name = os.path.basename(args.hologram)
    ax.set_title(f"{name}: {len(found)} droplets; circles {args.scale:g} x the found radius, "
                 f"labels z (mm)", fontsize=10)
    fig.tight_layout()
    fig.savefig(args.output, dpi=args.dpi)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--hologram", default=HOLOGRAM, help="8- or 16-bit greyscale image (PNG)")
    ap.add_argument("-o", "--output", default="droplets.png", help="picture to write (PNG)")
    ap.add_argument("--table", default="droplets.csv", help="table to write (CSV, lengths in um)")
    ap.add_argument("--pix", type=float, default=10.0, help="pixel pitch (um)")
    ap.add_argument("--wavelength", type=float, default=0.6328, help="wavelength (um)")
    ap.add_argument("--z-range", type=float, nargs=2, default=(80.0, 180.0), metavar=("MIN", "MAX"),
                    help="depths searched (mm)")
    ap.add_argument("--r-range", type=float, nargs=2, default=(15.0, 200.0), metavar=("MIN", "MAX"),
                    help="radii searched (um)")
    ap.add_argument("--model", choices=("opaque", "interference"), default="opaque",
                    help="the model fitted (docs/real-data.md: which model when)")
    ap.add_argument("--smooth", type=float, default=40.0,
                    help="Gaussian of the smoothed copy that stands for the background (pixels)")
    ap.add_argument("--scale", type=float, default=4.0, help="circles' radius over the found one")
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--dpi", type=int, default=100)
    args = ap.parse_args()

    try:
        with Image.open(args.hologram) as im:
            raw = np.asarray(im, dtype=np.float64)
    except OSError as err:  # missing, unreadable or not an image
        raise SystemExit(f"{args.hologram}: cannot be read as an image ({err})")
    if raw.ndim != 2:
        raise SystemExit(f"{args.hologram}: not a greyscale image (shape {raw.shape})")
    # no background frame: the hologram over a heavily smoothed copy of itself
    frame = zerpina.normalise(raw, smooth=args.smooth)
    found = find(frame, args)
    found = found[found["success"]].reset_index(drop=True)
    found.to_csv(args.table, index=False, float_format="%.6g")
    draw(frame, found, args)
    z = found["z"].to_numpy() / 1e3
    print(f"{len(found)} droplets in {os.path.basename(args.hologram)}"
          + (f", z {z.min():.1f} to {z.max():.1f} mm (median {np.median(z):.1f})" if len(z) else "")
          + f"; wrote {args.table} and {args.output}")


if __name__ == "__main__":
    main()
