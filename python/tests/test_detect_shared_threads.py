"""Detections that share their threads: a detection borrows idle threads for its parallel steps
and gives them all back, the bits those of one thread; detect_frames on threads deals frames so,
with a failing frame stopping the run cleanly and the GIL released in every worker."""

import threading
import time

import numpy as np
import pandas as pd
import pytest

import zerpina
from zerpina import _core

PIX, LAMBDA = 5.5, 0.532
TRUTH = np.array([[-300.0, 200.0, 20000.0, 25.0],
                  [250.0, -150.0, 45000.0, 30.0],
                  [150.0, 400.0, 70000.0, 20.0]])
RANGES = dict(z_range=(10000.0, 100000.0), r_range=(10.0, 40.0))


def stack(count=5, shape=(256, 256), sigma=0.003, seed=4):
    """Frames of the same particles, each moved a little and with noise of its own."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        moved = TRUTH + np.column_stack([rng.normal(0.0, 2 * PIX, (len(TRUTH), 2)),
                                         np.zeros((len(TRUTH), 2))])
        image = zerpina.model_many(moved, PIX, LAMBDA, shape, offset=1.0)
        out.append(image + rng.normal(0.0, sigma, shape))
    return np.array(out)


def test_a_shared_detection_borrows_idle_threads_and_gives_them_back():
    image = stack(1)[0]
    want = zerpina.detect(image, PIX, LAMBDA, **RANGES, threads=1)
    share = _core.SharedThreads(4, idle=3)
    got, seen = [], []
    worker = threading.Thread(target=lambda: got.append(
        zerpina.detect(image, PIX, LAMBDA, **RANGES, threads=share)))
    worker.start()
    while worker.is_alive():
        seen.append(share.idle)
    worker.join()
    pd.testing.assert_frame_equal(got[0], want, check_exact=True)
    assert min(seen) >= 0 and max(seen) <= 3, "more threads in use than the share holds"
    assert min(seen) < 3, "no step borrowed an idle thread"
    assert share.idle == 3, "borrowed threads not all given back"
    # A detection that fails gives nothing away either.
    with pytest.raises(ValueError, match="margin"):
        zerpina.detect(np.ones((32, 32)), PIX, LAMBDA, **RANGES, margin=-1, threads=share)
    assert share.idle == 3
    # No idle thread: the detection stays on its own, the same bits.
    alone = _core.SharedThreads(4)
    pd.testing.assert_frame_equal(zerpina.detect(image, PIX, LAMBDA, **RANGES, threads=alone),
                                  want, check_exact=True)
    assert alone.idle == 0


@pytest.mark.parametrize("threads, idle, error", [
    (0, 0, "threads"), (2, 2, "idle"), (2, -1, "idle"), (1.5, 0, "integer")])
def test_a_share_of_no_threads_or_of_more_idle_than_threads_is_refused(threads, idle, error):
    with pytest.raises((ValueError, TypeError), match=error):
        _core.SharedThreads(threads, idle)


def test_detect_frames_on_threads_gives_the_bits_of_one_thread(monkeypatch):
    frames = stack(5)
    one = zerpina.detect_frames(frames, PIX, LAMBDA, chunk=2, threads=1, **RANGES)
    # Five frames on four workers: the last runs while three lend it their threads.
    many = zerpina.detect_frames(frames, PIX, LAMBDA, chunk=2, threads=4, **RANGES)
    pd.testing.assert_frame_equal(one, many, check_exact=True)
    assert sorted(one["frame"].unique()) == list(range(5))

    # One frame on four threads: one worker, three threads to borrow from the start.
    shares = []

    class Watched(_core.SharedThreads):
        def __init__(self, *args):
            super().__init__(*args)
            shares.append(self)

    monkeypatch.setattr(_core, "SharedThreads", Watched)
    got, seen = [], []
    run = threading.Thread(target=lambda: got.append(
        zerpina.detect_frames(frames[:1], PIX, LAMBDA, threads=4, **RANGES)))
    run.start()
    while run.is_alive():
        if shares:
            seen.append(shares[0].idle)
    run.join()
    pd.testing.assert_frame_equal(got[0], one[one["frame"] == 0], check_exact=True)
    assert len(shares) == 1 and shares[0].threads == 4
    assert min(seen) >= 0 and max(seen) <= 4, "more threads in use than asked for"
    assert min(seen) < 3, "the frame's steps borrowed no idle thread"
    assert shares[0].idle == 4, "the run ended with threads still lent or borrowed"


def test_shared_detections_release_the_gil(monkeypatch):
    real = zerpina.detect
    met = []

    def detect(*args, **kwargs):
        out = real(*args, **kwargs)
        met.append(_core._rendezvous_met())
        return out

    frames = stack(2)
    monkeypatch.setattr(zerpina, "detect", detect)
    _core._set_rendezvous(2)
    try:
        zerpina.detect_frames(frames, PIX, LAMBDA, threads=2, **RANGES)
    finally:
        _core._set_rendezvous(0)
    assert met == [True, True], "a worker held the GIL while detecting"


def test_a_failing_frame_stops_the_run_and_leaves_no_worker(monkeypatch):
    real = zerpina.detect
    calls = []

    def detect(frame, *args, **kwargs):
        calls.append(time.perf_counter())
        if len(calls) == 3:
            raise MemoryError("zerpina.detect: the frame's work storage could not be allocated")
        return real(frame, *args, **kwargs)

    frames = stack(12)
    monkeypatch.setattr(zerpina, "detect", detect)
    with pytest.raises(MemoryError, match="work storage"):
        zerpina.detect_frames(frames, PIX, LAMBDA, threads=3, **RANGES)
    assert not [t for t in threading.enumerate() if t.name.startswith("zerpina-detect")]
    # No frame dealt once the failure is seen: each other worker ends the frame it holds and at
    # most one it took before the failure was marked.
    assert len(calls) <= 7
