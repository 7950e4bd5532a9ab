"""Renders a raw recording of several particles (two crossing close, one entering), finds and follows them with zerpina.track(..., "detect") and draws the picture with zerpina.plot_tracks."""

import argparse
import os
import tempfile

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import tifffile  # noqa: E402

import zerpina  # noqa: E402

PIX, WAVELENGTH = 5.5, 0.532  # micrometres


def paths(frames, seed):
    """x, y, z, r of each particle per frame, (frames, particles, 4); one starts beyond an edge."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)
    mid = frames / 2
    out = [
        # A pair crossing 8 pixels apart at mid-recording.
        [300 + 6 * (t - mid), -150 + 0 * t + 22, 8000 + 4 * t, 20 + 0 * t],
        [300 - 6 * (t - mid), -150 + 0 * t - 22, 9500 - 4 * t, 17 + 0 * t],
        # One entering across the top edge at frame 20.
        [-1056 + 12 * (t - 20), 400 + 0 * t, 9000 + 0 * t, 22 + 0 * t],
    ]
    # Two wandering, 1.5 pixels a frame.
    for start in ((-500.0, -600.0, 7500.0), (-200.0, 500.0, 11000.0)):
        steps = rng.normal(0.0, 1.0, (frames, 3)) * [8.0, 8.0, 40.0]
        steps[0] = 0.0
        w = np.cumsum(steps, axis=0) + start
        out.append([w[:, 0], w[:, 1], w[:, 2], 18 + 0 * t])
    return np.stack([np.stack(p, axis=1) for p in out], axis=1)


def render(path, truth, shape, seed):
    """1000 * (1 + the particles' models) + noise, a 16-bit multi-page TIFF."""
    rng = np.random.default_rng(seed + 1)
    with tifffile.TiffWriter(path) as tif:
        for frame in truth:
            g = sum(zerpina.model(x, y, z, r, PIX, WAVELENGTH, shape) for x, y, z, r in frame)
            image = 1000.0 * (1.0 + g) + rng.normal(0.0, 10.0, shape)
            tif.write(np.clip(np.round(image), 0, 65535).astype(np.uint16), contiguous=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--output", default="track_particles.png", help="picture to write")
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--size", type=int, default=384)
    args = parser.parse_args()
    truth = paths(args.frames, seed=4)
    with tempfile.TemporaryDirectory() as tmp:
        recording = os.path.join(tmp, "recording.tif")
        render(recording, truth, (args.size, args.size), seed=4)
        # The same as: zerpina-fit recording.tif --pix 5.5 --wavelength 0.532 --start detect
        #   --z-range 5000,15000 --r-range 10,30 --redetect 10 -o tracks.csv --plot tracks.png
        df = zerpina.track(recording, "detect", PIX, WAVELENGTH, z_range=(5000, 15000),
                           r_range=(10, 30), redetect=10)
        first = tifffile.imread(recording, key=0)
    ok = df[df["success"]]
    print(f"{ok['particle'].nunique()} particles, {len(ok)} fits of {len(df)} rows")
    fig, axes = plt.subplots(1, 2, figsize=(11, 5), gridspec_kw={"width_ratios": [1.1, 1]},
                             layout="constrained")
    zerpina.plot_tracks(df, axes, frame=first, pix=PIX, unit="µm")
    fig.savefig(args.output, dpi=100)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
