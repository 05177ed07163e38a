"""LIN channels against ternlink-sim: traffic, publish table and header requests, errors."""

import subprocess
import sys

import pytest
from conftest import python_env

import ternlink
from ternlink.lin import LinChannel


def lin(link, channel=0, **options):
    settings = link.options(model=64 if link.kind != "udp" else 65)
    settings.update(options)
    return LinChannel(channel, **settings)


def test_lin_frames_and_error_reports_reach_their_channel(client_link):
    client_link.start("--traffic", "lin,lin-error,can", "--channels", "0,1", "--count", "12")
    with lin(client_link, 0) as first, lin(client_link, 1) as second:
        got = [first.recv(2.0) for _ in range(4)]
        kinds = [(f.channel, f.pid, f.is_error) for f in got]
        assert kinds == [(0, 0, False), (0, 0, True), (0, 1, False), (0, 1, True)]
        assert [int.from_bytes(f.data[:4], "big") for f in got] == [0, 0, 1, 1]
        assert [f.error_bits for f in got if f.is_error] == [1 << 0, 1 << 1]
        assert all(len(f.data) == 8 and f.data[4] == 0 and f.timestamp > 0 for f in got)
        assert {second.recv(2.0).channel for _ in range(4)} == {1}
        assert first.recv(0.2) is None  # the CAN frames went elsewhere


def test_a_master_asks_for_what_the_publish_table_answers(link):
    sim = link.start().sim
    with lin(link, 0, baudrate=19200) as master:
        assert sim.wait_log('"Baudrate":\t19200', 5)
        assert master.publish([(0x10, b"\x01\x02"), (0x11, bytes(range(8)), 1)]) == 2
        assert master.subscribe([(0x20, 4), (0x21, ternlink.lin.LENGTH_ANY)]) == 2
        assert master.send([0x10, 0x11, 0x12]) == 3  # 0x12 has no entry: no answer
        got = [master.recv(2.0) for _ in range(2)]
        assert [(f.pid, f.data) for f in got] == [(0x10, b"\x01\x02"), (0x11, bytes(range(8)))]
        assert master.recv(0.2) is None
        master.reset()
        with pytest.raises(ternlink.DeviceError, match="not started"):
            master.send(0x10)
        master.start()  # reconnects (the only channel stopped the device): a fresh device
        master.publish([(0x10, b"\x03")])
        assert master.send(0x10) == 1 and master.recv(2.0).data == b"\x03"


@pytest.mark.parametrize(
    "channel, options, complaint",
    [
        (4, {}, "LIN channel 4 does not exist: .* has LIN channels 0..3"),
        (0, {"model": 48}, "has no LIN channels"),
        (0, {"library": "/nonexistent/libTERNLINK.so"}, "does not exist"),
    ],
)
def test_lin_channels_that_cannot_open(client_link, channel, options, complaint):
    client_link.start()
    with pytest.raises(ternlink.TernlinkError, match=complaint):
        lin(client_link, channel, **options)


def test_a_slave_sends_no_headers_and_a_closed_channel_nothing(client_link):
    client_link.start()
    slave = lin(client_link, 2, master=False)
    with pytest.raises(ternlink.DeviceError, match="a slave sends no headers"):
        slave.send(0x10)
    with pytest.raises(ternlink.ConfigError, match="PID 64"):
        slave.publish([(64, b"\x01")])
    slave.close()
    slave.close()
    with pytest.raises(ternlink.DeviceError, match="closed"):
        slave.recv(0)


def test_the_dump_command_prints_frames(client_link):
    sim = client_link.start("--traffic", "lin", "--count", "3").sim
    out = subprocess.run(
        [sys.executable, "-m", "ternlink.lin", "dump", "--host", "127.0.0.1", "--port", str(sim.port), "-n", "3"],
        env=python_env(),
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 3 and all(" lin0 " in line and "[8] " in line for line in lines)
    assert lines[1].split(" lin0 ")[1].startswith("01 [8] 00 00 00 01")
