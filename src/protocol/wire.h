// Reading and writing big-endian fields at any byte offset of a packet.
// Internal to the protocol layer.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/packet_types.h"
#include "transport/byte_order.h"

namespace ternlink::wire {

inline uint16_t LoadBe16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return cc_ntohs(v);
}

inline uint32_t LoadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return cc_ntohl(v);
}

inline uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return cc_ntohll(v);
}

// The announced payload length of a head of at least six bytes.
inline uint16_t HeadLength(const uint8_t* head) { return LoadBe16(head + 4); }

// Appends a record's bytes as they are.
template <typename T>
inline void AppendRaw(PacketBytes& out, const T& value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Appends the six header bytes: start, type, param, 0, length (big-endian).
inline void AppendHead(PacketBytes& out, uint8_t type, uint8_t param, uint16_t length) {
    const size_t at = out.size();
    out.resize(at + PACKET_HEAD_SIZE);
    out[at] = PACKET_START;
    out[at + 1] = type;
    out[at + 2] = param;
    out[at + 3] = 0;
    out[at + 4] = static_cast<uint8_t>(length >> 8);
    out[at + 5] = static_cast<uint8_t>(length & 0xFF);
}

// Rewrites the length field of a packet whose head is already written.
inline void PatchLength(PacketBytes& packet, uint16_t length) {
    packet[4] = static_cast<uint8_t>(length >> 8);
    packet[5] = static_cast<uint8_t>(length & 0xFF);
}

}  // namespace ternlink::wire
