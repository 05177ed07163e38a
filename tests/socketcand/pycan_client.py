#!/usr/bin/env python3
"""python-can's socketcand interface as a client of `ternlink socketcand`, for the tests.

  pycan_client.py receive PORT CHANNEL COUNT   prints "ready" once the bus is open, then
                                                one JSON line per message received
  pycan_client.py pair PORT CHANNEL            two buses on one channel send to each other;
                                                one JSON line per message each received
  pycan_client.py send PORT CHANNEL            sends a standard and an extended frame
  detect                                        listens for one discovery beacon and prints
                                                what python-can's beacon detection reports

Every wait is bounded; a message that does not come ends the script with status 1.
"""
import json
import select
import socket
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET

import can

WAIT_S = 20.0


def bus(port, channel):
    return can.Bus(interface="socketcand", channel=channel, host="127.0.0.1", port=port)


def as_json(msg):
    return json.dumps({
        "id": msg.arbitration_id,
        "extended": msg.is_extended_id,
        "remote": msg.is_remote_frame,
        "dlc": msg.dlc,
        "data": msg.data.hex().upper(),
        "timestamp": f"{msg.timestamp:.6f}",
    })


def receive_one(b):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        msg = b.recv(timeout=0.5)
        if msg is not None:
            return msg
    print("no message within the wait", file=sys.stderr)
    sys.exit(1)


def receive(port, channel, count):
    with bus(port, channel) as b:
        print("ready", flush=True)
        for _ in range(count):
            print(as_json(receive_one(b)), flush=True)


def pair(port, channel):
    with bus(port, channel) as a, bus(port, channel) as b:
        a.send(can.Message(arbitration_id=0x123, data=[0x01, 0x02], is_extended_id=False))
        a.send(can.Message(arbitration_id=0x12345678, data=[0xDE, 0xAD, 0xBE, 0xEF], is_extended_id=True))
        print("b " + as_json(receive_one(b)), flush=True)
        print("b " + as_json(receive_one(b)), flush=True)
        b.send(can.Message(arbitration_id=0x321, data=[0x55], is_extended_id=False))
        print("a " + as_json(receive_one(a)), flush=True)


def send(port, channel):
    with bus(port, channel) as b:
        b.send(can.Message(arbitration_id=0x7FF, data=[], is_extended_id=False))
        b.send(can.Message(arbitration_id=0x1ABCDEF0, data=list(range(8)), is_extended_id=True))
        # The connection closes at once; the gateway reads what came before.
        time.sleep(0.2)


def detect():
    # Parsed the way python-can's detect_beacon (from version 4.2) parses the beacon:
    # the XML root must be CANBeacon, its Bus children name the channels and its URL
    # child gives host and port.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("", 42000))
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            ready, _, _ = select.select([sock], [], [], 0.5)
            if not ready:
                continue
            root = ET.fromstring(sock.recv(1024).decode("utf-8"))
            if root.tag != "CANBeacon":
                continue
            buses = [child.attrib["name"] for child in root if child.tag == "Bus"]
            urls = [urllib.parse.urlparse(child.text) for child in root if child.tag == "URL"]
            if not buses or not urls or urls[0].hostname is None or urls[0].port is None:
                continue
            configs = [{"interface": "socketcand", "host": urls[0].hostname, "port": urls[0].port, "channel": c}
                       for c in buses]
            print(json.dumps({"name": root.attrib.get("name"), "type": root.attrib.get("type"),
                              "configs": configs}), flush=True)
            # The announced gateway is reachable as announced.
            with bus(urls[0].port, buses[0]) as b:
                b.send(can.Message(arbitration_id=0x42, data=[0x42], is_extended_id=False))
                time.sleep(0.2)
            return
    print("no beacon within the wait", file=sys.stderr)
    sys.exit(1)


def main():
    command = sys.argv[1]
    if command == "detect":
        return detect()
    port, channel = int(sys.argv[2]), sys.argv[3]
    if command == "receive":
        return receive(port, channel, int(sys.argv[4]))
    if command == "pair":
        return pair(port, channel)
    if command == "send":
        return send(port, channel)
    print("unknown command " + command, file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
