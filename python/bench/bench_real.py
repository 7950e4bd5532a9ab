"""The recorded droplet pair: droplets found in each plane, the depth difference of the matched ones
against the planes' 80 mm, its spread against the uncertainties, fits outside the searched
ranges, the radius ratio of small droplets, and the source's own particle list; for the opaque
model and the interference model side by side.

Run pinned, e.g.: taskset -c 8-14 python3 python/bench/bench_real.py
"""

import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _droplets as dr  # noqa: E402


def variants():
    """(label, detect options) of every model this build has."""
    out = []
    if dr.has_model_kinds():
        out.append(("opaque", {"model": "opaque"}))
        out.append(("interference", {"model": "interference"}))
    else:
        out.append(("interference", {}))
    out.append(("interference on 2 - I", {"invert": True}))
    return out


def measure(label, options, threads, snr_min):
    found, seconds = {}, {}
    for name in ("holo1", "holo2"):
        t0 = time.perf_counter()
        table = dr.detect(name, threads=threads, **options)
        seconds[name] = time.perf_counter() - t0
        found[name] = table[table["success"]]
    a, b = found["holo1"], found["holo2"]
    if snr_min:
        a, b = a[a["snr"] >= snr_min], b[b["snr"] >= snr_min]
    dz, err, r1, r2, shift = dr.depth_pairs(a, b)
    mad, std = dr.spread(dz, err)
    small = r1 < 30.0
    ref = dr.source_particles()
    ia, ib, _ = dr.match(a, pd.DataFrame(ref, columns=["x", "y", "z"]), reach=60.0)
    ref_dz = a["z"].to_numpy()[ia] - ref[ib, 2]
    out = {
        "found holo1": len(found["holo1"]), "found holo2": len(found["holo2"]),
        "used (snr)": f"{len(a)}, {len(b)}", "matched": len(dz),
        "shift x, y (um)": f"{shift[0]:.1f}, {shift[1]:.1f}",
        "median dz (mm)": f"{np.median(dz) / 1e3:.2f}" if len(dz) else "-",
        "mean |dz - 80| (mm)": f"{np.mean(np.abs(dz - 80e3)) / 1e3:.2f}" if len(dz) else "-",
        "median z_err comb. (mm)": f"{np.median(err) / 1e3:.2f}" if len(dz) else "-",
        "spread / err, MAD": f"{mad:.2f}", "spread / err, std": f"{std:.2f}",
        "outside ranges": f"{len(dr.outside(found['holo1'], 'holo1'))}, "
                          f"{len(dr.outside(found['holo2'], 'holo2'))}",
        "outside by > 3 sigma": f"{len(dr.outside(found['holo1'], 'holo1', 3))}, "
                                f"{len(dr.outside(found['holo2'], 'holo2', 3))}",
        "r < 30 um pairs": int(small.sum()),
        "median r2 / r1 (r < 30)": f"{np.median(r2[small] / r1[small]):.3f}" if small.any()
        else "-",
        "median r2 / r1 (all)": f"{np.median(r2 / r1):.3f}" if len(dz) else "-",
        "source's 22 matched": len(ia),
        "median z - source (mm)": f"{np.median(ref_dz) / 1e3:.2f}" if len(ia) else "-",
        "MAD z - source (mm)": f"{1.4826 * np.median(np.abs(ref_dz - np.median(ref_dz))) / 1e3:.2f}"
        if len(ia) else "-",
        "seconds holo1, holo2": f"{seconds['holo1']:.1f}, {seconds['holo2']:.1f}",
    }
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--snr", type=float, default=0.0,
                    help="use only droplets of at least this snr for the pairs (0: every one)")
    args = ap.parse_args()
    import zerpina

    print(f"zerpina {zerpina.__version__}; normalise: "
          f"{'zerpina.normalise' if callable(getattr(zerpina, 'normalise', None)) else 'local'}"
          f" (Gaussian {dr.SMOOTH:g} px); z {dr.Z_RANGES}, r {dr.R_RANGE} um")
    columns = [(label, measure(label, options, args.threads, args.snr))
               for label, options in variants()]
    keys = list(columns[0][1])
    width = max(len(k) for k in keys) + 2
    print("".ljust(width) + "".join(label.rjust(24) for label, _ in columns))
    for k in keys:
        print(k.ljust(width) + "".join(str(c[k]).rjust(24) for _, c in columns))


if __name__ == "__main__":
    main()
