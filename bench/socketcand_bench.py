#!/usr/bin/env python3
"""Throughput of `ternlink socketcand` (a benchmark, not a test).

The device simulator streams classic frames on can0 over loopback; the gateway serves
them to one client, either a raw-mode socket reader or python-can's socketcand
interface. Printed per run: frames/s the client received, the frames the gateway
dropped for it, and the gateway's CPU time (user + system) as a share of one core;
and that share per 10,000 frames/s. The CPU is the whole process's: the gateway's
thread and the library's receive and processing threads.

  /usr/bin/python3 bench/socketcand_bench.py [--build build/dev] [--seconds 5]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def wait_for(predicate, what, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    sys.exit(f"no {what} within {limit} s")


def start(build, items, rate, seconds, workdir):
    port_file = os.path.join(workdir, "sim.port")
    sim = subprocess.Popen([os.path.join(build, "tools/ternlink-sim"), "--tcp-listen", "127.0.0.1:0",
                            "--port-file", port_file, "--traffic", "can", "--channels", "0", "--items", str(items),
                            "--rate", str(rate), "--duration", str(seconds + 6)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sim_port = wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), "simulator port")
    err_path = os.path.join(workdir, "gateway.err")
    err = open(err_path, "w")
    gateway = subprocess.Popen([os.path.join(build, "tools/cli/ternlink"), "socketcand", "--host", "127.0.0.1",
                                "--port", sim_port, "--listen", "127.0.0.1:0"], stderr=err)
    match = wait_for(lambda: re.search(r" on 127\.0\.0\.1:(\d+)", open(err_path).read()), "gateway port")
    return sim, gateway, int(match.group(1)), err_path


def stop(sim, gateway, err_path):
    gateway.send_signal(2)
    gateway.wait(timeout=30)
    sim.terminate()
    sim.wait(timeout=30)
    summary = open(err_path).read().strip().splitlines()[-1]
    return int(re.search(r"(\d+) frames dropped", summary).group(1))


def raw_reader(port, seconds):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    s.recv(64)  # < hi >
    s.sendall(b"< open can0 >")
    s.recv(64)
    s.sendall(b"< rawmode >")
    s.recv(64)
    frames = 0
    first = None
    end = None
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        now = time.monotonic()
        if first is None:
            first = now
            end = now + seconds
        frames += chunk.count(b"< frame ")
        if now >= end:
            break
    s.close()
    return frames, end - first if first else 0


def pycan_reader(port, seconds):
    import can
    with can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=port) as bus:
        msg = bus.recv(timeout=5)
        if msg is None:
            return 0, 0
        frames = 1
        first = time.monotonic()
        end = first + seconds
        while time.monotonic() < end:
            if bus.recv(timeout=1) is not None:
                frames += 1
        return frames, time.monotonic() - first


def run(build, reader, items, rate, seconds):
    with tempfile.TemporaryDirectory() as workdir:
        sim, gateway, port, err_path = start(build, items, rate, seconds, workdir)
        try:
            cpu0 = cpu_seconds(gateway.pid)
            t0 = time.monotonic()
            frames, span = reader(port, seconds)
            cpu = (cpu_seconds(gateway.pid) - cpu0) / (time.monotonic() - t0)
        finally:
            dropped = stop(sim, gateway, err_path)
    fps = frames / span if span else 0
    return fps, dropped, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    rows = [
        ("raw socket reader, as fast as the link takes", raw_reader, 50, 0),
        ("python-can socketcand, as fast as the link takes", pycan_reader, 50, 0),
        ("raw socket reader, paced at 10,000 frames/s", raw_reader, 50, 200),
        ("python-can socketcand, paced at 10,000 frames/s", pycan_reader, 50, 200),
        ("raw socket reader, idle (one frame a second)", raw_reader, 1, 1),
    ]
    print(f"{'run':52} {'frames/s':>10} {'dropped':>9} {'gateway CPU':>12} {'CPU per 10k/s':>14}")
    for name, reader, items, rate in rows:
        fps, dropped, cpu = run(args.build, reader, items, rate, args.seconds)
        per10k = f"{100 * cpu / (fps / 10000):.1f} %" if fps >= 1000 else "-"
        print(f"{name:52} {fps:10.0f} {dropped:9d} {100 * cpu:10.1f} % {per10k:>14}", flush=True)


if __name__ == "__main__":
    main()
