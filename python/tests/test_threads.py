"""Python threads compute at once, each with its own tables; a forked process computes too."""

import multiprocessing
import threading

import numpy as np
import pytest

import zerpina
from zerpina import _core
from conftest import PIX, WAVELENGTH, bits


def run_in_threads(calls):
    """Runs each call on a thread of its own; returns their results and whether they met."""
    results = [None] * len(calls)
    met = [False] * len(calls)
    errors = []

    def work(k):
        try:
            results[k] = calls[k]()
            met[k] = _core._rendezvous_met()
        except Exception as err:  # surfaced below
            errors.append(err)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors
    return results, met


@pytest.fixture
def rendezvous():
    """Every computation waits (at most 10 s, without the GIL) until `n` are inside the core."""
    yield _core._set_rendezvous
    _core._set_rendezvous(0)


def region(k):
    g = zerpina.model(2.0 * k, -3.0, 20e3, 10.0, PIX, WAVELENGTH, (32, 40))
    return 50 + 20 * g


CALLS = {
    "model": lambda k: zerpina.model(k, -2.0, 20e3 + k, 10.0, PIX, WAVELENGTH, (256, 200), threads=1),
    "jacobian": lambda k: zerpina.jacobian(k, 1.0, 20e3, 10.0 + k, PIX, WAVELENGTH, (64, 64), N=1),
    "fit": lambda k: zerpina.fit(region(k), [2.0 * k, -3.0, 21e3, 11.0, 20.0, 50.0], PIX,
                                 WAVELENGTH, threads=1).params,
}


@pytest.mark.parametrize("name", CALLS)
def test_two_python_threads_are_inside_the_core_at_once(name, rendezvous):
    call = CALLS[name]
    serial = [call(k) for k in range(2)]
    rendezvous(2)
    results, met = run_in_threads([lambda k=k: call(k) for k in range(2)])
    assert met == [True, True], "a call held the GIL while computing"
    for got, want in zip(results, serial):
        for a, b in zip(np.atleast_1d(got) if name != "jacobian" else got,
                        np.atleast_1d(want) if name != "jacobian" else want):
            np.testing.assert_array_equal(bits(a), bits(b))


def test_many_threads_with_their_own_tables_give_the_serial_bits():
    # Different sizes and modes on each thread: a shared table would be refitted under another.
    jobs = [(k, (40 + 17 * k, 90 - 9 * k), k % 3) for k in range(6)]

    def call(k, shape, N):
        return [zerpina.jacobian(k + i, -k, 15e3 + 1e3 * i, 8.0 + k, PIX, WAVELENGTH, shape, N=N,
                                 threads=2) for i in range(5)]

    serial = [call(*job) for job in jobs]
    results, _ = run_in_threads([lambda job=job: call(*job) for job in jobs])
    for got, want in zip(results, serial):
        for (g1, j1), (g2, j2) in zip(got, want):
            np.testing.assert_array_equal(bits(g1), bits(g2))
            np.testing.assert_array_equal(bits(j1), bits(j2))


def child_work(k):
    image = zerpina.model(k, 0.0, 20e3, 10.0, PIX, WAVELENGTH, (128, 128))  # threads=None
    result = zerpina.fit(region(k), [2.0 * k, -3.0, 21e3, 11.0, 20.0, 50.0], PIX, WAVELENGTH)
    table = zerpina.fit_many(region(k)[None], [[2.0 * k, -3.0, 21e3, 11.0, 20.0, 50.0]], PIX,
                             WAVELENGTH, threads=4)
    return image, result.params, table.loc[0, "x"]


def test_a_process_forked_after_threaded_calls_computes():
    zerpina.model(0.0, 0.0, 20e3, 10.0, PIX, WAVELENGTH, (512, 512), threads=4)
    want = [child_work(k) for k in range(3)]
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        got = pool.map_async(child_work, range(3)).get(timeout=120)
    except multiprocessing.TimeoutError:
        pytest.fail("a forked worker hung in the OpenMP runtime")
    finally:
        pool.terminate()
        pool.join()
    for (g1, p1, x1), (g2, p2, x2) in zip(got, want):
        np.testing.assert_array_equal(bits(g1), bits(g2))
        np.testing.assert_array_equal(bits(p1), bits(p2))
        assert x1 == x2
