"""Writes classic pcap files of Ethernet, IPv4 and TCP or UDP packets.

Enough for the dissector tests: a TCP connection with its handshake and segments whose
sequence numbers follow the bytes sent, so Wireshark reassembles the stream, and
plain UDP datagrams. Checksums are left 0, which Wireshark does not check by default.
"""
import struct

LINKTYPE_ETHERNET = 1


def _ip_bytes(text):
    return bytes(int(part) for part in text.split("."))


class Capture:
    def __init__(self):
        self.records = []
        self.time_us = 1_700_000_000_000_000

    def _frame(self, src_ip, dst_ip, proto, l4):
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), len(self.records) & 0xFFFF, 0x4000, 64, proto, 0,
                         _ip_bytes(src_ip), _ip_bytes(dst_ip))
        ether = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
        self.time_us += 1000
        self.records.append((self.time_us, ether + ip + l4))

    def udp(self, src, dst, payload):
        """One datagram from src to dst, each an (address, port) pair."""
        l4 = struct.pack(">HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
        self._frame(src[0], dst[0], 17, l4)

    def tcp_segment(self, src, dst, seq, ack, flags, payload=b""):
        l4 = struct.pack(">HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0,
                         0) + payload
        self._frame(src[0], dst[0], 6, l4)

    def write(self, path):
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, LINKTYPE_ETHERNET))
            for time_us, data in self.records:
                seconds, micros = divmod(time_us, 1_000_000)
                out.write(struct.pack("<IIII", seconds, micros * 1000, len(data), len(data)))
                out.write(data)


SYN, ACK, PSH = 0x02, 0x10, 0x08


class TcpConnection:
    """One connection in a Capture: the client opens it, then either side sends."""

    def __init__(self, capture, client, server):
        self.capture = capture
        self.ends = {"client": client, "server": server}
        self.next_seq = {"client": 1000, "server": 5000}
        capture.tcp_segment(client, server, 999, 0, SYN)
        capture.tcp_segment(server, client, 4999, 1000, SYN | ACK)
        capture.tcp_segment(client, server, 1000, 5000, ACK)

    def send(self, side, payload):
        """One segment with payload from side ("client" or "server")."""
        other = "server" if side == "client" else "client"
        self.capture.tcp_segment(self.ends[side], self.ends[other], self.next_seq[side], self.next_seq[other],
                                 PSH | ACK, payload)
        self.next_seq[side] += len(payload)
