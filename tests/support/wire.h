// Device-side packets written out field by field for tests: header, big-endian
// items, XOR check byte. Independent of the library's own builders.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ternlink::test {

// The 32-byte block of an authentication exchange as the tests' device sends it: a
// 16-byte key 0x10 to 0x1F, then 0xEE.
inline std::array<uint8_t, 32> AuthBlock() {
    std::array<uint8_t, 32> block{};
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i < 16 ? 0x10 + i : 0xEE);
    }
    return block;
}

using Bytes = std::vector<uint8_t>;

inline void PutBE(Bytes& out, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// 0x55, type, param, 0, length (BE), payload, XOR of everything before. A test of
// damaged heads may announce a length other than the payload's.
inline Bytes Packet(uint8_t type, uint8_t param, const Bytes& payload, int announcedLength = -1) {
    Bytes out{0x55, type, param, 0};
    PutBE(out, announcedLength < 0 ? payload.size() : static_cast<uint16_t>(announcedLength), 2);
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (uint8_t b : out) {
        check ^= b;
    }
    out.push_back(check);
    return out;
}

struct WireFrame {
    uint64_t timestamp = 0;
    uint32_t id = 0;
    uint16_t flags = 0;
    uint8_t channel = 0;
    uint8_t len = 0;
    std::vector<uint8_t> data = {};
};

// One 24-byte classic item, or an 80-byte item when fd is set.
inline void PutFrame(Bytes& out, const WireFrame& f, bool fd) {
    PutBE(out, f.timestamp, 8);
    PutBE(out, f.id, 4);
    PutBE(out, f.flags, 2);
    out.push_back(f.channel);
    out.push_back(f.len);
    const size_t size = fd ? 64 : 8;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(i < f.data.size() ? f.data[i] : 0);
    }
}

// The payload as one zlib stream, as a device compresses it (empty if zlib fails).
inline Bytes Compress(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

inline Bytes CanPacket(std::initializer_list<WireFrame> frames, bool fd = false) {
    Bytes payload;
    for (const WireFrame& f : frames) {
        PutFrame(payload, f, fd);
    }
    return Packet(fd ? 0x01 : 0x00, 0, payload);
}

}  // namespace ternlink::test
