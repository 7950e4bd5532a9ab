"""The median time of a few calls, shared by the recording benchmarks."""

import statistics
import time


def timed(repeats, call):
    """The median wall time of repeats calls, and the last call's result."""
    times, result = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result
