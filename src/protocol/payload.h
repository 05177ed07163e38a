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
// (a trailing partial item is ignored), converting each in place with toHost.
// Returns their number.
template <typename Item, typename ToHost>
int32_t DecodeItems(const uint8_t* source, size_t size, std::vector<Item>& items, ToHost toHost) {
    const size_t n = size / sizeof(Item);
    items.resize(n);
    if (n != 0) {
        std::memcpy(items.data(), source, n * sizeof(Item));
    }
    for (Item& item : items) {
        toHost(item);
    }
    return static_cast<int32_t>(n);
}

}  // namespace ternlink::payload
