"""Frames per second through bus.recv(): the ternlink interface beside python-can's
virtual bus, measured in the same run, and their ratio.

    TERNLINK_BUILD=build/dev /usr/bin/python3 python/bench/bench_recv.py [--frames N] [--repetitions R]
        [--against REV]

ternlink: ternlink-sim streams N classic frames (60 per packet) over loopback TCP;
"queued" times recv() once they all wait in the library (in wall time, and in the
receiving thread's processor time), "streaming" times recv() while the simulator is
still sending. virtual: N messages are put on a virtual bus,
then recv() takes them on a second bus of the same channel.

--against REV measures the package as it was at git revision REV in the same run (each
package in a child process of its own, taking turns) and prints both.
"""

import argparse
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = Path(os.environ.get("TERNLINK_BUILD", REPO / "build" / "dev")).resolve()
if "--package" in sys.argv:
    sys.path.insert(0, sys.argv[sys.argv.index("--package") + 1])
else:
    sys.path.insert(0, str(HERE.parent))
os.environ.setdefault("TERNLINK_LIBRARY", str(BUILD / "src" / "libTERNLINK.so"))

import can  # noqa: E402
from can.interfaces.virtual import VirtualBus  # noqa: E402

from ternlink.can_bus import TernlinkBus  # noqa: E402

ITEMS = 60


def drain(bus, frames, cpu=None):
    """Frames per second of wall time; with a list for cpu, also appends the frames per
    second of the receiving thread's own processor time (steadier on a loaded machine)."""
    start, start_cpu = time.perf_counter(), time.thread_time()
    got = 0
    while got < frames:
        if bus.recv(2.0) is None:
            raise RuntimeError(f"only {got} of {frames} frames arrived")
        got += 1
    if cpu is not None:
        cpu.append(frames / (time.thread_time() - start_cpu))
    return frames / (time.perf_counter() - start)


def ternlink_rate(frames, queued, cpu=None):
    folder = Path(tempfile.mkdtemp(prefix="ternlink-bench-"))
    port_file, log_path = folder / "port", folder / "log"
    packets = frames // ITEMS
    with open(log_path, "wb") as log:
        sim = subprocess.Popen(
            [
                str(BUILD / "tools" / "ternlink-sim"),
                "--tcp-listen",
                "127.0.0.1:0",
                "--port-file",
                str(port_file),
                "--traffic",
                "can",
                "--items",
                str(ITEMS),
                "--count",
                str(packets),
            ],
            stdout=subprocess.DEVNULL,
            stderr=log,
        )
    try:
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()):
            if time.monotonic() > deadline:
                raise RuntimeError("ternlink-sim did not start")
            time.sleep(0.01)
        bus = TernlinkBus(0, model=48, host="127.0.0.1", port=int(port_file.read_text()))
        try:
            if queued:
                deadline = time.monotonic() + 60
                while "traffic done" not in log_path.read_text():
                    if time.monotonic() > deadline:
                        raise RuntimeError("the simulator did not finish")
                    time.sleep(0.01)
                time.sleep(0.2)
            return drain(bus, packets * ITEMS, cpu)
        finally:
            bus.shutdown()
    finally:
        sim.terminate()
        sim.wait()
        for f in folder.iterdir():
            f.unlink()
        folder.rmdir()


def virtual_rate(frames):
    sender, receiver = VirtualBus("bench"), VirtualBus("bench")
    try:
        msg = can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes(8))
        for _ in range(frames):
            sender.send(msg)
        return drain(receiver, frames)
    finally:
        sender.shutdown()
        receiver.shutdown()


def measure(frames, repetitions):
    runs = {"virtual": [], "queued": [], "streaming": [], "queued cpu": []}
    for _ in range(repetitions):
        runs["virtual"].append(virtual_rate(frames))
        runs["queued"].append(ternlink_rate(frames, queued=True, cpu=runs["queued cpu"]))
        runs["streaming"].append(ternlink_rate(frames, queued=False))
    return runs


def package_at(revision, folder):
    """The python/ternlink tree of a git revision, unpacked below folder."""
    archive = subprocess.run(
        ["git", "-C", str(REPO), "archive", revision, "python/ternlink"], check=True, capture_output=True
    ).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(folder)
    return folder / "python"


def compare(revision, frames, repetitions):
    """Both packages, a repetition each in turn, each in a child process of its own; the
    virtual bus is measured in each child too, so each ratio compares like with like."""
    folder = Path(tempfile.mkdtemp(prefix="ternlink-bench-old-"))
    try:
        packages = {revision: package_at(revision, folder), "this tree": HERE.parent}
        runs = {label: {"virtual": [], "queued": [], "streaming": [], "queued cpu": []} for label in packages}
        for n in range(repetitions):
            order = list(packages.items())
            for label, package in order if n % 2 == 0 else reversed(order):  # neither always first
                command = [sys.executable, __file__, "--package", str(package), "--frames", str(frames)]
                out = subprocess.run(command + ["--repetitions", "1", "--json"], check=True, capture_output=True)
                for kind, values in json.loads(out.stdout).items():
                    runs[label][kind] += values
        return runs
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def report(label, runs):
    median = {k: statistics.median(v) for k, v in runs.items()}
    print(f"{label}:")
    print(f"  virtual bus:          {median['virtual']:10.0f} frames/s")
    for kind in ("queued", "streaming"):
        ratio = median[kind] / median["virtual"]
        print(f"  ternlink ({kind + '):':11}{median[kind]:10.0f} frames/s, ratio {ratio:.2f} of the virtual bus")
    print(f"  ternlink (queued), per second of the receiving thread's processor time: {median['queued cpu']:.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=120000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--against", metavar="REV", help="also measure the package of this git revision")
    parser.add_argument("--package", help=argparse.SUPPRESS)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    frames = args.frames // ITEMS * ITEMS
    if args.against:
        for label, runs in compare(args.against, frames, args.repetitions).items():
            report(label, runs)
    else:
        runs = measure(frames, args.repetitions)
        if args.json:
            print(json.dumps(runs))
            return
        report("this tree", runs)
    print(f"(median of {args.repetitions}, {frames} frames each)")


if __name__ == "__main__":
    main()
