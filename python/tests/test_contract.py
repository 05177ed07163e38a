"""The bus contract of python-can 4.1 to 4.6, called in the argument shapes of each
release, so that a run on an older python-can proves the newer releases' calls too."""

import time

import can
import pytest

from ternlink import _compat
from ternlink._compat import CanProtocol
from ternlink.can_bus import DevicePeriodicTask, TernlinkBus

MSG = can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x01\x02")


def bump(msg):
    msg.data[1] = (msg.data[1] + 1) & 0xFF


# How each release calls _send_periodic_internal after (msgs, period): positional
# arguments, keyword arguments, and whether the device's own table can take the task.
SHAPES = {
    "4.1 (duration)": ((None,), {}, True),
    "4.3 (duration, modifier)": ((None, None), {}, True),
    "4.3 with a modifier": ((None, bump), {}, False),
    "4.5 (duration, autostart, modifier)": ((None, True, None), {}, True),
    "4.5 with a modifier": ((None, True, bump), {}, False),
    "keywords": ((), {"duration": None, "autostart": True, "modifier_callback": None}, True),
    "keywords with a modifier": ((), {"modifier_callback": bump}, False),
}


@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_periodic_send_takes_every_release_shape(client_link, shape):
    args, kwargs, on_device = SHAPES[shape]
    sim = client_link.start().sim
    bus, listener = client_link.bus(), client_link.bus()
    msg = can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x01\x02")
    task = bus._send_periodic_internal([msg], 0.01, *args, **kwargs)
    try:
        assert isinstance(task, DevicePeriodicTask) == on_device
        if on_device:
            assert sim.wait_log("index=0 enable=1 interval=10 ch=0 id=0x321")
            return
        seen = [listener.recv(2.0) for _ in range(3)]
        assert all(m is not None and m.arbitration_id == 0x321 for m in seen)
        if kwargs.get("modifier_callback") or bump in args:
            steps = [m.data[1] for m in seen]
            assert steps == [(steps[0] + i) & 0xFF for i in range(3)] and steps[0] != 2
    finally:
        task.stop()


@pytest.mark.parametrize("period, on_device", [(0.01, True), (0.0125, False)], ids=["device", "thread"])
def test_a_task_created_without_autostart_sends_nothing_until_started(client_link, period, on_device):
    sim = client_link.start().sim
    bus, listener = client_link.bus(), client_link.bus()
    task = bus._send_periodic_internal([MSG], period, None, False, None)
    assert isinstance(task, DevicePeriodicTask) == on_device
    time.sleep(0.1)
    assert listener.recv(0) is None and "enable=1" not in sim.log()
    task.start()
    if on_device:
        assert sim.wait_log("enable=1 interval=10 ch=0 id=0x321")
    else:
        assert listener.recv(2.0) is not None
    task.stop()


class NewerTask:
    """python-can 4.5's thread-based task as far as its signature goes."""

    def __init__(self, bus, lock, msgs, period, duration=None, on_error=None, autostart=True, modifier_callback=None):
        self.bus, self.options = bus, dict(autostart=autostart, modifier_callback=modifier_callback)

    def stop(self):
        pass


def test_a_release_whose_thread_task_knows_the_options_gets_them(client_link, monkeypatch):
    monkeypatch.setattr(_compat, "ThreadBasedCyclicSendTask", NewerTask)
    monkeypatch.setattr(_compat, "_TASK_PARAMETERS", {"modifier_callback", "autostart"})
    client_link.start()
    bus = client_link.bus()
    task = bus._send_periodic_internal([MSG], 0.0125, None, False, bump)
    assert isinstance(task, NewerTask) and task.bus is bus
    assert task.options == dict(autostart=False, modifier_callback=bump)


def test_send_periodic_with_a_duration_stops_by_itself(client_link):
    client_link.start()
    bus, listener = client_link.bus(), client_link.bus()
    bus.send_periodic(MSG, 0.02, duration=0.2)
    got = []
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and (m := listener.recv(0.5)) is not None:
        got.append(m)
    assert 3 <= len(got) <= 20  # about ten; then nothing more
    assert listener.recv(0.3) is None


@pytest.mark.parametrize("fd, protocol", [(False, CanProtocol.CAN_20), (True, CanProtocol.CAN_FD)])
def test_protocol_follows_fd(client_link, fd, protocol):
    client_link.start()
    assert client_link.bus(fd=fd).protocol == protocol


@pytest.fixture
def parent_shutdowns(monkeypatch):
    calls = []
    original = can.BusABC.shutdown

    def counted(self):
        calls.append(self)
        original(self)

    monkeypatch.setattr(can.BusABC, "shutdown", counted)
    return calls


def test_every_shutdown_reaches_python_cans_own(client_link, parent_shutdowns):
    client_link.start()
    bus = TernlinkBus(0, model=48, host="127.0.0.1", port=client_link.sim.port)
    bus.shutdown()
    bus.shutdown()
    assert parent_shutdowns == [bus, bus]


def test_a_bus_that_never_opened_still_shuts_down_python_cans_part(parent_shutdowns):
    with pytest.raises(can.CanInitializationError):
        TernlinkBus(0, model=48, host="127.0.0.1", port=1, library="/nonexistent/libTERNLINK.so")
    assert len(parent_shutdowns) == 1


@pytest.mark.parametrize("channel, number", [("can1", 1), ("1", 1), (1, 1), ("can0", 0)])
def test_channel_names_as_the_tool_writes_them(client_link, channel, number):
    client_link.start()
    bus = client_link.bus(channel)
    assert bus.channel == number


@pytest.mark.parametrize("channel", ["can01", "can2", "CAN1", "vcan0"])
def test_channel_names_the_device_lacks(client_link, channel):
    client_link.start()
    with pytest.raises(can.CanInitializationError, match="channel"):
        client_link.bus(channel)


@pytest.mark.parametrize(
    "switches",
    [dict(fd="True", receive_own_messages="1"), dict(fd=True, receive_own_messages=True)],
    ids=["texts", "bools"],
)
def test_switches_from_configuration_files(client_link, switches):
    client_link.start()
    bus = client_link.bus(**switches)
    bus.send(can.Message(arbitration_id=0x5, is_fd=True, data=b"\x01"))
    echo = bus.recv(2.0)
    assert echo is not None and echo.is_fd and not echo.is_rx
