"""Draws a synthetic frame of several particles, finds them with zerpina.detect, prints the truth
beside the found values and plots the frame with a circle and the depth at each found centre."""

import argparse

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import zerpina  # noqa: E402

PIX, WAVELENGTH = 5.5, 0.532  # micrometres
SHAPE = (512, 512)
Z_RANGE, R_RANGE = (10000.0, 100000.0), (10.0, 40.0)  # micrometres


def synthetic_frame(seed=3):
    """1 + the particles' holograms + Gaussian noise; the true particles (x, y, z, r)."""
    rng = np.random.default_rng(seed)
    truth = np.array([[-700.0, -600.0, 15000.0, 25.0],
                      [-350.0, 650.0, 30000.0, 35.0],
                      [-300.0, 720.0, 60000.0, 20.0],   # 13 pixels from its neighbour
                      [200.0, -200.0, 45000.0, 30.0],
                      [600.0, 500.0, 80000.0, 15.0],    # faint: 3 times the noise
                      [1440.0, -900.0, 25000.0, 30.0]])  # 18 pixels outside the frame
    frame = zerpina.model_many(truth, PIX, WAVELENGTH, SHAPE, offset=1.0)
    return frame + rng.normal(0.0, 0.003, SHAPE), truth


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--output", default="detect_frame.png", help="PNG to write")
    args = parser.parse_args()
    frame, truth = synthetic_frame()
    found = zerpina.detect(frame, PIX, WAVELENGTH, z_range=Z_RANGE, r_range=R_RANGE, margin=30)

    # The truth beside the nearest found particle.
    rows = []
    for x, y, z, r in truth:
        k = int(np.argmin(np.hypot(found.x - x, found.y - y))) if len(found) else None
        f = found.iloc[k] if k is not None else None
        rows.append({"x": x, "y": y, "z": z, "r": r,
                     "found x": f.x if f is not None else np.nan,
                     "found y": f.y if f is not None else np.nan,
                     "found z": f.z if f is not None else np.nan,
                     "found r": f.r if f is not None else np.nan,
                     "z_err": f.z_err if f is not None else np.nan,
                     "snr": f.snr if f is not None else np.nan})
    with pd.option_context("display.float_format", "{:.1f}".format, "display.width", 120):
        print(pd.DataFrame(rows).to_string(index=False))
    print(f"{len(found)} found of {len(truth)}; noise {found.attrs['noise']:.4f}, "
          f"{found.attrs['passes']} passes, {found.attrs['sweeps']} sweeps")

    # Rows (x) run down the picture, columns (y) across, both in micrometres on zerpina's grid.
    x0 = np.floor(-SHAPE[0] / 2) * PIX
    y0 = np.floor(-SHAPE[1] / 2) * PIX
    extent = [y0 - PIX / 2, y0 + (SHAPE[1] - 0.5) * PIX, x0 + (SHAPE[0] - 0.5) * PIX, x0 - PIX / 2]
    fig, ax = plt.subplots(figsize=(7.5, 7))
    im = ax.imshow(frame, cmap="gray", extent=extent, vmin=0.9, vmax=1.1)
    fig.colorbar(im, ax=ax, shrink=0.8, label="intensity")
    for k, (_, p) in enumerate(found.sort_values("y").iterrows()):
        ax.add_patch(plt.Circle((p.y, p.x), 40.0, fill=False, color="tab:orange", lw=1.5))
        ax.annotate(f"z = {p.z / 1000:.2f} mm", (p.y, p.x), xytext=(8, -16 if k % 2 else 10),
                    textcoords="offset points", color="tab:orange", fontsize=9,
                    bbox=dict(facecolor="black", alpha=0.5, pad=1, lw=0))
    ax.plot(truth[:, 1], truth[:, 0], "+", color="tab:cyan", ms=10, label="true centres")
    ax.set_xlim(extent[0] - 200, extent[1] + 200)
    ax.set_ylim(extent[2] + 200, extent[3] - 200)
    ax.set_xlabel("y (µm)")
    ax.set_ylabel("x (µm)")
    ax.set_title(f"zerpina.detect: {len(found)} particles found (circles), true centres (+)")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
