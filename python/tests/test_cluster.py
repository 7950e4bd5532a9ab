"""Fits on a Dask cluster (a LocalCluster, an external scheduler with two workers) are the local run's bit for bit, also after a worker dies."""

import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

import zerpina

tifffile = pytest.importorskip("tifffile", reason="Debian: apt-get install python3-tifffile")

from _recordings import PIX, RADIUS, WAVELENGTH, diffusing
from _servers import Servers

distributed = pytest.importorskip("distributed", reason="Debian: apt-get install python3-distributed")


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A TIFF recording with two particles and a detections table (z, r searched in half of it)."""
    folder = tmp_path_factory.mktemp("rec")
    a, truth_a = diffusing(frames=40, seed=3, start=(60.0, -70.0, 8000.0))
    b, truth_b = diffusing(frames=40, seed=4, start=(-90.0, 80.0, 9000.0))
    stack = np.round(a + b - 1000.0).astype(np.uint16)
    path = folder / "rec.tif"
    tifffile.imwrite(path, stack)
    table = pd.DataFrame({
        "frame": np.tile(np.arange(40), 2), "particle": np.repeat([0, 1], 40),
        "x": np.concatenate([truth_a[:, 0], truth_b[:, 0]]) + 1.0,
        "y": np.concatenate([truth_a[:, 1], truth_b[:, 1]]) - 1.0,
        "z": np.concatenate([np.full(40, 8000.0), np.full(40, np.nan)]),
        "r": RADIUS})
    starts = [[truth_a[0, 0], truth_a[0, 1], 8000.0, RADIUS], [truth_b[0, 0], truth_b[0, 1], 9000.0, RADIUS]]
    return path, starts, table


def runs(path, starts, table, **where):
    det = zerpina.fit_detections(path, table, PIX, WAVELENGTH, z_range=(4000, 16000),
                                 r_range=(10, 40), chunk=8, background="median", **where)
    tracked = zerpina.track(path, starts, PIX, WAVELENGTH, region=48, **where)
    return det, tracked


@pytest.fixture(scope="module")
def local(recording):
    return runs(*recording, threads=3)


def assert_same(a, b):
    for x, y in zip(a, b):
        pd.testing.assert_frame_equal(x, y, check_exact=True)


def test_local_cluster_gives_the_local_bits(recording, local, tmp_path):
    assert local[0]["success"].mean() > 0.9 and local[1]["success"].all()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        assert_same(local, runs(*recording, client=client))
    assert_same(local, runs(*recording, threads=1))


def test_external_scheduler_and_a_killed_worker(recording, local, tmp_path):
    path, starts, table = recording
    servers = Servers(tmp_path)
    try:
        address = servers.scheduler()
        victim = servers.worker("w0")
        servers.worker("w1")
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=30)
            assert_same(local, runs(*recording, client=client))
            # A longer run; the first worker is killed once a chunk is in the output.
            big = pd.concat([table.assign(particle=table.particle + 2 * k) for k in range(6)],
                            ignore_index=True)
            want = zerpina.fit_detections(path, big, PIX, WAVELENGTH, z_range=(4000, 16000),
                                          r_range=(10, 40), chunk=2, threads=3)
            out = tmp_path / "out.csv"
            killed = []

            def kill_after_first_chunk():
                deadline = time.monotonic() + 30
                parts = str(out) + ".parts"
                while time.monotonic() < deadline:
                    if os.path.isdir(parts) and any(n.startswith("chunk-") for n in os.listdir(parts)):
                        os.kill(victim.pid, signal.SIGKILL)
                        killed.append(time.monotonic())
                        return
                    time.sleep(0.01)

            killer = threading.Thread(target=kill_after_first_chunk)
            killer.start()
            got = zerpina.fit_detections(path, big, PIX, WAVELENGTH, z_range=(4000, 16000),
                                         r_range=(10, 40), chunk=2, client=client, output=out)
            killer.join()
            assert killed and victim.wait(timeout=10) == -signal.SIGKILL
            pd.testing.assert_frame_equal(want, got, check_exact=True)
            pd.testing.assert_frame_equal(want, zerpina.store.read_csv(out), check_exact=True)
            assert not os.path.exists(str(out) + ".parts")
    finally:
        servers.stop()
