"""Fixtures: the built library and simulator, and simulated devices on loopback.

TERNLINK_BUILD names the build folder (default build/dev of the repository). When the
package is not installed, the source tree goes on the path together with a small
.dist-info that declares the python-can entry point, so that python-can finds the
interface the way it finds an installed one. This runs before python-can is imported.
"""

import atexit
import importlib.metadata
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TERNLINK_BUILD", REPO / "build" / "dev"))
LIBRARY = BUILD / "src" / "libTERNLINK.so"
SIMULATOR = BUILD / "tools" / "ternlink-sim"
HEADER = REPO / "include" / "ternlink.h"

os.environ.setdefault("TERNLINK_LIBRARY", str(LIBRARY))

_added_paths = []


def _declares_interface():
    points = importlib.metadata.entry_points()
    group = points.select(group="can.interface") if hasattr(points, "select") else points.get("can.interface", ())
    return any(e.name == "ternlink" for e in group)


if not _declares_interface():
    shim = Path(tempfile.mkdtemp(prefix="ternlink-entry-"))
    atexit.register(shutil.rmtree, shim, True)
    info = shim / "ternlink-0.0.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: ternlink\nVersion: 0.0.0\n")
    (info / "entry_points.txt").write_text("[can.interface]\nternlink = ternlink.can_bus:TernlinkBus\n")
    _added_paths += [str(REPO / "python"), str(shim)]
    sys.path[:0] = _added_paths


def python_env():
    """The environment for a child Python that must see the same package and entry point."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(_added_paths + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def recv_n(bus, n, timeout=5.0):
    """Up to n messages that arrive within timeout seconds."""
    received = []
    deadline = time.monotonic() + timeout
    while len(received) < n and time.monotonic() < deadline:
        msg = bus.recv(0.2)
        if msg is not None:
            received.append(msg)
    return received


class Simulator:
    """One ternlink-sim process; its packet log (--verbose) goes to a file."""

    def __init__(self, folder, args, binds=True):
        self.folder = folder
        self.args = list(args)
        self.binds = binds  # False when it only connects: no port to wait for
        self.process = None
        self.port = None
        self.runs = 0

    def start(self, port=None):
        self.runs += 1
        port_file = self.folder / f"sim{self.runs}.port"
        self.log_path = self.folder / f"sim{self.runs}.log"
        args = [a.replace("{port}", str(port if port is not None else 0)) for a in self.args]
        if self.binds:
            args += ["--port-file", str(port_file)]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [str(SIMULATOR), *args, "--verbose"], stdout=subprocess.DEVNULL, stderr=log
            )
        if not self.binds:
            return self
        if not wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 10):
            self.stop()
            raise RuntimeError(f"ternlink-sim did not start: {self.log()}")
        self.port = int(port_file.read_text())
        return self

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=10):
        return wait_until(lambda: text in self.log(), timeout)


class Link:
    """A simulated device over one transport and the bus options that reach it."""

    def __init__(self, kind, folder):
        self.kind = kind
        self.folder = folder
        self.sim = None
        self.buses = []
        self.library_port = free_port(socket.SOCK_STREAM) if kind == "server" else 0

    def start(self, *sim_args):
        if self.kind == "client":
            mode = ["--tcp-listen", "127.0.0.1:{port}"]
        elif self.kind == "server":
            mode = ["--tcp-connect", f"127.0.0.1:{self.library_port}", "--reconnect-ms", "50"]
        else:
            mode = ["--udp", "127.0.0.1:{port}"]
        self.sim = Simulator(self.folder, mode + list(sim_args), binds=self.kind != "server").start()
        return self

    def options(self, **extra):
        if self.kind == "client":
            options = dict(model=48, host="127.0.0.1", port=self.sim.port, mode="client")
        elif self.kind == "server":
            options = dict(model=48, mode="server", local_port=self.library_port, connect_timeout=10)
        else:
            options = dict(model=49, host="127.0.0.1", port=self.sim.port, mode="udp")
        options.update(extra)
        return options

    def bus(self, channel=0, **extra):
        import can

        options = self.options(**extra)
        bus = can.Bus(interface="ternlink", channel=channel, **options)
        self.buses.append(bus)
        return bus

    def close(self):
        for bus in self.buses:
            bus.shutdown()
        if self.sim is not None:
            self.sim.stop()


@pytest.fixture(params=["client", "server", "udp"])
def link(request, tmp_path):
    """A simulated device over each transport in turn (started by the test)."""
    link = Link(request.param, tmp_path)
    yield link
    link.close()


@pytest.fixture
def client_link(tmp_path):
    link = Link("client", tmp_path)
    yield link
    link.close()


@pytest.fixture(autouse=True)
def no_device_left_open():
    """Every test closes what it opened (devices, buses and their channels)."""
    from ternlink import device

    yield
    assert not device._registry, f"devices left open: {list(device._registry)}"
