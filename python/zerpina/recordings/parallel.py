"""Runs a list of pure tasks on local threads or on a Dask cluster and hands each result over as it completes."""

import os
import sys
import threading
import time


def local_threads(threads):
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                   else (os.cpu_count() or 1))
    threads = int(threads)
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return threads


class LineProgress:
    """Progress as a plain line every ``every`` seconds (done, rate, time left), for logs where
    a bar cannot be drawn: pass it as ``progress``."""

    EVERY = 5.0  # seconds between lines

    def __init__(self, prog="zerpina", every=None, file=None):
        self.prog, self.file = prog, file
        self.every = float(self.EVERY if every is None else every)

    def start(self, total, unit, frames=None):
        return _Lines(self, total, unit, frames)


class _Lines:
    """A line every few seconds from a timer of its own (the work between two updates may be
    long), or with ``every`` 0 a line at each update."""

    def __init__(self, how, total, unit, frames):
        self.how, self.total, self.done = how, max(0, int(total)), 0
        # Chunks of frames count as the frames they hold; particles as particles.
        self.frames = frames if unit == "chunk" and frames else None
        self.unit = "frames" if self.frames else unit + "s"
        self.begun = time.monotonic()
        self.stop = threading.Event()
        self.timer = None
        if how.every > 0 and self.total:
            self.timer = threading.Thread(target=self._tick, daemon=True,
                                          name="zerpina-progress")
            self.timer.start()

    def _tick(self):
        while not self.stop.wait(self.how.every):
            if self.done < self.total:
                self._line(time.monotonic())

    def update(self, n=1):
        self.done += n
        if self.timer is None and self.done < self.total:
            self._line(time.monotonic())

    def _line(self, now):
        scale = self.frames / self.total if self.frames else 1.0
        done, total = self.done * scale, self.total * scale
        seconds = now - self.begun
        rate = done / seconds if seconds > 0 else 0.0
        left = (total - done) / rate if rate > 0 else float("nan")
        shown = f"{int(round(done))} of {int(round(total))} {self.unit}"
        print(f"{self.how.prog}: {shown}, {rate:.3g} {self.unit}/s, about {_duration(left)} left",
              file=self.how.file or sys.stderr, flush=True)

    def close(self):
        self.stop.set()
        if self.timer is not None:
            self.timer.join()


def _duration(seconds):
    if seconds != seconds:
        return "? s"
    if seconds < 90:
        return f"{seconds:.0f} s"
    if seconds < 5400:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def progress_bar(total, progress, unit, frames=None):
    if not progress:
        return None
    if isinstance(progress, LineProgress):
        return progress.start(total, unit, frames)
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit=unit, file=sys.stderr, dynamic_ncols=True, leave=False)


def run(func, tasks, done, *, threads=None, client=None, shared=None, progress=False,
        unit="chunk", name="zerpina", token="", frames=None):
    """Call ``func(*shared, *args)`` for each ``(chunk, args)`` of tasks; ``done(chunk, result)``.

    ``done`` is called on the calling thread in the order tasks complete. Locally the tasks run
    on ``threads`` threads (each task computes on one OpenMP thread; the fits release the GIL).
    With a distributed ``client`` each task is one Dask task whose key depends on its arguments
    only (``token`` names the run), so that a task lost with its worker is run again and gives
    the same result; ``shared``
    values (a background image, in-memory frames) are scattered once to the cluster.
    """
    tasks = list(tasks)
    shared = tuple(shared or ())
    bar = progress_bar(len(tasks), progress, unit, frames)
    try:
        if client is None:
            _run_local(func, tasks, done, local_threads(threads), shared, bar)
        else:
            _run_dask(func, tasks, done, client, shared, bar, name, token)
    finally:
        if bar is not None:
            bar.close()


def _run_local(func, tasks, done, threads, shared, bar):
    from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

    if not tasks:
        return
    pool = ThreadPoolExecutor(max_workers=min(threads, len(tasks)))
    pending = {}
    try:
        it = iter(tasks)
        # Only a few tasks queued ahead of the threads, so that an interrupt leaves little running.
        for chunk, args in it:
            pending[pool.submit(func, *shared, *args)] = chunk
            if len(pending) >= 2 * threads:
                break
        while pending:
            finished, _ = wait(pending, return_when=FIRST_COMPLETED)
            for fut in finished:
                chunk = pending.pop(fut)
                done(chunk, fut.result())
                if bar is not None:
                    bar.update(1)
                nxt = next(it, None)
                if nxt is not None:
                    pending[pool.submit(func, *shared, *nxt[1])] = nxt[0]
    finally:
        for fut in pending:
            fut.cancel()
        pool.shutdown(wait=True, cancel_futures=True)


def _run_dask(func, tasks, done, client, shared, bar, name, token):
    from distributed import as_completed

    if not tasks:
        return
    # Large shared values (in-memory frames, a background image) go to every worker once; small
    # ones (a file's frame source) travel inside the tasks, which saves a round trip per worker.
    scattered = [client.scatter(value, broadcast=True, hash=True)
                 if _nbytes(value) > 64 * 1024 else value for value in shared]
    # One message for all tasks; results gathered in the background as each completes.
    columns = list(zip(*(args for _, args in tasks)))
    keys = [f"{name}-{token}-{chunk}" for chunk, _ in tasks]
    futures = client.map(_call, [func] * len(tasks), [tuple(scattered)] * len(tasks), *columns,
                         key=keys, pure=True, batch_size=None)
    chunk_of = {f.key: chunk for f, (chunk, _) in zip(futures, tasks)}
    try:
        for fut, result in as_completed(futures, with_results=True):
            done(chunk_of[fut.key], result)
            if bar is not None:
                bar.update(1)
    finally:
        client.cancel(list(futures))


def _call(func, shared, *args):
    return func(*shared, *args)


def _nbytes(value):
    import pickle

    if value is None:
        return 0
    nbytes = getattr(value, "nbytes", None)
    if nbytes is not None:
        return int(nbytes)
    return len(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
