#!/usr/bin/python3
"""The Python interface as python-can users meet it, beside python-can's own buses.

    bench/python_bus_bench.py [--build build/release] [--frames N] [--rounds N] [--json FILE]

Three buses run the same three workloads, one after the other:

- ternlink: the package's bus on channel 0 of a simulated device (ternlink-sim, TCP on
  loopback), the library under the bus;
- virtual: python-can's in-process virtual bus, two bus objects on one channel;
- udp_multicast: python-can's UDP multicast bus, two bus objects on one group.

Workloads: receive (messages/s that Bus.recv hands over while the other side sends
flat out), send (messages/s that Bus.send takes) and echo (round trip of one message
and its answer: p50 and p99 in microseconds). The multicast bus only runs inside a
network namespace of its own: the script re-runs itself through
tests/support/netns.sh, and everything, the simulator's loopback link included, runs
inside it. Every loop is bounded in count and time.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
GROUP = "239.74.163.2"  # inside the namespace only
DEADLINE_S = 60


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0.0


class Simulator:
    """ternlink-sim as the device the library connects to, with a port file."""

    def __init__(self, build, folder, extra):
        port_file = Path(folder) / f"sim{time.monotonic_ns()}.port"
        self.process = subprocess.Popen(
            [str(build / "tools" / "ternlink-sim"), "--tcp-listen", "127.0.0.1:0", "--port-file", str(port_file)]
            + extra,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("ternlink-sim did not start")
            time.sleep(0.01)
        self.port = int(port_file.read_text())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def ternlink_bus(sim, **options):
    from ternlink.can_bus import TernlinkBus

    return TernlinkBus(channel=0, model=48, index=0, host="127.0.0.1", port=sim.port, **options)


def python_can_pair(kind):
    import can

    if kind == "virtual":
        return can.Bus(interface="virtual", channel="bench"), can.Bus(interface="virtual", channel="bench")
    return (
        can.Bus(interface="udp_multicast", channel=GROUP, receive_own_messages=False),
        can.Bus(interface="udp_multicast", channel=GROUP, receive_own_messages=False),
    )


def count_received(bus, frames, idle_s=2.0):
    """Messages Bus.recv hands over until `frames` came or none came for idle_s; the
    count and the seconds from the first to the last."""
    got = 0
    first = last = None
    end = time.monotonic() + DEADLINE_S
    while got < frames and time.monotonic() < end:
        msg = bus.recv(idle_s)
        if msg is None:
            break
        last = time.monotonic()
        first = first or last
        got += 1
    return got, (last - first) if got > 1 else 0.0


def flat_out_sender(bus, frames, stop):
    import can

    msg = can.Message(arbitration_id=0x100, data=bytes(8), is_extended_id=False)
    for _ in range(frames):
        if stop.is_set():
            return
        try:
            bus.send(msg)
        except Exception:  # a full socket buffer on the multicast bus: keep going
            time.sleep(0.0001)


def send_rate(bus, frames):
    import can

    msg = can.Message(arbitration_id=0x100, data=bytes(8), is_extended_id=False)
    start = time.monotonic()
    sent = 0
    for _ in range(frames):
        try:
            bus.send(msg)
            sent += 1
        except Exception:
            pass
    return sent / (time.monotonic() - start)


def echo_rounds(bus, rounds):
    """Round trips in microseconds: the bus sends one message and waits for the
    answer (the device's echo, or a thread on the far bus that replies)."""
    import can

    times = []
    msg = can.Message(arbitration_id=0x7DF, data=bytes(8), is_extended_id=False)
    end = time.monotonic() + DEADLINE_S
    for _ in range(rounds):
        if time.monotonic() > end:
            break
        start = time.perf_counter()
        bus.send(msg)
        if bus.recv(1.0) is None:
            continue
        times.append((time.perf_counter() - start) * 1e6)
    return times


def replier(bus, stop):
    """Answers every message on bus with one of its own (the far end of a round trip)."""
    import can

    reply = can.Message(arbitration_id=0x7E8, data=bytes(8), is_extended_id=False)
    while not stop.is_set():
        if bus.recv(0.05) is not None:
            bus.send(reply)


def run_ternlink(build, folder, frames, rounds):
    result = {}
    packets = (frames + 59) // 60
    sim = Simulator(build, folder, ["--traffic", "can", "--count", str(packets), "--items", "60"])
    try:
        bus = ternlink_bus(sim)
        try:
            got, seconds = count_received(bus, packets * 60)
            result["receive"] = got / seconds if seconds else 0.0
            result["receive_lost"] = packets * 60 - got
        finally:
            bus.shutdown()
    finally:
        sim.stop()
    sim = Simulator(build, folder, [])
    try:
        bus = ternlink_bus(sim)
        try:
            result["send"] = send_rate(bus, frames)
        finally:
            bus.shutdown()
        bus = ternlink_bus(sim, receive_own_messages=True)
        try:
            while bus.recv(0.2) is not None:  # echoes of nothing left over
                pass
            times = echo_rounds(bus, rounds)
        finally:
            bus.shutdown()
    finally:
        sim.stop()
    result["echo_p50_us"] = percentile(times, 0.5)
    result["echo_p99_us"] = percentile(times, 0.99)
    return result


def run_python_can(kind, frames, rounds):
    result = {}
    a, b = python_can_pair(kind)
    try:
        stop = threading.Event()
        sender = threading.Thread(target=flat_out_sender, args=(a, frames, stop))
        sender.start()
        got, seconds = count_received(b, frames, idle_s=1.0)
        stop.set()
        sender.join()
        result["receive"] = got / seconds if seconds else 0.0
        result["receive_lost"] = frames - got
        while b.recv(0.1) is not None:
            pass
        result["send"] = send_rate(a, frames)
        while b.recv(0.5) is not None:
            pass
        stop = threading.Event()
        far = threading.Thread(target=replier, args=(b, stop))
        far.start()
        times = echo_rounds(a, rounds)
        stop.set()
        far.join()
    finally:
        a.shutdown()
        b.shutdown()
    result["echo_p50_us"] = percentile(times, 0.5)
    result["echo_p99_us"] = percentile(times, 0.99)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"))
    parser.add_argument("--frames", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--json")
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if not args.inside_namespace:
        netns = REPO / "tests" / "support" / "netns.sh"
        command = [str(netns), sys.executable, str(Path(__file__).resolve()), *sys.argv[1:], "--inside-namespace"]
        status = subprocess.call(command)
        if status == 77:
            print("python_bus_bench: no network namespace can be made here", file=sys.stderr)
        return status

    build = Path(args.build).resolve()
    os.environ.setdefault("TERNLINK_LIBRARY", str(build / "src" / "libTERNLINK.so"))
    sys.path.insert(0, str(REPO / "python"))
    figures = {}
    with tempfile.TemporaryDirectory(prefix="ternlink-pybench-") as folder:
        results = {
            "ternlink": run_ternlink(build, folder, args.frames, args.rounds),
            "virtual": run_python_can("virtual", args.frames, args.rounds),
            "udp_multicast": run_python_can("udp_multicast", min(args.frames, 50000), args.rounds),
        }
    print(f"{'bus':<14} {'receive msg/s':>14} {'lost':>8} {'send msg/s':>12} {'echo p50 us':>12} {'p99 us':>9}")
    for bus, r in results.items():
        print(
            f"{bus:<14} {r['receive']:>14.0f} {r['receive_lost']:>8} {r['send']:>12.0f} "
            f"{r['echo_p50_us']:>12.1f} {r['echo_p99_us']:>9.1f}"
        )
        for key, value in r.items():
            figures[f"python.{bus}.{key}"] = value
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"command": " ".join(sys.argv), "figures": figures}, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
