#!/usr/bin/env python3
"""Writes the seed corpus of the packet fuzzer: valid packets of every type, alone and
in streams with garbage, damage and odd splits.

Usage: gen_fuzz_seeds.py OUTDIR

Each seed is the fuzz target's input: four bytes that seed the split points, then the
byte stream. Packets are framed here from the format itself (start byte, type, param,
0, big-endian length, payload, XOR check byte), independently of the library.
"""
import os
import struct
import sys
import zlib

CAN, CANFD, AUTO_SEND, BUS_USAGE, DEV_STATE, GPS, LIN = 0, 1, 2, 3, 4, 5, 6
AUTH_REQ, AUTH_RES, REQUEST, DEV_REQ, DEV_RES = 0x40, 0x41, 0x50, 0x80, 0x81


def packet(ptype, param, payload, length=None):
    length = len(payload) if length is None else length
    body = bytes([0x55, ptype, param, 0]) + struct.pack(">H", length) + payload
    check = 0
    for b in body:
        check ^= b
    return body + bytes([check])


def can_item(ts, can_id, flags, channel, data, width=8):
    data = bytes(data)
    return struct.pack(">QIHBB", ts, can_id, flags, channel, len(data)) + data.ljust(width, b"\0")


def fd_item(ts, can_id, flags, channel, data):
    return can_item(ts, can_id, flags, channel, data, 64)


def gps_item(time, c1, c2, speed, course, height, spare=0):
    return struct.pack(">QIIIIII", time, c1, c2, speed, course, height, spare)


def lin_item(ts, channel, pid, flags, data, checksum):
    data = bytes(data)
    return struct.pack(">QBBH", ts, channel, pid, flags) + b"\x12\x34" + bytes([len(data)]) + \
        data.ljust(8, b"\0") + bytes([checksum])


def bus_usage(begin, end, channel, usage, frames):
    return struct.pack(">QQBBHI", begin, end, channel, 0, usage, frames)


def auto_send_item(index, enable, interval, frame):
    return struct.pack(">BBHHH", index, enable, interval & 0xFFFF, 0, 2) + frame


def error_item(code, detail=0, sub=0, rx=0, tx=0, length=5, channel=0):
    return can_item(1000, 0, 0x0080, channel, bytes([code, detail, sub, rx, tx])[:length])


def seeds():
    frames = b"".join(can_item(i, 0x100 + i, 0x0040 if i % 2 else 0, i % 4, range(i % 9)) for i in range(60))
    fds = b"".join(fd_item(i, 0x200 + i, 0x0310, 1, range(i * 3 % 65)) for i in range(18))
    gps_time = (1 << 63) + 1700000000123456
    errors = [error_item(0xE1, d, 0, 10, 20) for d in (1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 3)]
    errors += [error_item(c) for c in (0xE2, 0xE3, 0xE4, 0xE5, 0xFF, 0xE8, 0x00)]
    errors += [error_item(0xE6, 0, s) for s in range(7)] + [error_item(0xE7, 0, s) for s in range(4)]
    errors += [error_item(0xE1, 1, 0, 7, 255), error_item(0xE1, 1, 0, 100, 5), error_item(0xE1, length=1)]
    request = packet(REQUEST, 3 << 1, bytes([7, 1]))

    yield "can_one", packet(CAN, 0, can_item(0x0102030405060708, 0x123, 0x0040, 1, range(8)))
    yield "can_full", packet(CAN, 0, frames)
    yield "can_remainder", packet(CAN, 0, frames[:48] + b"\xEE\xFF")
    yield "can_echo_request", packet(CAN, 0, can_item(5, 0x7FF, 0x000C, 0, b"\x01"))
    yield "can_errors", packet(CAN, 0, b"".join(errors))
    yield "can_compressed", packet(CAN, 1, zlib.compress(frames * 40))
    yield "can_bomb", packet(CAN, 1, zlib.compress(bytes(800001)))
    yield "can_damaged_zlib", packet(CAN, 1, zlib.compress(frames)[:-9] + b"\x00" * 9)
    yield "canfd_full", packet(CANFD, 0, fds)
    yield "canfd_classic_and_echo", packet(CANFD, 0, fd_item(9, 0x55, 0x0008, 2, b"\x01\x02") +
                                          fd_item(9, 0x56, 0x0094, 2, b"\xE1\x01\x00\x01\x02"))
    yield "canfd_compressed", packet(CANFD, 1, zlib.compress(fds * 5))
    yield "auto_send", packet(AUTO_SEND, 0, auto_send_item(1, 1, 100, fd_item(1000, 0x7FF, 0x0010, 0, b"\xAA")))
    yield "bus_usage", packet(BUS_USAGE, 0, bus_usage(10, 500, 2, 0x1234, 77))
    yield "bus_usage_two", packet(BUS_USAGE, 0, bus_usage(1, 2, 0, 1, 1) * 2)
    yield "dev_state", packet(DEV_STATE, 2, b'{"State":1}\0')
    yield "gps", packet(GPS, 0, gps_item(gps_time, (1 << 30) | 123000000, (1 << 31) | 45500000,
                                         (1 << 31) | 555, (1 << 31) | 90250000, (1 << 31) | 1100, 0xDEADBEEF) +
                        gps_item(1700000000123456, 0, 0, 0, 0, 0))
    yield "lin", packet(LIN, 0, lin_item(12345, 1, 0x2A, 0x0001, b"\xC1\xC2", 0x5A) +
                        lin_item(1, 5, 0x15, 0x0002 | (0xA5 << 2), b"\xD1", 0x66))
    yield "auth_req", packet(AUTH_REQ, 5, bytes(range(16)))
    yield "auth_res", packet(AUTH_RES, 5, bytes(range(16, 32)))
    for command, body in ((1, b""), (2, b'{"Type":1}\0'), (3, b'{"Chn":0,"Offset":0,"Num":4}\0'), (4, b""), (9, b"")):
        yield "request_%d" % command, packet(REQUEST, 3 << 1, bytes([command, command]) + body)
    yield "response", packet(REQUEST, (3 << 1) | 1, b"\x07\x01" + b'{"Remain":3}\0')
    yield "request_short", packet(REQUEST, 0, b"\x01")
    yield "dev_req", packet(DEV_REQ, 0, struct.pack(">Q", 123456789))
    yield "dev_req_bit7", packet(DEV_REQ, 0x80, struct.pack(">Q", 1))
    yield "dev_req_bad", packet(DEV_REQ, 1, b"\x00" * 4)
    yield "dev_res", packet(DEV_RES, 0, b"")
    yield "dev_res_bad", packet(DEV_RES, 0, b"\x00" * 4)
    # Streams: garbage, an invalid head, a bad check byte with a packet inside, runs.
    inner_damaged = bytes([0x55, REQUEST, 0, 0, 0, len(request)]) + request + b"\x00"
    yield "stream_resync", b"\x00\x13\x55\x99" + packet(CAN, 0, b"") + inner_damaged + \
        packet(GPS, 0, b"") + b"\x55" * 40 + request
    yield "stream_many", b"".join(packet(REQUEST, (i % 8) << 1, bytes([i, 2]) + b"x" * i) for i in range(120))
    yield "stream_split_head", packet(CAN, 0, frames[:24]) + packet(CAN, 0, frames[:24])[:5]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_fuzz_seeds.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    count = 0
    for name, stream in seeds():
        # Three split patterns per stream: one block, small blocks, other small blocks.
        for tag, split in (("whole", 0x80000000), ("split_a", 0x00000001), ("split_b", 0x12345678)):
            with open(os.path.join(out, "%s_%s" % (name, tag)), "wb") as f:
                f.write(struct.pack("<I", split) + stream)
            count += 1
    print("%d seeds in %s" % (count, out))


if __name__ == "__main__":
    main()
