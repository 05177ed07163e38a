// The payload of a received packet as far as its bytes are really there: the
// announced length, cut to what follows the head. Packets from the stream decoder
// always hold their whole payload; packets from elsewhere may not.
// Internal to the protocol layer; callers have validated the head.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "protocol/packet_types.h"
#include "protocol/wire.h"

namespace ternlink::payload {

inline const uint8_t* Begin(const PacketBytes& packet) { return packet.data() + PACKET_HEAD_SIZE; }

inline size_t Size(const PacketBytes& packet) {
    return std::min<size_t>(wire::HeadLength(packet.data()), packet.size() - PACKET_HEAD_SIZE);
}

// Whole packet exactly as announced: head, length bytes, check byte.
inline bool IsExact(const PacketBytes& packet) {
    return packet.size() == wire::HeadLength(packet.data()) + PACKET_OVERHEAD;
}

}  // namespace ternlink::payload
