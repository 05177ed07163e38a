"""A frame one bus sends reaches the other buses of its channel in this process."""

import threading
import time

import can
from conftest import wait_until

CLASSIC = can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, data=b"\x01\x02\x03")
FD = can.Message(arbitration_id=0x12, is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(range(10)))
REMOTE = can.Message(arbitration_id=0x7, is_extended_id=False, is_remote_frame=True, dlc=3)


def test_the_other_buses_of_the_channel_see_a_sent_frame(link):
    link.start()
    sender = link.bus(fd=True)
    peers = [link.bus(fd=True), link.bus(fd=True, receive_own_messages=True)]
    classic_only = link.bus()
    other_channel = link.bus(1, fd=True)
    before = time.time()
    for msg in (CLASSIC, FD, REMOTE):
        sender.send(msg)
    after = time.time()
    seen = []
    for peer in peers:
        got = [peer.recv(1.0) for _ in range(3)]
        seen += got
        assert [(m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch, m.is_remote_frame) for m in got] == [
            (0x1ABCDE, True, False, False, False),
            (0x12, False, True, True, False),
            (0x7, False, False, False, True),
        ]
        assert [bytes(m.data) for m in got] == [b"\x01\x02\x03", bytes(range(10)) + b"\0\0", b""]
        assert [m.dlc for m in got] == [3, 12, 3]
        assert all(not m.is_rx and m.channel == 0 and before <= m.timestamp <= after for m in got)
    assert len({id(m) for m in seen}) == 6  # a message object of each bus's own
    assert [m.arbitration_id for m in iter(lambda: classic_only.recv(0.2), None)] == [0x1ABCDE, 0x7]
    assert sender.recv(0.2) is None  # no echo asked, none given
    assert other_channel.recv(0.1) is None


def test_own_messages_come_once_from_the_device(client_link):
    client_link.start()
    sender, peer = client_link.bus(receive_own_messages=True), client_link.bus()
    sender.send(CLASSIC)
    assert sender.recv(2.0).arbitration_id == 0x1ABCDE
    assert peer.recv(1.0).arbitration_id == 0x1ABCDE
    assert sender.recv(0.2) is None and peer.recv(0.2) is None


def test_filters_and_notifiers_see_local_frames(client_link):
    client_link.start()
    sender = client_link.bus()
    filtered = client_link.bus(can_filters=[{"can_id": 0x100, "can_mask": 0x7FF, "extended": False}])
    logged = []
    notified = client_link.bus()
    notifier = can.Notifier(notified, [logged.append], timeout=0.05)
    try:
        for ident in (0x100, 0x200, 0x100):
            sender.send(can.Message(arbitration_id=ident, is_extended_id=False))
        assert wait_until(lambda: len(logged) == 3, 5)
    finally:
        notifier.stop()
    assert [m.arbitration_id for m in logged] == [0x100, 0x200, 0x100]
    assert [m.arbitration_id for m in iter(lambda: filtered.recv(0.2), None)] == [0x100, 0x100]


def test_local_frames_and_received_frames_both_arrive_in_their_order(client_link):
    client_link.start("--traffic", "can", "--count", "100", "--items", "2", "--rate", "500")
    sender, peer = client_link.bus(), client_link.bus()
    for n in range(50):
        sender.send(can.Message(arbitration_id=0x300, is_extended_id=False, data=n.to_bytes(4, "big")))
        time.sleep(0.002)
    got = []
    deadline = time.monotonic() + 10
    while len(got) < 250 and time.monotonic() < deadline:
        if (m := peer.recv(0.5)) is not None:
            got.append(m)
    local = [int.from_bytes(m.data[:4], "big") for m in got if m.arbitration_id == 0x300]
    received = [int.from_bytes(m.data[:4], "big") for m in got if m.arbitration_id == 0x100]
    assert local == list(range(50)) and received == list(range(200))
    assert all(not m.is_rx for m in got if m.arbitration_id == 0x300)
    assert all(m.is_rx for m in got if m.arbitration_id == 0x100)


def test_a_frame_sent_while_another_bus_reads_the_library_follows_that_read(client_link, monkeypatch):
    client_link.start()
    sender, peer = client_link.bus(), client_link.bus()
    library = peer._core.lib
    real_read = library.YCAN_ReceiveData
    inside, release = threading.Event(), threading.Event()

    def held_read(*args):  # holds the reader inside the library until the frame is sent
        inside.set()
        release.wait(10)
        return real_read(*args)

    monkeypatch.setattr(library, "YCAN_ReceiveData", held_read)
    got = []
    waiter = threading.Thread(target=lambda: got.append(peer.recv(5.0)))
    waiter.start()
    assert inside.wait(5)
    sender.send(CLASSIC)
    assert len(peer._core.receiver._pending) == 1  # waits for the read to end
    release.set()
    waiter.join(10)
    assert [m.arbitration_id for m in got if m is not None] == [0x1ABCDE]
