"""The default thread count beside threads=1 on a machine that other processes keep busy.

Starts N busy processes of its own (Python loops, a C++ spinner, shell loops) on the allowed
cores, times zerpina's calls with threads=None and threads=1 interleaved in rounds (so that a
change of load falls on both), and stops the busy processes by their own pids before the next
count. Every time is a median over calls, each at a particle moved from the last; the ratio
default / one thread is the figure (on a busy machine it should stay near 1, on an idle one
well below). With --octave, the Octave module's call is timed beside it under the same load.

Run pinned (python/bench/run_busy.sh pins to 8-14 and points at the dev build):
    python/bench/run_busy.sh --busy 0,3 --kinds python,cpp
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zerpina
from zerpina import _core

PIX, LAM = 5.5, 0.532  # micrometres
Z, R = 50e3, 25.0

SPINNER_SOURCE = "int main() { for (volatile unsigned long n = 0;; n = n + 1) { } }\n"


def build_spinner(folder):
    """A C++ busy loop compiled for this run, or None without a compiler."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        return None
    src = os.path.join(folder, "spinner.cpp")
    exe = os.path.join(folder, "spinner")
    with open(src, "w") as f:
        f.write(SPINNER_SOURCE)
    subprocess.run([cxx, "-O1", src, "-o", exe], check=True)
    return exe


def busy_command(kind, spinner):
    if kind == "python":
        return [sys.executable, "-c", "while True: pass"]
    if kind == "cpp":
        if spinner is None:
            raise SystemExit("no C++ compiler for the cpp spinner (set CXX)")
        return [spinner]
    if kind == "shell":
        return ["/bin/sh", "-c", "while :; do :; done"]
    raise SystemExit(f"unknown busy kind {kind!r} (python, cpp, shell)")


class Busy:
    """count busy processes of one kind, on this process's allowed cores, stopped by their pids."""

    def __init__(self, kind, count, spinner):
        self.procs = [subprocess.Popen(busy_command(kind, spinner), stdin=subprocess.DEVNULL)
                      for _ in range(count)]
        time.sleep(0.3 if count else 0.0)  # the scheduler has placed them

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
        for p in self.procs:
            p.wait()
        self.procs = []


def particle(k):
    """x, y, z, r of call k: a fraction of a pixel and a little depth apart, as a fit moves it."""
    s = ((k * 7919) % 64) / 64.0
    return ((s - 0.5) * 0.8 * PIX, (0.5 - s) * 0.6 * PIX, Z * (1 + (s - 0.5) * 2e-3),
            R * (1 + (0.5 - s) * 2e-3))


def make_cases(size, which):
    """name -> call(k, threads) for the chosen cases."""
    shape = (size, size)
    cases = {}
    cases["model"] = lambda k, t: zerpina.model(*particle(k), PIX, LAM, shape, threads=t)
    cases["model_opaque"] = lambda k, t: zerpina.model(*particle(k), PIX, LAM, shape, threads=t,
                                                       model="opaque")
    cases["jacobian"] = lambda k, t: zerpina.jacobian(*particle(k), PIX, LAM, shape, threads=t)

    # fit_many: 24 regions of 64 x 64, each from a start a little off.
    truth = np.array([4.1, -7.3, 20e3, 12.0, 3000.0, 1000.0])
    rng = np.random.default_rng(0)
    clean = truth[5] + truth[4] * zerpina.model(*truth[:4], PIX, LAM, (64, 64), threads=1)
    stack = clean + rng.normal(0, 4.0, (24, 64, 64))
    starts = truth + np.array([1.5, -1.5, 400.0, 0.5, -200.0, 5.0]) * rng.uniform(-1, 1, (24, 6))

    def fit(k, t):
        moved = starts[k % 24].copy()
        moved[0] += 1e-3 * PIX * (k % 64)
        return zerpina.fit(stack[k % 24], moved, PIX, LAM, threads=t)

    cases["fit"] = fit

    def fit_many(k, t):
        moved = starts.copy()
        moved[:, 0] += 1e-3 * PIX * (k % 64)
        return zerpina.fit_many(stack, moved, PIX, LAM, threads=t)

    cases["fit_many"] = fit_many

    def estimate_many(k, t):
        centers = np.tile(truth[:2], (6, 1)) + 1e-3 * PIX * (k % 64)
        return zerpina.estimate_many(stack[:6], centers, PIX, LAM, z_range=(15e3, 25e3),
                                     r_range=(8, 16), threads=t)

    cases["estimate_many"] = estimate_many

    # detect: three particles on a noisy frame of the size.
    parts = np.array([[-40.0, 30.0, 30e3, 15.0, 1.0, 0.0], [120.0, -90.0, 45e3, 20.0, 1.0, 0.0],
                      [-150.0, -160.0, 60e3, 25.0, 1.0, 0.0]])
    frame = _core.model_many(parts, 1.0, PIX, LAM, shape, 0.0, 1, 0).T
    frame = frame + np.random.default_rng(1).normal(0, 0.01, frame.shape)

    def detect(k, t):
        moved = frame * (1.0 + 1e-6 * (k % 64))
        return zerpina.detect(moved, PIX, LAM, z_range=(20e3, 80e3), r_range=(10, 40), threads=t)

    cases["detect"] = detect

    many = np.tile(parts[:, :4], (4, 1))  # twelve particles

    def model_many(k, t):
        moved = many.copy()
        moved[:, 0] += 1e-3 * PIX * (k % 64)
        return zerpina.model_many(moved, PIX, LAM, shape, threads=t)

    cases["model_many"] = model_many
    cases["model_many_opaque"] = lambda k, t: zerpina.model_many(
        many + np.array([1e-3 * PIX * (k % 64), 0, 0, 0]), PIX, LAM, shape, threads=t,
        model="opaque")
    unknown = set(which) - set(cases)
    if unknown:
        raise SystemExit(f"unknown cases {sorted(unknown)} (have {sorted(cases)})")
    return {name: cases[name] for name in which}


def time_calls(call, threads, calls, first):
    times = []
    for k in range(first, first + calls):
        t0 = time.perf_counter()
        call(k, threads)
        times.append(time.perf_counter() - t0)
    return times


def measure(call, calls, rounds):
    """Medians (default, one thread) of calls interleaved in rounds."""
    call(0, None)  # tables built, the runtime's threads started
    call(0, 1)
    default, one = [], []
    for r in range(rounds):
        default += time_calls(call, None, calls, 2 * r * calls)
        one += time_calls(call, 1, calls, (2 * r + 1) * calls)
    return statistics.median(default), statistics.median(one)


OCTAVE_SCRIPT = r"""
p = {0, 0, 50e-3, 25e-6, 5.5e-6, 532e-9, [%(size)d %(size)d], 0, 0};
g = zerpina(p{:}); g = zerpina(p{:}, 1);
calls = %(calls)d; rounds = %(rounds)d;
t = zeros(2, calls * rounds); c = 0;
for r = 1:rounds
  for th = 1:2
    for k = 1:calls
      s = mod((c + k) * 7919, 64) / 64;
      q = p; q{1} = (s - 0.5) * 0.8 * p{5}; q{2} = (0.5 - s) * 0.6 * p{5};
      q{3} = p{3} * (1 + (s - 0.5) * 2e-3); q{4} = p{4} * (1 + (0.5 - s) * 2e-3);
      if th == 1
        tic; g = zerpina(q{:}); t(1, (r - 1) * calls + k) = toc;
      else
        tic; g = zerpina(q{:}, 1); t(2, (r - 1) * calls + k) = toc;
      end
    end
    c = c + calls;
  end
end
printf('%%.6e %%.6e\n', median(t(1, :)), median(t(2, :)));
"""


def octave_times(octave_dir, size, calls, rounds):
    """Median seconds of the Octave module's call, its default threads and one thread."""
    script = OCTAVE_SCRIPT % {"size": size, "calls": calls, "rounds": rounds}
    out = subprocess.run(["octave-cli", "--norc", "--path", octave_dir, "--eval", script],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[-2]), float(out[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--busy", default="0,3", help="busy process counts, e.g. 0,3")
    ap.add_argument("--kinds", default="python,cpp", help="busy kinds: python, cpp, shell")
    ap.add_argument("--cases",
                    default="model,model_opaque,jacobian,fit,fit_many,estimate_many,detect,"
                            "model_many,model_many_opaque")
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--calls", type=int, default=100, help="calls per round and thread count")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--octave", metavar="DIR", help="the Octave module's folder, timed beside")
    args = ap.parse_args()
    counts = [int(c) for c in args.busy.split(",")]
    kinds = args.kinds.split(",")
    cases = make_cases(args.size, args.cases.split(","))
    allowed = sorted(os.sched_getaffinity(0))
    print(f"# allowed cores {allowed[0]}-{allowed[-1]} ({len(allowed)}), default threads "
          f"{zerpina.default_threads()}, size {args.size}, {args.calls} calls x {args.rounds} "
          "rounds per thread count, medians")
    print("busy_kind,busy,case,default_ms,threads1_ms,default/threads1")
    with tempfile.TemporaryDirectory() as tmp:
        spinner = build_spinner(tmp) if "cpp" in kinds else None
        for kind in kinds:
            for count in counts:
                if count == 0 and kind != kinds[0]:
                    continue  # idle once
                busy = Busy(kind, count, spinner)
                try:
                    label = kind if count else "idle"
                    for name, call in cases.items():
                        calls = args.calls if name in ("model", "model_opaque", "jacobian", "fit") \
                            else max(3, args.calls // 10)
                        d, o = measure(call, calls, args.rounds)
                        print(f"{label},{count},{name},{d * 1e3:.3f},{o * 1e3:.3f},{d / o:.2f}",
                              flush=True)
                    if args.octave:
                        d, o = octave_times(args.octave, args.size, args.calls, args.rounds)
                        print(f"{label},{count},octave_model,{d * 1e3:.3f},{o * 1e3:.3f},"
                              f"{d / o:.2f}", flush=True)
                finally:
                    busy.stop()


if __name__ == "__main__":
    main()
