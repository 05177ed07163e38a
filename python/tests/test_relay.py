"""Two library devices on one simulated bus: ternlink-sim --relay."""

import can
from conftest import Simulator, recv_n


def test_two_devices_share_a_relayed_bus(tmp_path):
    sim = Simulator(tmp_path, ["--tcp-listen", "127.0.0.1:0", "--relay", "--relay-copy", "0:1"]).start()
    buses = []
    try:
        options = dict(interface="ternlink", model=48, host="127.0.0.1", port=sim.port, bitrate=500000)
        buses = [can.Bus(channel=0, index=0, **options), can.Bus(channel=0, index=1, **options)]
        buses.append(can.Bus(channel=1, index=1, interface="ternlink", model=48, host="127.0.0.1", port=sim.port))
        first, second, copied = buses
        assert sim.wait_log('"NominalBaud"') and sim.log().count('"NominalBaud"') == 2  # each device answered
        first.send(can.Message(arbitration_id=0x42, is_extended_id=False, data=b"\x01\x02"))
        second.send(can.Message(arbitration_id=0x43, is_extended_id=True, is_remote_frame=True, dlc=4))
        for bus in (first, second):  # every client hears both, the sender too
            got = recv_n(bus, 2)
            assert [(m.arbitration_id, m.is_remote_frame, m.is_rx, m.channel) for m in got] == [
                (0x42, False, True, 0),
                (0x43, True, True, 0),
            ]
            assert got[0].data == b"\x01\x02" and got[1].dlc == 4
        assert [m.arbitration_id for m in recv_n(copied, 2)] == [0x42, 0x43]
        assert first.recv(0.2) is None and copied.recv(0) is None
    finally:
        for bus in buses:
            bus.shutdown()
        sim.stop()
