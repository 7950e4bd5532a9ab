"""Benchmarks of the Python package beside its peers: per call, whole fits, many fits on threads.

Run through python/bench/run.sh (pinned, OpenBLAS tuning variables unset). Every time is a
median; every goal is a ratio against a peer measured in the same run, the peers interleaved so
that a noisy neighbour slows both. The particle moves on every call, as in a fit.
"""

import argparse
import concurrent.futures
import math
import threading
import time

import numpy as np
import scipy.optimize
import scipy.special

import zerpina
from zerpina import _core

PIX, LAM = 5.5, 0.532  # micrometres
Z, R = 50e3, 25.0


def formula(x, y, z, r, pix, lam, N, rows, cols):
    """The model from its formula with NumPy and scipy.special.j1 (one thread)."""
    p = pix * N if N > 1 else pix
    xs = np.floor(-rows / 2) * p + np.arange(rows) * p - x
    ys = np.floor(-cols / 2) * p + np.arange(cols) * p - y
    dx = xs[:, None]
    dy = ys[None, :]
    rho2 = dx * dx + dy * dy
    u = (2 * np.pi * r / (lam * z)) * np.sqrt(rho2)
    with np.errstate(invalid="ignore", divide="ignore"):
        jinc = np.where(u == 0, 0.5, scipy.special.j1(u) / u)
    g = (np.pi * r * r / (lam * z)) * jinc * np.sin((np.pi / (lam * z)) * rho2)
    if N != 0:
        kc = np.pi * N * pix / (lam * z)
        g *= np.sinc(kc * xs / np.pi)[:, None] * np.sinc(kc * ys / np.pi)[None, :]
    return g


def make_numba():
    """The formula as a capable Numba user writes it: a rational J1 approximation, prange rows."""
    try:
        import numba
    except ImportError:
        return None, None

    @numba.njit(cache=False, fastmath=False)
    def j1(x):
        ax = abs(x)
        if ax < 8.0:
            y = x * x
            a = x * (72362614232.0 + y * (-7895059235.0 + y * (242396853.1 + y * (
                -2972611.439 + y * (15704.48260 + y * (-30.16036606))))))
            b = 144725228442.0 + y * (2300535178.0 + y * (18583304.74 + y * (
                99447.43394 + y * (376.9991397 + y))))
            return a / b
        zz = 8.0 / ax
        y = zz * zz
        xx = ax - 2.356194491
        a = 1.0 + y * (0.183105e-2 + y * (-0.3516396496e-4 + y * (0.2457520174e-5 + y * (
            -0.240337019e-6))))
        b = 0.04687499995 + y * (-0.2002690873e-3 + y * (0.8449199096e-5 + y * (
            -0.88228987e-6 + y * 0.105787412e-6)))
        ans = math.sqrt(0.636619772 / ax) * (math.cos(xx) * a - zz * math.sin(xx) * b)
        return ans if x >= 0 else -ans

    @numba.njit(parallel=True, fastmath=False)
    def model(x, y, z, r, pix, lam, N, rows, cols):
        p = pix * N if N > 1 else pix
        amp = math.pi * r * r / (lam * z)
        kj = 2 * math.pi * r / (lam * z)
        ks = math.pi / (lam * z)
        kc = math.pi * N * pix / (lam * z)
        x0 = math.floor(-rows / 2) * p
        y0 = math.floor(-cols / 2) * p
        out = np.empty((rows, cols))
        for j in numba.prange(rows):
            dx = x0 + j * p - x
            sx = 1.0
            if N != 0 and dx != 0:
                sx = math.sin(kc * dx) / (kc * dx)
            for i in range(cols):
                dy = y0 + i * p - y
                rho2 = dx * dx + dy * dy
                u = kj * math.sqrt(rho2)
                jinc = 0.5 if u == 0 else j1(u) / u
                v = amp * jinc * math.sin(ks * rho2)
                if N != 0:
                    sy = 1.0 if dy == 0 else math.sin(kc * dy) / (kc * dy)
                    v *= sx * sy
                out[j, i] = v
        return out

    model(0.0, 0.0, Z, R, PIX, LAM, 0.0, 8, 8)  # compile outside the timing
    return numba, model


def median_time(fn, calls):
    times = []
    for k in range(calls):
        start = time.perf_counter()
        fn(k)
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def per_call(args):
    numba, numba_model = make_numba()
    print("## per call (median seconds; particle moved every call)")
    print("size,N,threads,cpp,zerpina.model,ratio_model/cpp,numpy_scipy,numba,"
          "err_numpy/A,err_numba/A")
    amp = math.pi * R * R / (LAM * Z)
    for size in args.sizes:
        calls = max(5, min(4000, int(4e7 / size**2)))
        numpy_calls = max(3, min(300, int(3e5 / size**2 * 10)))
        for N in (0, 1):
            for threads in (1, 6):
                cpp, ours = [], []
                # Interleaved rounds: the same load falls on both.
                for round_ in range(5):
                    cpp.append(np.median(_core._time_model(
                        0.0, 0.0, Z, R, PIX, LAM, (size, size), N, threads, calls // 5 + 1,
                        False)))
                    ours.append(median_time(lambda k: zerpina.model(
                        1e-3 * PIX * k, 0.0, Z, R, PIX, LAM, (size, size), N=N,
                        threads=threads), calls // 5 + 1))
                cpp_t, ours_t = float(np.median(cpp)), float(np.median(ours))
                g = zerpina.model(0.3, -0.2, Z, R, PIX, LAM, (size, size), N=N, threads=threads)
                if threads == 1:
                    np_t = median_time(lambda k: formula(1e-3 * PIX * k, 0.0, Z, R, PIX, LAM, N,
                                                         size, size), numpy_calls)
                    np_err = np.abs(formula(0.3, -0.2, Z, R, PIX, LAM, N, size, size) - g).max()
                    np_s, np_e = f"{np_t:.3e}", f"{np_err / amp:.1e}"
                else:
                    np_s, np_e = "(1 thread)", ""
                nb_s, nb_e = "n/a", ""
                if numba is not None:
                    numba.set_num_threads(threads)
                    nb_t = median_time(lambda k: numba_model(1e-3 * PIX * k, 0.0, Z, R, PIX, LAM,
                                                             float(N), size, size),
                                       max(numpy_calls, 5))
                    nb_err = np.abs(numba_model(0.3, -0.2, Z, R, PIX, LAM, float(N), size, size)
                                    - g).max()
                    nb_s, nb_e = f"{nb_t:.3e}", f"{nb_err / amp:.1e}"
                print(f"{size},{N},{threads},{cpp_t:.3e},{ours_t:.3e},{ours_t / cpp_t:.3f},"
                      f"{np_s},{nb_s},{np_e},{nb_e}", flush=True)


def sweep(args):
    """compute_model on one thread beside the NumPy formula over sizes and distances."""
    print("## per call over distance (one thread; median seconds; particle moved every call)")
    print("size,z_mm,cpp_ns_per_px,numpy_ns_per_px,numpy/cpp")
    for size in args.sweep_sizes:
        for z in args.sweep_z:
            calls = max(5, min(2000, int(2e7 / size**2)))
            numpy_calls = max(3, min(100, int(3e6 / size**2)))
            cpp, numpy_t = [], []
            for round_ in range(3):  # interleaved: the same load falls on both
                cpp.append(np.median(_core._time_model(1.3, -0.9, z * 1e3, R, PIX, LAM,
                                                       (size, size), 0, 1, calls // 3 + 1, False)))
                numpy_t.append(median_time(
                    lambda k: formula(1.3 + 1e-3 * PIX * k, -0.9, z * 1e3, R, PIX, LAM, 0, size,
                                      size), numpy_calls // 3 + 1))
            c, n = float(np.median(cpp)), float(np.median(numpy_t))
            print(f"{size},{z:g},{c / size**2 * 1e9:.2f},{n / size**2 * 1e9:.2f},{n / c:.2f}",
                  flush=True)


# ---- whole fits --------------------------------------------------------------------------------

TRUTH = np.array([4.1, -7.3, 20e3, 12.0, 3000.0, 1000.0])
SHAPE = (64, 64)
SIGMA = 4.0


def regions(count, seed=0):
    rng = np.random.default_rng(seed)
    clean = TRUTH[5] + TRUTH[4] * zerpina.model(*TRUTH[:4], PIX, LAM, SHAPE)
    data = clean + rng.normal(0, SIGMA, (count,) + SHAPE)
    starts = TRUTH + np.array([1.5, -1.5, 400.0, 0.5, -200.0, 5.0]) * rng.uniform(
        -1, 1, (count, 6))
    return data, starts


def scipy_fit_ours(data, start):
    def residual(p):
        return p[5] + p[4] * zerpina.model(*p[:4], PIX, LAM, SHAPE, threads=1).ravel() \
            - data.ravel()

    def jac(p):
        g, J = zerpina.jacobian(*p[:4], PIX, LAM, SHAPE, threads=1)
        out = np.empty((g.size, 6))
        out[:, :4] = p[4] * J.reshape(-1, 4)
        out[:, 4] = g.ravel()
        out[:, 5] = 1.0
        return out

    return scipy.optimize.least_squares(residual, start, jac=jac, method="lm", x_scale="jac")


def scipy_fit_numpy(data, start):
    def residual(p):
        return p[5] + p[4] * formula(*p[:4], PIX, LAM, 0, *SHAPE).ravel() - data.ravel()

    return scipy.optimize.least_squares(residual, start, method="lm", x_scale="jac")


def whole_fit(args):
    print("## one 64 x 64 fit, 6 parameters (median seconds per fit, one thread each)")
    data, starts = regions(args.fits)
    peers = {
        "zerpina.fit": lambda k: zerpina.fit(data[k], starts[k], PIX, LAM, threads=1),
        "least_squares(lm) on zerpina.model+jacobian": lambda k: scipy_fit_ours(data[k],
                                                                                 starts[k]),
        "least_squares(lm) on NumPy formula, finite differences": lambda k: scipy_fit_numpy(
            data[k], starts[k]),
    }
    times = {name: [] for name in peers}
    results = {name: [] for name in peers}
    for k in range(args.fits):
        for name, fn in peers.items():
            start = time.perf_counter()
            res = fn(k)
            times[name].append(time.perf_counter() - start)
            results[name].append(res.params if hasattr(res, "params") else res.x)
    base = float(np.median(times["zerpina.fit"]))
    ours = np.array(results["zerpina.fit"])
    for name in peers:
        t = float(np.median(times[name]))
        diff = np.abs(np.array(results[name]) - ours).max(axis=0)
        print(f"{name}: {t:.3e} s, {t / base:.2f}x zerpina.fit; largest difference of x, y, z, r "
              f"from zerpina.fit {np.array2string(diff[:4], precision=2)}", flush=True)


def many_fits(args):
    print(f"## {args.many} fits of 64 x 64 regions, 6 parameters (best of 3, seconds)")
    data, starts = regions(args.many, seed=1)

    def one(k):
        return zerpina.fit(data[k], starts[k], PIX, LAM, threads=1)

    def serial():
        for k in range(args.many):
            one(k)

    def share(first):
        for k in range(first, args.many, 6):
            one(k)

    def six_threads():
        # Each thread fits its share: what the threads themselves give.
        workers = [threading.Thread(target=share, args=(t,)) for t in range(6)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def six_pool_tasks():
        # One executor task per fit: the pool's own hand-offs under the GIL are part of it.
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            list(pool.map(one, range(args.many)))

    def many():
        zerpina.fit_many(data, starts, PIX, LAM, threads=6)

    best = {}
    for _ in range(3):  # interleaved
        for name, fn in (("1 Python thread", serial), ("6 Python threads", six_threads),
                         ("6 threads of a pool, a task per fit", six_pool_tasks),
                         ("fit_many, 6 threads", many)):
            # fit_many's OpenMP threads spin on for a while after their team ends (libgomp's
            # GOMP_SPINCOUNT): let them sleep, so that no run shares its cores with them.
            time.sleep(0.5)
            start = time.perf_counter()
            fn()
            best[name] = min(best.get(name, np.inf), time.perf_counter() - start)
    base = best["1 Python thread"]
    for name, t in best.items():
        print(f"{name}: {t:.3f} s, {base / t:.2f}x faster than 1 Python thread", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[64, 256, 1024, 2048])
    parser.add_argument("--fits", type=int, default=30, help="regions in the whole-fit comparison")
    parser.add_argument("--many", type=int, default=1000)
    parser.add_argument("--sweep-sizes", type=int, nargs="*",
                        default=[32, 64, 96, 128, 160, 192, 256, 384, 512, 768, 1024])
    parser.add_argument("--sweep-z", type=float, nargs="*", default=[5, 9.5, 20, 50, 100],
                        help="distances in mm")
    parser.add_argument("--only", choices=["call", "sweep", "fit", "many"], nargs="*",
                        default=["call", "sweep", "fit", "many"])
    args = parser.parse_args()
    print(f"zerpina {zerpina.__version__} from {zerpina.__file__}; thread cap {_core.thread_cap()}")
    if "call" in args.only:
        per_call(args)
    if "sweep" in args.only:
        sweep(args)
    if "fit" in args.only:
        whole_fit(args)
    if "many" in args.only:
        many_fits(args)


if __name__ == "__main__":
    main()
