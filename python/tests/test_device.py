"""The Pythonic layer against ternlink-sim: sharing, typed settings, information, counters."""

import threading
import time

import pytest
from conftest import Link, wait_until

import ternlink
from ternlink import ConfigError, Device, DeviceError, Frame, Ref


def open_device(link, **extra):
    options = link.options(**extra)
    options.pop("connect_timeout", None)
    return Device(**options)


def echo_of(channel, ident):
    channel.send(Frame(ident, b"\x01", echo=True))
    return channel.recv(2.0)


def test_a_device_opened_twice_lives_until_its_last_close(client_link):
    client_link.start()
    first = open_device(client_link)
    second = Device(48, host="127.0.0.1", port=client_link.sim.port, work_mode=0)  # the same settings
    assert first.handle == second.handle
    one, two = first.channel(0), second.channel(0)
    first.close()
    first.close()
    assert echo_of(two, 0x11).id == 0x11  # the device and the channel still run
    with pytest.raises(DeviceError, match="closed"):
        first.channel(0)
    assert one.recv(0) is None
    second.close()
    port = ternlink.lib.c_uint32()
    assert second is not None and not ternlink.load_library().YCAN_GetReference(48, 0, 0, 1, ternlink.lib.ctypes.byref(port))


def test_sharing_a_device_needs_the_same_settings(client_link):
    client_link.start()
    with open_device(client_link):
        with pytest.raises(ConfigError, match="already open with TCP client to 127.0.0.1"):
            open_device(client_link, port=client_link.sim.port + 1)


def test_channels_of_one_number_each_receive_every_frame(client_link):
    client_link.start()
    with open_device(client_link) as dev:
        a, b = dev.channel(1), dev.channel(1)
        a.send(Frame(0x21, b"\x02", echo=True))
        got_a, got_b = a.recv(2.0), b.recv(2.0)
        assert got_a == got_b and got_a is not got_b
        assert (got_a.id, got_a.data, got_a.echo, got_a.channel) == (0x21, b"\x02", True, 1)
        b.close()
        assert echo_of(a, 0x22).id == 0x22  # closing one user keeps the channel started


def test_typed_reference_codes(client_link):
    client_link.start("--state-text", "2=link up", "--remain", "77")
    with open_device(client_link) as dev:
        dev.channel(0)
        cases = [
            (Ref.DEST_PORT, 0x1F90, 8080),
            (Ref.DEST_IP, "127.0.0.9", "127.0.0.9"),
            (Ref.MULTICAST_LOOPBACK, 1, 1),
        ]
        for code, value, readback in cases:
            dev.set(code, value)
            assert dev.get(code) == readback
        assert dev.get(Ref.GET_RECV_MERGE) == 1
        assert dev.get(Ref.STATE_TEXT_2) == "link up"
        assert dev.get(Ref.CHANNEL_REMAIN, channel=1) == 77
        with pytest.raises(DeviceError, match="reference code 29 .CHANNEL_REMAIN. failed on channel 2"):
            dev.get(Ref.CHANNEL_REMAIN, channel=2)
        with pytest.raises(ConfigError, match="no get form"):
            dev.get(Ref.APPLY_AUTO_SEND)
        with pytest.raises(ConfigError, match="takes a tagYCANAutoSend"):
            dev.set(Ref.ADD_AUTO_SEND, 5)


def test_device_information(client_link):
    client_link.start("--model", "Bench Unit", "--firmware", "V2.03.07", "--hardware", "V1.10.00", "--sn", "SN42")
    with open_device(client_link) as dev:
        dev.channel(0)
        info = dev.info()
        assert (info.model_name, info.serial_number, info.can_channels) == ("Bench Unit", "SN42", 2)
        assert (info.firmware_version, info.hardware_version) == ("2.3.07", "1.10.00")
        assert info.record.fwVersion == 0xA307


def test_bus_usage_is_handed_out_once(client_link):
    sim = client_link.start("--traffic", "bus-usage", "--count", "2").sim
    with open_device(client_link) as dev:
        dev.channel(0)
        assert sim.wait_log("traffic done, 2 packets")
        usage = wait_until(lambda: dev.bus_usage(0), 5)  # the latest of the two reports
        assert (usage.channel, usage.busUsage, usage.frameCount) == (0, 37, 1)
        assert dev.bus_usage(0) is None


def test_error_reports_and_counters_of_a_channel(client_link):
    client_link.start("--traffic", "error", "--count", "3")
    with open_device(client_link) as dev:
        channel = dev.channel(0)
        reports = [channel.recv(2.0) for _ in range(3)]
        assert [(r.error_type, r.sub_type, r.rx_errors, r.tx_errors) for r in reports] == [
            (1, 1, 0, 0),
            (1, 2, 37, 53),
            (1, 3, 74, 106),
        ]
        assert channel.error_counters() == (74, 106, 2)


def test_bit_rates_refused_before_anything_is_sent(client_link):
    client_link.start()
    with open_device(client_link) as dev:
        dev.channel(0)
        with pytest.raises(ConfigError, match="data_bitrate 3000000 is not one the device offers"):
            dev.configure(0, data_bitrate=3000000)
        dev.configure(0, bitrate=250000)
        assert client_link.sim.wait_log('{"CAN":{"CAN0":{"NominalBaud":{"TSEG1":31,"TSEG2":8,"SJW":8,"BRP":4}}}}')


def test_run_time_counters(tmp_path):
    # Needs the library's device counters (reference code 1000).
    link = Link("client", tmp_path).start()
    try:
        with open_device(link) as dev:
            channel = dev.channel(0)
            for n in range(5):
                channel.send(Frame(0x30 + n, b"\x00", echo=True))
            assert all(channel.recv(2.0) for _ in range(5))
            counters = dev.counters()
            assert counters.channels[0].txCAN == 5 and counters.channels[0].txEcho == 5
            assert counters.rxMerge >= 5 and counters.appRxMerge >= 5 and counters.rxBytes > 0
    finally:
        link.close()


def test_frames_the_library_cannot_take_name_the_fault(client_link):
    client_link.start()
    with open_device(client_link) as dev:
        channel = dev.channel(0)
        for frame, complaint in [
            (Frame(0x800), "does not fit a standard frame"),
            (Frame(1, bytes(65), fd=True), "at most 64 data bytes"),
            (Frame(1, remote=True, length=9), "length of 0..8"),
        ]:
            with pytest.raises(ConfigError, match=complaint):
                channel.send(frame)
        with pytest.raises(ConfigError, match="CAN channels 0..1"):
            dev.channel(2)


def test_a_blocked_recv_ends_when_its_channel_closes(client_link):
    client_link.start()
    with open_device(client_link) as dev:
        channel = dev.channel(0)
        result = []
        reader = threading.Thread(target=lambda: result.append(channel.recv(None)))
        reader.start()
        time.sleep(0.2)
        channel.close()
        reader.join(5)
        assert not reader.is_alive() and result == [None]
