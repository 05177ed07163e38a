// The payload of a received packet as far as its bytes are really there: the
// announced length, cut to what follows the head. Packets from the stream decoder
// always hold their whole payload; packets from elsewhere may not.
// Internal to the protocol layer; callers have validated the head.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Replaces the content of items with the whole items found in size bytes at source
// (a trailing partial item is ignored), each converted from its wire form by
// fromWire(wire bytes of one item, item), which sets every field. Returns their number.
// One pass: every byte is read once and written once. The vector is sized, not cleared
// first, so a vector kept from packet to packet is never zero-filled before it is
// overwritten (only growth past its previous size is).
template <typename Item, typename FromWire>
int32_t DecodeItems(const uint8_t* source, size_t size, std::vector<Item>& items, FromWire fromWire) {
    const size_t n = size / sizeof(Item);
    items.resize(n);
    Item* out = items.data();
    for (size_t i = 0; i < n; ++i) {
        fromWire(source + i * sizeof(Item), out[i]);
    }
    return static_cast<int32_t>(n);
}

}  // namespace ternlink::payload
