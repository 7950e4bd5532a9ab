"""Renders a synthetic recording of a particle diffusing in 3-D, tracks it with zerpina.track and plots the track beside the truth."""

import argparse
import os
import tempfile

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import tifffile  # noqa: E402

import zerpina  # noqa: E402

PIX, WAVELENGTH, RADIUS = 5.5, 0.532, 20.0  # micrometres


def render(path, frames=200, shape=(128, 128), seed=1):
    """level * (1 + model) + Gaussian noise, written as a 16-bit multi-page TIFF; the true path."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 1.0, (frames, 3)) * [1.2, 1.2, 60.0]  # um per frame
    steps[0] = 0.0
    truth = np.cumsum(steps, axis=0) + [0.0, 0.0, 9000.0]
    level = 1000.0
    with tifffile.TiffWriter(path) as tif:
        for x, y, z in truth:
            g = zerpina.model(x, y, z, RADIUS, PIX, WAVELENGTH, shape)
            image = level * (1.0 + g) + rng.normal(0.0, 10.0, shape)
            tif.write(np.clip(np.round(image), 0, 65535).astype(np.uint16), contiguous=True)
    return truth


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--output", default="track_video.png", help="PNG to write")
    parser.add_argument("--frames", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        recording = os.path.join(tmp, "recording.tif")
        truth = render(recording, args.frames)
        start = [[truth[0, 0] + 4.0, truth[0, 1] - 4.0, 10000.0, 25.0]]  # a rough guess
        df = zerpina.track(recording, start, PIX, WAVELENGTH, region=64)
    t = df["frame"].to_numpy()
    print(f"{len(df)} frames tracked, {int(df['success'].sum())} converged; "
          f"rms error x {np.sqrt(np.mean((df.x - truth[:, 0]) ** 2)):.3f} um, "
          f"z {np.sqrt(np.mean((df.z - truth[:, 2]) ** 2)):.1f} um")
    fig, ((ax1, ax2), (ax3, ax4)) = plt.subplots(2, 2, figsize=(11, 8), constrained_layout=True)
    # x along the rows, drawn downwards as in the frames themselves; y along the columns.
    ax1.plot(truth[:, 1], truth[:, 0], "k-", lw=2.5, alpha=0.35, label="truth")
    ax1.plot(df.y, df.x, "C0.-", ms=3, lw=0.8, label="zerpina.track")
    ax1.set(xlabel="y (um, columns)", ylabel="x (um, rows)", title="x-y track, as in the frames",
            aspect="equal")
    ax1.invert_yaxis()
    ax1.legend()
    ax2.plot(t, truth[:, 2] / 1000, "k-", lw=2.5, alpha=0.35, label="truth")
    ax2.plot(t, df.z / 1000, "C1.", ms=3, label="zerpina.track")
    ax2.set(xlabel="frame", ylabel="z (mm)", title="distance to the sensor")
    ax2.legend()
    # The errors themselves, which the tracks above are too large to show: fit - truth, with the
    # fit's own 1-sigma band about zero.
    for name, column, colour in (("x", 0, "C0"), ("y", 1, "C2")):
        ax3.fill_between(t, -df[f"{name}_err"], df[f"{name}_err"], color=colour, alpha=0.2,
                         lw=0, label=f"{name} 1 sigma")
        ax3.plot(t, df[name] - truth[:, column], f"{colour}.-", ms=3, lw=0.6,
                 label=f"{name} fit - truth")
    ax3.axhline(0.0, color="k", lw=0.8)
    ax3.set(xlabel="frame", ylabel="error (um)", title="x and y: fit - truth")
    ax3.legend(ncol=2, fontsize="small")
    ax4.fill_between(t, -df.z_err, df.z_err, color="C1", alpha=0.2, lw=0, label="z 1 sigma")
    ax4.plot(t, df.z - truth[:, 2], "C1.-", ms=3, lw=0.6, label="z fit - truth")
    ax4.axhline(0.0, color="k", lw=0.8)
    ax4.set(xlabel="frame", ylabel="error (um)", title="z: fit - truth")
    ax4.legend(fontsize="small")
    fig.suptitle(f"A {RADIUS:g} um particle diffusing in 3-D, {len(df)} frames of 128 x 128 "
                 f"pixels")
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
