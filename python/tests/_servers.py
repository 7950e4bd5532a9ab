"""Dask schedulers and workers started by a test on 127.0.0.1 and stopped by their own process ids."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time


def dask_command(*args):
    exe = shutil.which("dask")
    if exe is None:
        raise RuntimeError("no dask command (Debian: python3-distributed)")
    return [exe, *args]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Servers:
    """A scheduler and its workers; ``stop()`` ends each by its pid (SIGTERM, then SIGKILL)."""

    def __init__(self, folder):
        self.folder = str(folder)
        self.procs = []
        self.address = None

    def _start(self, args, name, importable=True):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        # The workers import zerpina from where this process does (unless told not to).
        import zerpina

        env = os.environ.copy()
        here = os.path.dirname(os.path.dirname(os.path.abspath(zerpina.__file__)))
        paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join([here] + paths if importable else
                                            [p for p in paths if os.path.abspath(p) != here])
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env,
                                cwd=self.folder, start_new_session=True)
        log.close()
        self.procs.append(proc)
        return proc

    def scheduler(self, timeout=30):
        port = free_port()
        info = os.path.join(self.folder, "scheduler.json")
        self._start(dask_command("scheduler", "--host", "127.0.0.1", "--port", str(port),
                                 "--no-dashboard", "--scheduler-file", info), "scheduler")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(info):
                try:
                    with open(info) as f:
                        self.address = json.load(f)["address"]
                    return self.address
                except (ValueError, KeyError):
                    pass
            if self.procs[0].poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("the dask scheduler did not start: " + self.log("scheduler"))

    def worker(self, name, importable=True):
        return self._start(dask_command("worker", self.address, "--nthreads", "1", "--no-nanny",
                                        "--no-dashboard", "--host", "127.0.0.1", "--name", name,
                                        "--local-directory", self.folder, "--death-timeout", "30"),
                           name, importable)

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name + ".log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)


def wait_for_workers(client, count, timeout=30):
    client.wait_for_workers(count, timeout=timeout)


__all__ = ["Servers", "free_port", "dask_command", "wait_for_workers", "sys"]
