"""The python-can interface against ternlink-sim over the TCP client, TCP server and UDP."""

import time

import can
import pytest
from conftest import free_port, recv_n, wait_until

import ternlink
from ternlink.can_bus import DevicePeriodicTask, TernlinkBus

# Frames sent with an echo request and compared field by field with their echo.
ROUND_TRIP = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02\x03"),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(8))),
    can.Message(arbitration_id=0x000, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, data=b"\xAA" * 8),
    can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\x55"),
    can.Message(arbitration_id=0x321, is_extended_id=False, is_remote_frame=True, dlc=5),
    can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, is_remote_frame=True, dlc=8),
    can.Message(arbitration_id=0x456, is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(range(64))),
    can.Message(arbitration_id=0x1234567, is_extended_id=True, is_fd=True, data=bytes(range(100, 112))),
    can.Message(arbitration_id=0x10, is_extended_id=False, is_fd=True, bitrate_switch=True, data=b"\x07" * 8),
]


def test_the_entry_point_resolves_the_interface(client_link):
    assert can.interfaces.BACKENDS["ternlink"] == ("ternlink.can_bus", "TernlinkBus")
    client_link.start()
    bus = client_link.bus()
    assert isinstance(bus, TernlinkBus)
    assert "TERNLINK-A2-TCP" in bus.channel_info and "127.0.0.1" in bus.channel_info


def test_every_field_survives_the_echo(link):
    link.start()
    bus = link.bus(fd=True, receive_own_messages=True)
    before = time.time()
    for msg in ROUND_TRIP:
        bus.send(msg)
    echoes = recv_n(bus, len(ROUND_TRIP))
    after = time.time()
    assert len(echoes) == len(ROUND_TRIP)
    for sent, got in zip(ROUND_TRIP, echoes):
        assert got.arbitration_id == sent.arbitration_id
        assert got.is_extended_id == sent.is_extended_id
        assert got.is_remote_frame == sent.is_remote_frame
        assert got.is_fd == sent.is_fd
        assert got.bitrate_switch == sent.bitrate_switch
        assert got.dlc == sent.dlc
        assert got.data == (b"" if sent.is_remote_frame else sent.data)
        assert not got.is_error_frame and not got.is_rx
        assert got.channel == 0
    stamps = [m.timestamp for m in echoes]
    assert stamps == sorted(stamps)
    assert before - 1.0 <= stamps[0] and stamps[-1] <= after + 0.001
    assert bus.recv(0.1) is None  # one echo per frame


def test_own_frames_and_fd_frames_reach_only_buses_that_ask(client_link):
    sim = client_link.start().sim
    plain = client_link.bus()
    plain.send(can.Message(arbitration_id=0x42, is_extended_id=False, data=b"\x01"))
    with pytest.raises(can.CanOperationError, match="fd=True"):
        plain.send(can.Message(arbitration_id=0x43, is_fd=True, data=b"\x01"))
    assert sim.wait_log("id=0x42 flags=0x0000 len=1")
    assert plain.recv(0.3) is None


def test_an_fd_frame_is_padded_to_the_next_fd_length(client_link):
    sim = client_link.start().sim
    bus = client_link.bus(fd=True, receive_own_messages=True)
    bus.send(can.Message(arbitration_id=0x44, is_extended_id=False, is_fd=True, data=b"\x09" * 10))
    echo = bus.recv(2.0)
    assert echo.dlc == 12 and echo.data == b"\x09" * 10 + b"\x00\x00"
    assert sim.wait_log("id=0x44 flags=0x0018 len=12")


def test_recv_waits_for_its_time_out(client_link):
    client_link.start()
    bus = client_link.bus()
    for timeout in (0, 0.3):
        start = time.monotonic()
        assert bus.recv(timeout) is None
        assert time.monotonic() - start < timeout + 1.0
    start = time.monotonic()
    bus.recv(0.3)
    assert time.monotonic() - start >= 0.29


def test_shutdown_twice_and_use_after_shutdown(client_link):
    client_link.start()
    bus = client_link.bus()
    bus.shutdown()
    bus.shutdown()
    with pytest.raises(can.CanOperationError):
        bus.send(can.Message(arbitration_id=1, data=b""))
    with pytest.raises(can.CanOperationError):
        bus.recv(0)


@pytest.mark.parametrize(
    "filters, expected",
    [
        (None, [0x100, 0x200, 0x1ABCDE]),
        ([{"can_id": 0x200, "can_mask": 0x7FF}], [0x200]),
        ([{"can_id": 0x100, "can_mask": 0x0FF, "extended": False}], [0x100, 0x200]),
        ([{"can_id": 0x1ABCDE, "can_mask": 0x1FFFFFFF, "extended": True}], [0x1ABCDE]),
        ([{"can_id": 0x100, "can_mask": 0x7FF}, {"can_id": 0x1ABCDE, "can_mask": 0x1FFFFFFF}], [0x100, 0x1ABCDE]),
    ],
)
def test_filters(client_link, filters, expected):
    client_link.start()
    bus = client_link.bus(receive_own_messages=True, can_filters=filters)
    for ident, extended in ((0x100, False), (0x200, False), (0x1ABCDE, True)):
        bus.send(can.Message(arbitration_id=ident, is_extended_id=extended, data=b"\x00"))
    got = []
    while (msg := bus.recv(0.5)) is not None:
        got.append(msg.arbitration_id)
    assert got == expected


def sequences(messages):
    return [int.from_bytes(m.data[:4], "big") for m in messages]


def test_buses_on_two_channels_never_take_each_others_frames(link):
    link.start("--traffic", "can,canfd", "--channels", "0,1", "--count", "200", "--items", "5")
    buses = [link.bus(0, fd=True), link.bus(1, fd=True)]
    shared = link.bus(1, fd=True)  # a second bus on channel 1 gets every frame as well
    for channel, bus in enumerate(buses):
        got = recv_n(bus, 500, timeout=20)
        assert len(got) == 500
        assert {m.channel for m in got} == {channel}
        assert {m.arbitration_id for m in got} == {0x100 + channel}
        classic = [m for m in got if not m.is_fd]
        fd = [m for m in got if m.is_fd]
        assert sequences(classic) == list(range(250)) and sequences(fd) == list(range(250))
        assert all(m.dlc == 8 for m in classic) and all(m.dlc == 64 and m.bitrate_switch for m in fd)
        assert all(m.is_rx for m in got)
    copies = recv_n(shared, 500, timeout=10)
    assert len(copies) == 500 and {m.channel for m in copies} == {1}
    assert buses[0].recv(0.1) is None and buses[1].recv(0.1) is None


def test_a_classic_bus_skips_fd_frames(client_link):
    client_link.start("--traffic", "can,canfd", "--count", "20")
    bus = client_link.bus()
    got = recv_n(bus, 10)
    assert len(got) == 10 and not any(m.is_fd for m in got)
    assert sequences(got) == list(range(10))
    assert bus.recv(0.3) is None


# Sequence number of the simulator's error stream -> (identifier, data bytes 1, 2, 3, 5).
# The stream's counters are rx = 37 * n and tx = 53 * n (mod 256).
ERRORS = {
    0: (0x288, 0x00, 0x01, 0x00, 0x11),  # bus error: bit error, active
    2: (0x28C, 0x08, 0x00, 0x08, 0x13),  # bus error: CRC, tx warning (tx 106)
    3: (0x28C, 0x20, 0x02, 0x00, 0x14),  # bus error: form error, tx passive (tx 159)
    6: (0x204, 0x10, 0x00, 0x00, 0x22),  # controller error, rx passive (rx 222)
    10: (0x204, 0x04, 0x00, 0x00, 0x18),  # counter report, rx warning (rx 114)
    19: (0x204, 0x20, 0x00, 0x00, 0x00),  # unclassified, passive on the higher tx side (rx 191, tx 239)
}


def test_error_frames(link):
    link.start("--traffic", "error", "--count", "20")
    bus = link.bus()
    got = recv_n(bus, 20)
    assert len(got) == 20
    assert all(m.is_error_frame and m.dlc == 8 and m.channel == 0 for m in got)
    for n, msg in enumerate(got):
        assert (msg.data[7], msg.data[6]) == ((37 * n) & 0xFF, (53 * n) & 0xFF)
    for n, (identifier, ctrl, prot, location, device) in ERRORS.items():
        msg = got[n]
        assert (msg.arbitration_id, msg.data[1], msg.data[2], msg.data[3], msg.data[5]) == (
            identifier,
            ctrl,
            prot,
            location,
            device,
        ), n
    assert bus.state == can.BusState.PASSIVE


def test_periodic_send_uses_the_device_table(client_link):
    sim = client_link.start().sim
    bus = client_link.bus()
    msg = can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x01\x02")
    task = bus.send_periodic(msg, 0.1)
    assert isinstance(task, DevicePeriodicTask)
    assert sim.wait_log("index=0 enable=1 interval=100 ch=0 id=0x321")
    with ternlink.Device(**client_link.options()) as dev:  # shares the bus's device
        classic, fd = dev.auto_send_table(0)
        assert [(r.index, r.enable, r.interval, r.frame.frame.id) for r in classic] == [(0, 1, 100, 0x321)]
        assert fd == []
    task.modify_data(can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x03"))
    assert wait_until(lambda: sim.log().count("index=0 enable=1 interval=100 ch=0 id=0x321") == 2, 5)
    task.stop()
    assert sim.wait_log("index=0 enable=0 interval=100 ch=0 id=0x321")


def test_periodic_send_falls_back_to_a_thread_where_the_table_does_not_fit(client_link):
    sim = client_link.start().sim
    bus = client_link.bus()
    msg = can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x05")
    tasks = [bus.send_periodic(can.Message(arbitration_id=0x60 + i, is_extended_id=False), 1.0) for i in range(32)]
    assert all(isinstance(t, DevicePeriodicTask) for t in tasks)
    for task in (
        bus.send_periodic(msg, 0.02),  # a 33rd slot does not exist
        bus.send_periodic(msg, 0.0125),  # not whole milliseconds
        bus.send_periodic([msg, msg], 0.02),  # the table repeats one frame per slot
    ):
        assert not isinstance(task, DevicePeriodicTask)
        before = sim.log().count("id=0x55 flags=0x0000")
        assert wait_until(lambda: sim.log().count("id=0x55 flags=0x0000") >= before + 3, 5)
        task.stop()
    bus.shutdown()  # stops the 32 device tasks, disabling their slots
    assert wait_until(lambda: sim.log().count("enable=0 interval=1000") == 32, 5)


def test_bit_rates_go_out_as_dynamic_configuration(client_link):
    sim = client_link.start().sim
    client_link.bus(1, fd=True, bitrate=500000, data_bitrate=2000000)
    assert sim.wait_log(
        '{"CAN":{"CAN1":{"DataBaud":{"TSEG1":15,"TSEG2":4,"SJW":4,"BRP":1},'
        '"NominalBaud":{"TSEG1":31,"TSEG2":8,"SJW":8,"BRP":2}}}}'
    )


def test_reconnects_after_the_simulator_restarts(link):
    sim = link.start().sim
    bus = link.bus(receive_own_messages=True)
    ping = can.Message(arbitration_id=0x77, is_extended_id=False, data=b"\x01")
    bus.send(ping)
    assert bus.recv(2.0) is not None
    sim.stop()
    sim.start(port=sim.port)

    def echoed():
        try:
            bus.send(ping)
        except can.CanOperationError:
            return None  # not connected again yet
        return bus.recv(0.2)

    echo = wait_until(echoed, 15, interval=0.05)
    assert echo is not None and echo.arbitration_id == 0x77
    assert abs(echo.timestamp - time.time()) < 1.0  # the restarted device clock is taken afresh


@pytest.mark.parametrize(
    "options, complaint",
    [
        (dict(model=99), "unknown device model 99"),
        (dict(mode="udp"), "its UDP twin is model 49"),
        (dict(model=49, mode="client"), "its TCP twin is model 48"),
        (dict(mode="bus"), "mode 'bus'"),
        (dict(host="localhost"), "not a dotted IPv4 address"),
        (dict(port=70000), "port 70000 is outside"),
        (dict(channel=2), "channel 2 does not exist"),
        (dict(channel="one"), "not a channel number"),
        (dict(bitrate=12345), "bitrate 12345 is not one the device offers"),
        (dict(library="/nonexistent/libTERNLINK.so"), "/nonexistent/libTERNLINK.so"),
        (dict(mode="server"), "needs local_port"),
    ],
)
def test_bad_options_name_what_is_wrong(client_link, options, complaint):
    client_link.start()
    settings = dict(channel=0, model=48, host="127.0.0.1", port=client_link.sim.port)
    settings.update(options)
    with pytest.raises(can.CanInitializationError, match=complaint):
        TernlinkBus(**settings)  # can.Bus would refuse the bad port itself


def test_an_unreachable_device_fails_the_bus():
    port = free_port()
    with pytest.raises(can.CanInitializationError, match=rf"TCP client to 127.0.0.1:{port}\): Connection refused"):
        can.Bus(interface="ternlink", channel=0, model=48, host="127.0.0.1", port=port)


@pytest.mark.parametrize(
    "msg, complaint",
    [
        (can.Message(arbitration_id=0x800, is_extended_id=False), "does not fit a standard frame"),
        (can.Message(arbitration_id=0x20000000, is_extended_id=True), "does not fit a extended frame"),
        (can.Message(arbitration_id=1, is_extended_id=False, data=bytes(9)), "at most 8 data bytes"),
        (can.Message(arbitration_id=1, is_fd=True, is_remote_frame=True), "cannot be a remote frame"),
        (can.Message(arbitration_id=1, is_error_frame=True), "error frames cannot be sent"),
    ],
)
def test_frames_that_cannot_be_sent(client_link, msg, complaint):
    client_link.start()
    bus = client_link.bus(fd=True)
    with pytest.raises(can.CanOperationError, match=complaint):
        bus.send(msg)


def test_a_send_while_disconnected_raises(client_link):
    sim = client_link.start().sim
    bus = client_link.bus()
    sim.stop()
    msg = can.Message(arbitration_id=1, is_extended_id=False)

    def refused():
        try:
            bus.send(msg)
        except can.CanOperationError as exc:
            return "not connected" in str(exc)
        return False

    assert wait_until(refused, 10, interval=0.05)
