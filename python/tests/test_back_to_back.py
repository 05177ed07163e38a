"""Two library ends facing each other with no device between them, each a python-can bus:
a TCP server end and a TCP client end, and a UDP pair with crossed ports. The end that
receives a frame files it as a device's frame, and answers the other's requests as a
device would, so the cases every python-can interface must pass run here end to end."""

import socket
import threading
import time

import can
import pytest
from conftest import free_port, recv_n

from ternlink.can_bus import TernlinkBus


def open_pair(kind, **options):
    """(sender end, receiver end), both open and connected."""
    if kind == "tcp":
        port = free_port()
        server = TernlinkBus(0, model=48, index=0, mode="server", local_port=port, **options)
        try:
            client = TernlinkBus(0, model=48, index=1, host="127.0.0.1", port=port, **options)
        except Exception:
            server.shutdown()
            raise
        assert server._core.wait_connected(10)
        return client, server
    ports = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    first = TernlinkBus(0, model=49, index=0, host="127.0.0.1", port=ports[1], local_port=ports[0], **options)
    try:
        second = TernlinkBus(0, model=49, index=1, host="127.0.0.1", port=ports[0], local_port=ports[1], **options)
    except Exception:
        first.shutdown()
        raise
    return first, second


@pytest.fixture(params=["tcp", "udp"])
def pair(request):
    ends = []

    def make(**options):
        ends.extend(open_pair(request.param, **options))
        return ends[-2], ends[-1]

    yield make
    for end in ends:
        end.shutdown()


FRAMES = {
    "standard": can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02\x03\x04\x05\x06\x07\x08"),
    "extended": can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\xAA"),
    "remote": can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=6),
    "dlc below 8": can.Message(arbitration_id=0x10, is_extended_id=False, data=b"\x11\x22\x33"),
    "empty": can.Message(arbitration_id=0x0, is_extended_id=False, data=b""),
    "fd with bit-rate switch": can.Message(
        arbitration_id=0x456, is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(range(64))
    ),
    "fd without bit-rate switch": can.Message(
        arbitration_id=0x1234567, is_extended_id=True, is_fd=True, data=bytes(range(12))
    ),
}


def test_every_kind_of_frame_arrives_as_sent(pair):
    sender, receiver = pair(fd=True)
    before = time.time()
    for msg in FRAMES.values():
        sender.send(msg)
    got = recv_n(receiver, len(FRAMES))
    after = time.time()
    assert len(got) == len(FRAMES)
    for name, sent, msg in zip(FRAMES, FRAMES.values(), got):
        fields = ("arbitration_id", "is_extended_id", "is_remote_frame", "is_fd", "bitrate_switch", "dlc")
        assert [getattr(msg, f) for f in fields] == [getattr(sent, f) for f in fields], name
        assert bytes(msg.data) == (b"" if sent.is_remote_frame else bytes(sent.data)), name
        assert msg.is_rx and not msg.is_error_frame and msg.channel == 0, name
    stamps = [m.timestamp for m in got]
    assert stamps == sorted(stamps)
    assert before - 1.0 <= stamps[0] and stamps[-1] <= after  # absolute: seconds since the epoch
    assert len({round(s % 1.0, 6) for s in stamps}) > 1  # sub-second, not whole seconds
    assert len({id(m) for m in got}) == len(got) and not any(m is s for m in got for s in FRAMES.values())
    assert receiver.recv(0.1) is None


def test_own_messages_are_echoed_by_the_far_end(pair):
    sender, receiver = pair(receive_own_messages=True)
    sender.send(FRAMES["standard"])
    echo = sender.recv(2.0)
    assert echo is not None and not echo.is_rx and echo.arbitration_id == 0x123
    assert receiver.recv(2.0).is_rx


def test_filters_and_the_time_out(pair):
    sender, receiver = pair()
    receiver.set_filters([{"can_id": 0x100, "can_mask": 0x700, "extended": False}])
    for ident in (0x100, 0x200, 0x1FF, 0x123):
        sender.send(can.Message(arbitration_id=ident, is_extended_id=False))
    assert [m.arbitration_id for m in recv_n(receiver, 3, timeout=2)] == [0x100, 0x1FF, 0x123]
    start = time.monotonic()
    assert receiver.recv(0.3) is None
    assert time.monotonic() - start >= 0.29


def test_several_shutdowns(pair):
    sender, receiver = pair()
    for _ in range(3):
        sender.shutdown()
    with pytest.raises(can.CanOperationError):
        sender.send(FRAMES["standard"])
    receiver.shutdown()
    receiver.shutdown()


def test_1000_concurrent_sends_from_100_threads(pair):
    sender, receiver = pair()
    errors = []

    def send_ten(thread):
        try:
            for n in range(10):
                sender.send(can.Message(arbitration_id=thread, is_extended_id=False, data=bytes([n])))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=send_ten, args=(t,)) for t in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    got = recv_n(receiver, 1000, timeout=20)
    assert len(got) == 1000
    for thread in range(100):
        assert [m.data[0] for m in got if m.arbitration_id == thread] == list(range(10))


def test_periodic_send_with_a_duration(pair):
    sender, receiver = pair()
    task = sender.send_periodic(FRAMES["dlc below 8"], 0.02, duration=0.3)
    got = recv_n(receiver, 100, timeout=1.5)
    assert 5 <= len(got) <= 30  # about fifteen
    assert {m.arbitration_id for m in got} == {0x10}
    assert receiver.recv(0.3) is None
    task.stop()
