// How the flag word of a frame item maps onto the public frame records.
// Internal to the protocol layer.
#pragma once

#include <cstdint>

#include "protocol/packet_types.h"
#include "ternlink.h"

namespace ternlink::frame_bits {

// The public identifier word: identifier, then error (bit 29), remote (bit 30) and
// extended (bit 31) from the item's flags.
inline uint32_t IdentifierWord(uint32_t id, uint16_t flags) {
    return id | ((flags & CAN_FLAG_EXTENDED) ? YCAN_ID_EXTENDED : 0) |
           ((flags & CAN_FLAG_REMOTE) ? YCAN_ID_REMOTE : 0) | ((flags & CAN_FLAG_ERROR) ? YCAN_ID_ERROR : 0);
}

// The public CAN FD frame flags: bit-rate switch in bit 0, error-state indicator in bit 1.
inline uint8_t FdFrameFlags(uint16_t flags) {
    return static_cast<uint8_t>(((flags & CAN_FLAG_BRS) ? YCAN_FRAME_BRS : 0) |
                                ((flags & CAN_FLAG_ESI) ? YCAN_FRAME_ESI : 0));
}

// Copies the fields a classic and a CAN FD item share (all but the data bytes).
template <typename From, typename To>
inline void CopyItemHead(const From& from, To& to) {
    to.timestamp = from.timestamp;
    to.id = from.id;
    to.flags = from.flags;
    to.channel = from.channel;
    to.len = from.len;
}

}  // namespace ternlink::frame_bits
