"""Frames per second through bus.recv(): the ternlink interface beside python-can's
virtual bus, measured in the same run, and their ratio.

    TERNLINK_BUILD=build/dev /usr/bin/python3 python/bench/bench_recv.py [--frames N] [--repetitions R]

ternlink: ternlink-sim streams N classic frames (60 per packet) over loopback TCP;
"queued" times recv() once they all wait in the library, "streaming" times recv()
while the simulator is still sending. virtual: N messages are put on a virtual bus,
then recv() takes them on a second bus of the same channel.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = Path(os.environ.get("TERNLINK_BUILD", REPO / "build" / "dev"))
sys.path.insert(0, str(HERE.parent))
os.environ.setdefault("TERNLINK_LIBRARY", str(BUILD / "src" / "libTERNLINK.so"))

import can  # noqa: E402
from can.interfaces.virtual import VirtualBus  # noqa: E402

from ternlink.can_bus import TernlinkBus  # noqa: E402

ITEMS = 60


def drain(bus, frames):
    start = time.perf_counter()
    got = 0
    while got < frames:
        if bus.recv(2.0) is None:
            raise RuntimeError(f"only {got} of {frames} frames arrived")
        got += 1
    return frames / (time.perf_counter() - start)


def ternlink_rate(frames, queued):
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
            return drain(bus, packets * ITEMS)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=120000)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    frames = args.frames // ITEMS * ITEMS
    runs = {"virtual": [], "queued": [], "streaming": []}
    for _ in range(args.repetitions):
        runs["virtual"].append(virtual_rate(frames))
        runs["queued"].append(ternlink_rate(frames, queued=True))
        runs["streaming"].append(ternlink_rate(frames, queued=False))
    median = {k: statistics.median(v) for k, v in runs.items()}
    print(f"virtual bus:          {median['virtual']:10.0f} frames/s")
    for kind in ("queued", "streaming"):
        ratio = median[kind] / median["virtual"]
        print(f"ternlink ({kind + '):':11}{median[kind]:10.0f} frames/s, ratio {ratio:.2f} of the virtual bus")
    print(f"(median of {args.repetitions}, {frames} frames each)")


if __name__ == "__main__":
    main()
