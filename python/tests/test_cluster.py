"""Fits on a Dask cluster (a LocalCluster, an external scheduler with two workers) are the local run's bit for bit, also after a worker dies."""

import os
import signal
import subprocess
import sys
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
            pd.testing.assert_frame_equal(want, zerpina.recordings.store.read_csv(out), check_exact=True)
            assert not os.path.exists(str(out) + ".parts")
    finally:
        servers.stop()


# The command line on clusters: servers on the loopback only, and every way a cluster run ends
# early in one line that says what is kept.

def _cli(*args):
    here = os.path.dirname(os.path.dirname(os.path.abspath(zerpina.__file__)))
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    return [sys.executable, "-m", "zerpina", "fit", *map(str, args)], env


@pytest.fixture(scope="module")
def cli_files(recording, tmp_path_factory):
    path, _, table = recording
    folder = tmp_path_factory.mktemp("cli")
    # Long enough (seconds) that the run is still going when the test stops it: each particle's
    # first fit starts from a search of some 8 ms.
    pd.concat([table.assign(particle=table.particle + 2 * k) for k in range(16)],
              ignore_index=True).to_csv(folder / "det.csv", index=False)
    args = [path, "--pix", PIX, "--wavelength", WAVELENGTH, "--detections", folder / "det.csv",
            "--z-range", "4000,16000", "--r-range", "10,40", "--chunk", "1", "-q"]
    cmd, env = _cli(*args, "--threads", "2", "-o", folder / "whole.csv")
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return folder, args, (folder / "whole.csv").read_bytes()


def _wait_for_chunk(proc, out, timeout=60):
    parts = str(out) + ".parts"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.isdir(parts) and any(n.startswith("chunk-") for n in os.listdir(parts)):
            return True
        time.sleep(0.01)
    return False


def _listening(pid):
    psutil = pytest.importorskip("psutil")
    found = set()
    try:
        procs = [psutil.Process(pid)]
        procs += procs[0].children(recursive=True)
    except psutil.NoSuchProcess:
        return found
    for proc in procs:
        try:
            for c in proc.connections(kind="inet"):
                if c.status == psutil.CONN_LISTEN:
                    found.add((proc.pid, c.laddr.ip, c.laddr.port))
        except psutil.NoSuchProcess:
            pass
    return found


def test_local_workers_listen_on_the_loopback_only_and_ctrl_c_is_one_line(cli_files):
    folder, args, whole = cli_files
    out = folder / "local.csv"
    cmd, env = _cli(*args, "--workers", "2", "-o", out)
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        seen = set()
        assert _wait_for_chunk(proc, out), proc.stderr.read() if proc.poll() is not None else ""
        seen |= _listening(proc.pid)
        workers = {pid for pid, _, _ in seen if pid != proc.pid}
        assert len(workers) >= 2, seen
        assert {ip for _, ip, _ in seen} == {"127.0.0.1"}, seen
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C: the whole foreground group
        _, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
    assert proc.returncode == 1, stderr
    assert "interrupted" in stderr and "--resume" in stderr, stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    resumed = subprocess.run(_cli(*args, "--workers", "1", "-o", out, "--resume")[0], env=env,
                             capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert out.read_bytes() == whole


def test_a_lost_scheduler_and_workers_without_zerpina_end_in_one_line(cli_files, tmp_path):
    folder, args, whole = cli_files
    if subprocess.run(["dask", "--version"], capture_output=True).returncode != 0:
        pytest.skip("no dask command")
    out = folder / "lost.csv"
    servers = Servers(tmp_path)
    try:
        address = servers.scheduler()
        servers.worker("w0")
        cmd, env = _cli(*args, "--scheduler", address, "-o", out)
        proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, text=True)
        try:
            assert _wait_for_chunk(proc, out)
            scheduler = servers.procs[0]
            os.kill(scheduler.pid, signal.SIGKILL)
            scheduler.wait(timeout=10)
            _, stderr = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
    finally:
        servers.stop()
    assert proc.returncode == 1, stderr
    assert "lost the Dask cluster" in stderr and "--resume" in stderr, stderr
    assert "Traceback" not in stderr and len(stderr.strip().splitlines()) == 1, stderr
    kept = len([n for n in os.listdir(str(out) + ".parts") if n.startswith("chunk-")])
    assert f"{kept} finished chunks are kept" in stderr
    resumed = subprocess.run(_cli(*args, "--threads", "2", "-o", out, "--resume")[0], env=env,
                             capture_output=True, text=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    assert out.read_bytes() == whole

    # Workers of a Python that cannot import zerpina.
    bare = {k: v for k, v in env.items() if k != "PYTHONPATH"}
    if subprocess.run(["python3", "-c", "import zerpina"], env=bare, cwd=str(tmp_path),
                      capture_output=True).returncode == 0:
        pytest.skip("zerpina is installed for every Python here")
    servers = Servers(tmp_path / "bare")
    os.makedirs(servers.folder)
    try:
        address = servers.scheduler()
        servers.worker("bare", importable=False)
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(1, timeout=30)
        done = subprocess.run(_cli(*args, "--scheduler", address, "-o", tmp_path / "b.csv")[0],
                              env=env, capture_output=True, text=True, timeout=120)
    finally:
        servers.stop()
    assert done.returncode == 1, done.stderr
    assert "cannot import zerpina" in done.stderr and "install zerpina" in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
