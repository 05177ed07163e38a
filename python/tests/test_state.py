"""Bus state, bus load, the library's counters and the link state, read from a bus."""

import can
import pytest
from conftest import wait_until

from ternlink.constants import DataType


def test_bus_load_and_counters(client_link):
    # Three bus-usage reports (sequence 0..2: load 37 * n hundredths of a percent,
    # frameCount n) between three frame packets of one frame each.
    client_link.start("--traffic", "bus-usage,can", "--count", "6", "--items", "1")
    bus = client_link.bus()
    assert wait_until(lambda: (bus.bus_load() or {}).get("frameCount") == 2, 5)  # without reading
    frames = [bus.recv(2.0) for _ in range(3)]
    assert all(m is not None and not m.is_error_frame for m in frames)
    load = bus.bus_load()
    assert (load["channel"], load["busUsage"], load["frameCount"]) == (0, 74, 2)
    counters = bus.counters()
    assert counters["rxBytes"] > 0 and counters["rxMerge"] >= 6 and counters["appRxMerge"] >= 6
    bus.send(can.Message(arbitration_id=1, is_extended_id=False))
    assert bus.counters()["channel"]["txCAN"] == 1


@pytest.mark.parametrize(
    "report, state",
    [
        ((1, 8, 4, 0, 255), can.BusState.ERROR),  # bus off
        ((1, 1, 3, 130, 0), can.BusState.PASSIVE),
        ((1, 1, 2, 100, 0), can.BusState.ACTIVE),  # warning is still active
        ((0, 0, 0, 0, 255), can.BusState.ERROR),  # no state given: from the counters
        ((0, 0, 0, 0, 128), can.BusState.PASSIVE),
        ((1, 8, 1, 0, 0), can.BusState.ACTIVE),
    ],
)
def test_state_follows_the_latest_error_report(client_link, report, state):
    client_link.start()
    bus = client_link.bus()
    assert bus.state == can.BusState.ACTIVE  # before any report
    receiver = bus._core.receiver
    with receiver._cond:
        receiver._give([(DataType.CAN_ERROR, 0, 0.0, 0) + report])
    assert bus.state == state
    assert bus.error_counters()[:2] == (report[3], report[4])


def test_the_link_state_follows_an_outage(client_link):
    sim = client_link.start().sim
    bus = client_link.bus(receive_own_messages=True)
    bus.send(can.Message(arbitration_id=0x77, is_extended_id=False))
    assert bus.link["up"] is True and bus.link["outages"] == 0
    sim.stop()

    def refused(data):
        try:
            bus.send(can.Message(arbitration_id=0x77, is_extended_id=False, data=data))
        except can.CanOperationError as exc:
            return str(exc)
        return None

    complaint = wait_until(lambda: refused(b"\x00"), 10, interval=0.05)
    assert "not connected" in complaint and "link down since" in complaint
    assert bus.link["up"] is False and bus.link["outages"] == 1
    for _ in range(3):
        assert refused(b"\x00")  # still down: refused at once, never kept for later
    while bus.recv(0) is not None:
        pass  # echoes from before the outage
    sim.start(port=sim.port)
    assert wait_until(lambda: refused(b"\x01") is None, 15, interval=0.05)
    assert bus.link == {**bus.link, "up": True, "outages": 1, "reconnects": 1}
    echoes = [m.data for m in iter(lambda: bus.recv(0.5), None)]
    assert echoes == [bytearray(b"\x01")]  # nothing refused came out after the outage
