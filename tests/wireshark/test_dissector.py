"""The Wireshark dissector (wireshark/ternlink.lua) run by tshark on captures written here.

The packets come from the simulator's codec and device model (the wire_samples program
of the build); this file only wraps them in TCP and UDP and, for the damage cases,
breaks them on purpose. tshark runs with a home folder of its own, so no plugin or
preference of the user's takes part.

    python3 tests/wireshark/test_dissector.py [--build BUILD_DIR] [unittest options]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcap  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LUA = os.path.join(ROOT, "wireshark", "ternlink.lua")
BUILD = os.path.join(ROOT, "build", "dev")
NO_NETWORK_NAMESPACE = 77  # tests/support/netns.sh could not make one
TSHARK = shutil.which("tshark")

LIBRARY = ("127.0.0.1", 50000)
DEVICE = ("127.0.0.2", 8000)


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def with_check(packet_without_check):
    return bytes(packet_without_check) + bytes([xor(packet_without_check)])


def load_samples(*args):
    """name -> (side, packet bytes) from wire_samples, in output order."""
    program = os.path.join(BUILD, "tests", "wireshark", "wire_samples")
    out = subprocess.run([program, *args], check=True, capture_output=True, text=True, timeout=60).stdout
    samples = {}
    for line in out.splitlines():
        name, side, hexbytes = line.split()
        samples[name] = (side, bytes.fromhex(hexbytes))
    return samples


class Tshark:
    """Runs tshark with the dissector and nothing of the user's."""

    def __init__(self, workdir):
        home = os.path.join(workdir, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        WIRESHARK_CONFIG_DIR=os.path.join(home, ".config", "wireshark"))

    def run(self, capture, args):
        cmd = [TSHARK, "-n", "-r", capture, "-o", "gui.console_open:never", "-X", "lua_script:" + LUA, *args]
        result = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=300)
        problems = [line for line in result.stderr.splitlines() if "Running as user" not in line and line.strip()]
        if result.returncode != 0 or problems:
            raise AssertionError("tshark failed (%d): %s" % (result.returncode, "\n".join(problems)))
        return result.stdout

    def fields(self, capture, fields, display_filter="ternlink", prefs=()):
        """One dict per displayed frame: field -> its values joined by '|'."""
        args = ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|"]
        for pref in prefs:
            args += ["-o", pref]
        if display_filter:
            args += ["-Y", display_filter]
        for field in fields:
            args += ["-e", field]
        rows = []
        for line in self.run(capture, args).splitlines():
            values = line.split("\t")
            rows.append(dict(zip(fields, values + [""] * (len(fields) - len(values)))))
        return rows


HEALTH_FIELDS = ["frame.number", "_ws.malformed", "_ws.expert.message", "_ws.expert.severity"]
SEVERITY_ERROR = "8388608"


class DissectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if TSHARK is None:
            raise unittest.SkipTest("tshark is not installed")
        cls.workdir = tempfile.mkdtemp(prefix="ternlink-ws-")
        cls.tshark = Tshark(cls.workdir)
        cls.samples = load_samples()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.workdir, self.id().rsplit(".", 1)[-1] + "-" + name + ".pcap")

    def packet(self, name):
        return self.samples[name][1]

    def tcp_capture(self, name, segments, server=DEVICE):
        """segments: (side, bytes) with side "d" (device, the server) or "l" (library)."""
        capture = pcap.Capture()
        connection = pcap.TcpConnection(capture, LIBRARY, server)
        for side, data in segments:
            connection.send("server" if side == "d" else "client", data)
        path = self.path(name)
        capture.write(path)
        return path

    def udp_capture(self, name, datagrams, port=8000):
        capture = pcap.Capture()
        for data in datagrams:
            capture.udp((DEVICE[0], port), LIBRARY, data)
        path = self.path(name)
        capture.write(path)
        return path

    def assert_healthy(self, capture, prefs=()):
        """No malformed frame and no error-level expert info anywhere in the capture."""
        for row in self.tshark.fields(capture, HEALTH_FIELDS, display_filter=None, prefs=prefs):
            self.assertEqual(row["_ws.malformed"], "", row)
            self.assertNotIn("Lua Error", row["_ws.expert.message"], row)
            self.assertNotIn(SEVERITY_ERROR, row["_ws.expert.severity"].split("|"), row)

    def assert_fields(self, capture, names, cases):
        """One frame per sample of names, in order; cases: (sample, field, its values in
        the frame joined by '|'). Every packet's check byte is good, nothing is malformed."""
        fields = sorted({field for _, field, _ in cases} | {"ternlink.check.status"})
        rows = self.tshark.fields(capture, fields)
        self.assertEqual(len(rows), len(names))
        by_name = dict(zip(names, rows))
        for name, field, expected in cases:
            with self.subTest(sample=name, field=field):
                self.assertEqual(by_name[name][field], expected)
        self.assertEqual({r["ternlink.check.status"] for r in rows}, {"1"})
        self.assert_healthy(capture)

    def test_every_packet_type_decodes_into_its_fields(self):
        names = list(self.samples)
        capture = self.tcp_capture("all", [self.samples[n] for n in names])
        # sample, field, expected value (all occurrences in the frame, joined by '|')
        cases = [
            ("can", "ternlink.type", "0x00"),
            ("can", "ternlink.length", "72"),
            ("can", "ternlink.frame.id", "0x00000123|0x18daf110|0x000007ff"),
            ("can", "ternlink.frame.channel", "0|1|0"),
            ("can", "ternlink.frame.len", "3|8|0"),
            ("can", "ternlink.frame.data", "112233|0102030405060708"),
            ("can", "ternlink.frame.flags.extended", "0|1|0"),
            ("can", "ternlink.frame.flags.echo_request", "0|1|0"),
            ("can", "ternlink.frame.flags.remote", "0|0|1"),
            ("can", "ternlink.frame.timestamp", "1000291|418001744|1002047"),
            # The CAN dissector sees every frame, with its own identifier and flags.
            ("can", "can.id", "291|417001744|2047"),
            ("can", "can.flags.xtd", "0|1|0"),
            ("can", "can.flags.rtr", "0|0|1"),
            ("can_echo", "ternlink.frame.flags.echo", "1"),
            ("canfd", "ternlink.type", "0x01"),
            ("canfd", "ternlink.frame.flags.fd", "1|0"),
            ("canfd", "ternlink.frame.flags.brs", "1|0"),
            ("canfd", "ternlink.frame.flags.esi", "1|0"),
            ("canfd", "ternlink.frame.data", "a0a1a2a3a4a5a6a7a8a9aaab|0807060504030201"),
            # The FD frame goes to the CAN FD dissector, the classic one to the CAN one.
            ("canfd", "can.id", "1110|801"),
            ("canfd", "canfd.flags.brs", "1"),
            ("canfd", "canfd.flags.esi", "1"),
            ("can_compressed", "ternlink.compressed", "1"),
            ("can_compressed", "ternlink.inflated_length", "2400"),
            ("can_compressed", "ternlink.items", "100"),
            ("canfd_compressed", "ternlink.inflated_length", "160"),
            ("canfd_compressed", "ternlink.frame.id", "0x00000456|0x00000321"),
            ("auto_send", "ternlink.type", "0x02"),
            ("auto_send", "ternlink.autosend.index", "0|1"),
            ("auto_send", "ternlink.autosend.interval_low", "100|100"),
            ("auto_send", "ternlink.autosend.item_flags", "0x0002|0x0002"),
            ("auto_send", "ternlink.frame.id", "0x00000300|0x00000301"),
            ("auto_send", "can.id", ""),  # table entries, not bus frames
            ("bus_usage", "ternlink.bus_usage.channel", "1"),
            ("bus_usage", "ternlink.bus_usage.usage", "4321"),
            ("bus_usage", "ternlink.bus_usage.frame_count", "77"),
            ("bus_usage", "ternlink.bus_usage.end", "105000"),
            ("dev_state", "ternlink.state.kind", "2"),
            ("dev_state", "ternlink.state.text", "CAN0 running"),
            ("gps", "ternlink.gps.time_valid", "1"),
            ("gps", "ternlink.gps.time", "Nov 14, 2023 22:13:20.123456000 UTC"),
            ("gps", "ternlink.gps.coordinate1", "-123"),
            ("gps", "ternlink.gps.coordinate2", "11.576124"),
            ("gps", "ternlink.gps.speed", "55.5"),
            ("gps", "ternlink.gps.course", "90"),
            ("gps", "ternlink.gps.height", "100"),
            ("gps", "ternlink.gps.spare", "0x00000007"),
            ("lin", "ternlink.lin.pid", "0x15|0x15"),
            ("lin", "ternlink.lin.channel", "1|1"),
            ("lin", "ternlink.lin.data", "abcd|abcd"),
            ("lin", "ternlink.lin.checksum", "0x5a|0x5a"),
            ("lin", "ternlink.lin.flags.error_report", "0|1"),
            ("lin", "ternlink.lin.flags.error_bits", "0x0010"),
            # Only the data item is a bus frame for the LIN dissector.
            ("lin", "lin.frame_id", "0x15"),
            ("lin", "lin.checksum", "0x5a"),
            ("lin_sent", "ternlink.lin.flags.header_request", "1|0"),
            ("lin_sent", "ternlink.lin.flags.publish", "0|1"),
            ("lin_sent", "ternlink.lin.flags.checksum_mode", "0|1"),
            ("lin_sent", "lin.frame_id", ""),
            ("auth_req", "ternlink.type", "0x40"),
            ("auth_req", "ternlink.auth.tag", "1"),
            ("auth_req", "ternlink.auth.block", "000102030405060708090a0b0c0d0e0f"),
            ("auth_res", "ternlink.type", "0x41"),
            ("auth_res", "ternlink.auth.tag", "1"),
            ("identity_request", "ternlink.param", "0x02"),
            ("identity_request", "ternlink.request.is_response", "0"),
            ("identity_request", "ternlink.request.seq", "1"),
            ("identity_request", "ternlink.request.tid", "1"),
            ("identity_request", "ternlink.request.command", "1"),
            ("identity_response", "ternlink.request.is_response", "1"),
            ("identity_response", "ternlink.request.result", "1"),
            ("identity_response", "ternlink.request.answered_command", "1"),
            ("identity_response", "json.member_with_value", "Model:Simulated Device|Firmware:V1.00.00|"
                                                           "Hardware:V1.00.00|SN:SIM0000001"),
            ("state_request", "ternlink.request.seq", "2"),
            ("state_request", "ternlink.request.command", "2"),
            ("state_request", "json.member_with_value", "Type:1"),
            ("uds_request", "ternlink.request.command", "15"),
            ("uds_request", "ternlink.request.data", "22f190"),
            ("uds_response", "ternlink.request.answered_command", "15"),
            ("uds_response", "ternlink.request.data", "62f190"),
            ("keepalive_request", "ternlink.type", "0x80"),
            ("keepalive_request", "ternlink.dev.code", "0"),
            ("keepalive_request", "ternlink.dev.time", "1700000000000000"),
            ("keepalive_response", "ternlink.type", "0x81"),
            ("keepalive_response", "ternlink.length", "0"),
        ]
        self.assert_fields(capture, names, cases)

    def test_packets_the_library_builds_decode(self):
        library = load_samples("library")
        names = list(library)
        capture = self.tcp_capture("library", [library[n] for n in names])
        cases = [
            # 61 frames: 60 in the first packet, 1 in the second
            ("lib_can0", "ternlink.items", "60"),
            ("lib_can1", "ternlink.items", "1"),
            ("lib_can1", "ternlink.frame.id", "0x0000013c"),
            ("lib_can0", "ternlink.frame.flags.extended", "0|1" + "|0" * 58),
            ("lib_can0", "ternlink.frame.flags.echo_request", "0|0|1" + "|0" * 57),
            ("lib_canfd0", "ternlink.frame.flags.fd", "1|1"),
            ("lib_canfd0", "ternlink.frame.flags.brs", "1|0"),
            ("lib_canfd0", "ternlink.frame.flags.echo_request", "1|1"),  # echo for every frame
            ("lib_canfd0", "ternlink.frame.channel", "1|1"),
            ("lib_canfd0", "can.id", "1110|1111"),
            ("lib_auto_send", "ternlink.autosend.index", "4"),
            ("lib_auto_send", "ternlink.autosend.interval_low", "100"),
            ("lib_auto_send", "ternlink.frame.timestamp", "1000"),
            ("lib_echo", "ternlink.frame.flags.echo", "1"),
            ("lib_echo", "ternlink.frame.flags.echo_request", "0"),
            ("lib_lin_header0", "ternlink.lin.flags.header_request", "1"),
            ("lib_lin_header0", "ternlink.lin.pid", "0x21"),
            ("lib_lin_publish0", "ternlink.lin.flags.publish", "1"),
            ("lib_lin_publish0", "ternlink.lin.flags.checksum_mode", "1"),
            ("lib_lin_publish0", "ternlink.lin.data", "0100"),
            ("lib_lin_subscribe0", "ternlink.lin.flags.publish", "0"),
            ("lib_lin_subscribe0", "ternlink.lin.flags.checksum_mode", "2"),
            ("lib_lin_subscribe0", "ternlink.lin.len", "255"),
            ("lib_auth", "ternlink.auth.tag", "9"),
            ("lib_request", "ternlink.request.seq", "6"),
            ("lib_request", "ternlink.request.tid", "5"),
            ("lib_request", "ternlink.request.command", "4"),
            ("lib_request", "json.member_with_value", "Chn:0"),
            ("lib_emulated_response", "ternlink.request.answered_command", "4"),
            ("lib_emulated_response", "json.member_with_value", "Size:0|Remain:0"),
            ("lib_keepalive_response", "ternlink.type", "0x81"),
        ]
        self.assert_fields(capture, names, cases)

    def test_error_items_decode_code_classes_and_counters(self):
        capture = self.tcp_capture("errors", [self.samples["errors"]])
        fields = ["ternlink.error.code", "ternlink.error.detail", "ternlink.error.subcode", "ternlink.error.rx_count",
                  "ternlink.error.tx_count", "ternlink.error.type", "ternlink.error.subtype",
                  "ternlink.error.node_state", "ternlink.error.record_code", "ternlink.error.record_detail",
                  "ternlink.frame.flags.error", "can.id"]
        row = self.tshark.fields(capture, fields)[0]
        items = list(zip(*(row[f].split("|") for f in fields[5:10])))
        # type, sub-type, node state, channel error code and detail, per item in order
        # (channel 3, counters 10 and 20, unless the case says otherwise).
        expected = [
            ("1", "1", "1", "0x00000004", "0x00"),  # E1 01
            ("1", "2", "1", "0x00000004", "0xc3"),  # E1 02: the channel goes into the detail
            ("1", "3", "1", "0x00000004", "0xc8"),  # E1 04
            ("1", "4", "1", "0x00000004", "0x40"),  # E1 08
            ("1", "5", "1", "0x00000004", "0x80"),  # E1 10
            ("1", "6", "1", "0x00000004", "0xdc"),  # E1 20
            ("2", "2", "1", "0x00000001", "0x00"),  # E1 40
            ("2", "2", "1", "0x00000001", "0x00"),  # E1 80
            ("1", "8", "0", "0x00000002", "0x00"),  # E2
            ("1", "8", "0", "0x00000004", "0xd6"),  # E3
            ("1", "8", "0", "0x00000020", "0x00"),  # E4: bus off
            ("1", "6", "0", "0x00000004", "0xdc"),  # E5
            ("2", "1", "0", "0x00000000", "0x00"),  # E6 sub 1
            ("2", "2", "0", "0x00000000", "0x00"),  # E6 sub 2
            ("2", "3", "0", "0x00000000", "0x00"),  # E6 sub 3
            ("2", "4", "0", "0x00000000", "0x00"),  # E6 sub 4
            ("2", "4", "0", "0x00000000", "0x00"),  # E6 sub 5
            ("3", "1", "0", "0x000000e7", "0x00"),  # E7 sub 1: the code is kept as it is
            ("3", "2", "0", "0x000000e7", "0x00"),  # E7 sub 2
            ("0", "0", "0", "0x00000004", "0xc0"),  # FF
            ("1", "1", "4", "0x00000004", "0x00"),  # E1 01 with the transmit counter at 255: bus off
            ("0", "0", "0", "0x000000e8", "0x00"),  # a code outside the table
            ("0", "8", "1", "0x00000010", "0x00"),  # E1 with length 1: the detail reads as 0
        ]
        self.assertEqual(items, expected)
        self.assertEqual(row["ternlink.error.rx_count"].split("|")[:3], ["10", "10", "10"])
        self.assertEqual(row["ternlink.error.tx_count"].split("|")[20], "255")
        # The item of length 1 shows only its code byte.
        self.assertEqual(len(row["ternlink.error.code"].split("|")), 23)
        self.assertEqual(len(row["ternlink.error.detail"].split("|")), 22)
        self.assertEqual(row["ternlink.frame.flags.error"], "|".join(["1"] * 23))
        # Error items carry no bus frame: nothing goes to the CAN dissector.
        self.assertEqual(row["can.id"], "")

    def test_tcp_reassembly_of_split_and_glued_packets(self):
        canfd = self.packet("canfd")
        gps = self.packet("gps")
        state = self.packet("state_request")
        cut1, cut2 = 3, len(canfd) - 10
        capture = self.tcp_capture("segments", [
            # one packet over three segments, the first of them shorter than a head
            ("d", canfd[:cut1]), ("d", canfd[cut1:cut2]), ("d", canfd[cut2:]),
            # two packets in one segment
            ("d", self.packet("can") + gps),
            # the end of one packet and the start of the next in one segment
            ("l", state[:5]), ("l", state[5:] + self.packet("identity_request")[:4]),
            ("l", self.packet("identity_request")[4:]),
        ])
        rows = self.tshark.fields(capture, ["frame.number", "ternlink.type", "ternlink.frame.id", "can.id",
                                            "ternlink.request.command", "tcp.reassembled.length"])
        self.assertEqual([r["ternlink.type"] for r in rows], ["0x01", "0x00|0x05", "0x50", "0x50"])
        self.assertEqual(rows[0]["ternlink.frame.id"], "0x00000456|0x00000321")
        self.assertEqual(rows[0]["can.id"], "1110|801")
        self.assertEqual(rows[0]["tcp.reassembled.length"], str(len(canfd)))
        self.assertEqual(rows[1]["ternlink.frame.id"], "0x00000123|0x18daf110|0x000007ff")
        self.assertEqual([r["ternlink.request.command"] for r in rows[2:]], ["2", "1"])
        self.assert_healthy(capture)

    def test_damage_is_reported_and_the_stream_resynchronises(self):
        can = self.packet("can")
        gps = self.packet("gps")
        bad_check = can[:-1] + bytes([can[-1] ^ 0x01])
        # A compressed packet whose zlib stream is cut short, with a right check byte.
        compressed = self.packet("can_compressed")
        broken_zlib = bytearray(compressed[:6] + compressed[6:26])
        broken_zlib[4:6] = (20).to_bytes(2, "big")
        broken_zlib = with_check(broken_zlib)
        # A head that fails its rule: an authentication block of 15 bytes.
        bad_head = self.packet("auth_req")[:4] + b"\x00\x0f"
        # A damaged packet with a whole packet inside it: the receiver finds the inner one.
        wrapper = bytearray(b"\x55\x50\x00\x00" + (len(gps) + 4).to_bytes(2, "big") + b"\x01\x02" + gps + b"\x00\x00")
        wrapper = bytes(wrapper) + bytes([xor(wrapper) ^ 0xFF])
        # expert infos raised, datagram, the packet types still decoded in it
        cases = [
            ({"bad_check"}, bad_check + gps, "0x00|0x05"),
            ({"inflate_failed"}, broken_zlib + gps, "0x00|0x05"),
            ({"bad_head"}, bad_head + gps, "0x05"),
            ({"garbage"}, b"\x01\x02\x03" + gps, "0x05"),
            ({"length_beyond_data"}, gps + can[:40], "0x05|0x00"),
            # the bytes after the inner packet are skipped up to the next start byte
            ({"bad_check", "garbage"}, wrapper, "0x05"),
        ]
        capture = self.udp_capture("damage", [c[1] for c in cases])
        experts = sorted(set().union(*(c[0] for c in cases)))
        fields = ["ternlink.type", "ternlink.check.status", "can.id"] + ["ternlink.expert." + x for x in experts]
        rows = self.tshark.fields(capture, fields)
        self.assertEqual(len(rows), len(cases))
        for (raised, _, types), row in zip(cases, rows):
            with self.subTest(experts=raised, types=types):
                self.assertEqual(row["ternlink.type"], types)
                self.assertEqual({x for x in experts if row["ternlink.expert." + x]}, raised)
        # A packet the receiver drops hands no frame to the CAN dissector.
        self.assertEqual(rows[0]["ternlink.check.status"], "0|1")
        self.assertEqual(rows[0]["can.id"], "")

    def test_heuristic_and_port_preferences(self):
        other_tcp = ("127.0.0.2", 40123)
        packets = [self.samples[n] for n in ("identity_request", "identity_response", "can", "gps")]
        tcp = self.tcp_capture("other-port", packets, server=other_tcp)
        udp = self.udp_capture("other-port-udp", [p for _, p in packets], port=40124)
        # prefs, decoded packet types over TCP, over UDP
        cases = [
            ((), "0x50 0x50 0x00 0x05", "0x50 0x50 0x00 0x05"),
            (("ternlink.heuristic:FALSE",), "", ""),
            (("ternlink.heuristic:FALSE", "ternlink.tcp_ports:40123", "ternlink.udp_ports:40124"),
             "0x50 0x50 0x00 0x05", "0x50 0x50 0x00 0x05"),
        ]
        for prefs, over_tcp, over_udp in cases:
            with self.subTest(prefs=prefs):
                got_tcp = " ".join(r["ternlink.type"] for r in self.tshark.fields(tcp, ["ternlink.type"], prefs=prefs))
                got_udp = " ".join(r["ternlink.type"] for r in self.tshark.fields(udp, ["ternlink.type"], prefs=prefs))
                self.assertEqual(got_tcp, over_tcp)
                self.assertEqual(got_udp, over_udp)
        # Bytes that merely start with the start byte are not taken for the protocol.
        noise = self.udp_capture("noise", [b"\x55" + bytes(range(40)), b"\x55\x00\x00\x00\x00\x18" + bytes(30)],
                                 port=40125)
        self.assertEqual(self.tshark.fields(noise, ["ternlink.type"]), [])

    def test_traffic_stream_cut_anywhere_decodes_every_packet(self):
        traffic = load_samples("traffic", "400")
        stream = b"".join(p for _, p in traffic.values())
        cuts = random.Random(16)
        segments = []
        pos = 0
        while pos < len(stream):
            size = cuts.choice([1, 2, 5, 7, 50, 300, 1400, 3000])
            segments.append(("d", stream[pos:pos + size]))
            pos += size
        capture = self.tcp_capture("traffic", segments)
        rows = self.tshark.fields(capture, ["ternlink.type", "ternlink.check.status", "ternlink.frame.flags.error",
                                            "ternlink.gps.spare"])
        types = [t for r in rows for t in r["ternlink.type"].split("|") if t]
        expected = ["0x%02x" % p[1] for _, p in traffic.values()]
        self.assertEqual(types, expected)
        self.assertNotIn("0", "|".join(r["ternlink.check.status"] for r in rows).split("|"))
        self.assertTrue(any(r["ternlink.frame.flags.error"] for r in rows))
        self.assert_healthy(capture)

    def test_capture_of_the_demo_against_the_simulator(self):
        """The demo and the simulator on the loopback interface of a namespace of their own;
        the simulator listens on a free port, so the heuristic finds the protocol."""
        capture = self.path("demo").replace(".pcap", ".pcapng")
        script = os.path.join(ROOT, "tests", "wireshark", "capture_demo.sh")
        netns = os.path.join(ROOT, "tests", "support", "netns.sh")
        if shutil.which("dumpcap") is None:
            self.skipTest("dumpcap missing")
        result = subprocess.run([netns, script, BUILD, capture], capture_output=True, text=True, timeout=120)
        if result.returncode == NO_NETWORK_NAMESPACE:
            self.skipTest("no network namespace can be made here")
        if result.returncode != 0 and not os.path.exists(capture):
            self.skipTest("no capture in a network namespace here: " + result.stderr.strip()[-300:])
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = self.tshark.fields(capture, ["ternlink.type", "ternlink.check.status", "ternlink.compressed",
                                            "ternlink.frame.flags.echo_request", "ternlink.frame.flags.echo",
                                            "ternlink.request.answered_command", "can.id"])
        values = {field: {v for r in rows for v in r[field].split("|") if v} for field in rows[0]}
        # Everything the simulator sends and the library answers or sends of its own.
        self.assertLessEqual({"0x00", "0x01", "0x03", "0x04", "0x05", "0x06", "0x50", "0x80", "0x81"},
                             values["ternlink.type"])
        self.assertEqual(values["ternlink.check.status"], {"1"})
        self.assertIn("1", values["ternlink.compressed"])
        # The demo's transmitted frames ask for an echo, and the simulator's echoes carry it.
        self.assertIn("1", values["ternlink.frame.flags.echo_request"])
        self.assertIn("1", values["ternlink.frame.flags.echo"])
        self.assertLessEqual({"1", "2"}, values["ternlink.request.answered_command"])
        self.assertTrue(values["can.id"])
        self.assert_healthy(capture)


def main():
    global BUILD
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", default=BUILD)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    result = program.result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    # The line the CI stage reads its counts from.
    print("wireshark tests: %d passed, %d failed, %d skipped" % (result.testsRun - failed - skipped, failed, skipped))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
