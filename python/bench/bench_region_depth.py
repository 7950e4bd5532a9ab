"""Fits of far opaque particles over 64 pixels and over the region their depth needs, against discs propagated by quadrature.

Each frame is |1 - U|^2 of an opaque disc (U by Gauss-Legendre quadrature with scipy's J0, not
zerpina) plus white noise; it is fitted with the opaque model from a start 5 % off in z and 10 %
in r, over a 64 x 64 region and over zerpina.region_side(z) (the default), in the same run. The
table gives the rms error of z and r against the truth beside the median uncertainty, and the
fits that converged.

  PYTHONPATH=build/dev/python taskset -c 8-14 /usr/bin/python3 python/bench/bench_region_depth.py \
      [--frames 20] [--noise 0.01]
"""

import argparse
import os
import sys

import numpy as np

import zerpina

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from _propagated import quadrature_disc  # noqa: E402

PIX, WAVELENGTH, RADIUS = 5.5, 0.532, 20.0


def opaque_disc(x, y, z, r, shape):
    return quadrature_disc(x, y, z, r, PIX, WAVELENGTH, shape)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--noise", type=float, default=0.01)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("z (mm) | region | z rms error (um) | median z_err | r rms error (um) | median r_err "
          "| converged")
    for z in (20e3, 50e3, 80e3, 100e3):
        clean = opaque_disc(3.0, -4.0, z, RADIUS, (256, 256))
        sides = (64, zerpina.region_side(z, PIX, WAVELENGTH))
        got = {s: [] for s in sides}
        for _ in range(args.frames):
            data = clean + rng.normal(0.0, args.noise, clean.shape)
            for side in sides:
                f = zerpina.fit(data, [5.0, -2.0, 0.95 * z, 0.9 * RADIUS, 0.0, 1.0], PIX,
                                WAVELENGTH, model="opaque", region=side)
                got[side].append((f.z - z, f.z_err, f.r - RADIUS, f.r_err, f.success))
        for side in sides:
            v = np.array(got[side])
            print(f"{z / 1e3:.0f} | {side} | {np.sqrt(np.mean(v[:, 0] ** 2)):.1f} | "
                  f"{np.median(v[:, 1]):.1f} | {np.sqrt(np.mean(v[:, 2] ** 2)):.4f} | "
                  f"{np.median(v[:, 3]):.4f} | {int(v[:, 4].sum())}/{args.frames}")


if __name__ == "__main__":
    main()
