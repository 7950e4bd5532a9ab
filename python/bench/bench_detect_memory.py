"""Resident memory over many zerpina.detect calls on a small frame (a particle varied per call),
beside glibc's count of the bytes in use: whether what grows is held by us or kept by the allocator.

Each run is a process of its own; the peer is the same calls with glibc's mmap threshold fixed
(mallopt, as MALLOC_MMAP_THRESHOLD_ does), so that freed large blocks go back to the system.

Run pinned, e.g.: taskset -c 8-14 python3 python/bench/bench_detect_memory.py --calls 1000
"""

import argparse
import ctypes
import subprocess
import sys

import numpy as np

M_MMAP_THRESHOLD = -3  # glibc's mallopt parameter


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def _libc():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _Mallinfo2
    return libc


def _rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _in_use_mb(libc):
    m = libc.mallinfo2()
    return (m.uordblks + m.hblkhd) / 2**20


def run(calls, fixed_threshold):
    libc = _libc()
    if fixed_threshold:
        libc.mallopt(M_MMAP_THRESHOLD, 128 * 1024)
    import zerpina

    pix, lam, shape = 5.5, 0.532, (128, 128)
    rng = np.random.default_rng(1)
    marks = {1, 10, 100, calls} | set(range(250, calls + 1, 250))
    rows = []
    for k in range(1, calls + 1):
        p = np.array([[rng.uniform(-100, 100), rng.uniform(-100, 100), rng.uniform(1e4, 4e4),
                       rng.uniform(8, 25), 1.0, 0.0]])
        frame = 1.0 + zerpina.model_many(p, pix, lam, shape) + 0.003 * rng.standard_normal(shape)
        zerpina.detect(frame, pix, lam, z_range=(8000, 50000), r_range=(5, 30))
        if k in marks:
            rows.append((k, _rss_mb(), _in_use_mb(libc)))
    libc.malloc_trim(0)
    rows.append(("trimmed", _rss_mb(), _in_use_mb(libc)))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--one", choices=("default", "fixed"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        for k, rss, used in run(args.calls, args.one == "fixed"):
            print(f"{args.one},{k},{rss:.1f},{used:.1f}")
        return
    print("allocator,calls,rss_mb,malloc_in_use_mb")
    for which in ("default", "fixed"):
        out = subprocess.run([sys.executable, __file__, "--calls", str(args.calls), "--one", which],
                             check=True, capture_output=True, text=True).stdout
        print(out, end="", flush=True)


if __name__ == "__main__":
    main()
