// The packet format shared by the library and the devices, in both directions and
// over every transport:
//
//   0x55 | type | param | 0 | length (u16, big-endian) | payload (length bytes) | check
//
// where check is the XOR of every byte before it. A packet is always length + 7 bytes.
// Every multi-byte integer inside a packet is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ternlink {

// One complete packet, from the start byte through the check byte.
using PacketBytes = std::vector<uint8_t>;

inline constexpr uint8_t PACKET_START = 0x55;
inline constexpr size_t PACKET_HEAD_SIZE = 6;
// Header plus check byte: a packet is its payload length plus this.
inline constexpr size_t PACKET_OVERHEAD = PACKET_HEAD_SIZE + 1;

// Packet type codes (the type byte).
// generated from facts/packet_types.txt by scripts/facts.py: packet types
inline constexpr uint8_t PACKET_TYPE_CAN = 0x00;
inline constexpr uint8_t PACKET_TYPE_CANFD = 0x01;
inline constexpr uint8_t PACKET_TYPE_AUTO_SEND = 0x02;
inline constexpr uint8_t PACKET_TYPE_BUS_USAGE = 0x03;
inline constexpr uint8_t PACKET_TYPE_DEV_STATE = 0x04;
inline constexpr uint8_t PACKET_TYPE_GPS = 0x05;
inline constexpr uint8_t PACKET_TYPE_LIN = 0x06;
inline constexpr uint8_t PACKET_TYPE_AUTH_REQ = 0x40;
inline constexpr uint8_t PACKET_TYPE_AUTH_RES = 0x41;
inline constexpr uint8_t PACKET_TYPE_REQUEST = 0x50;
inline constexpr uint8_t PACKET_TYPE_DEV_REQ = 0x80;
inline constexpr uint8_t PACKET_TYPE_DEV_RES = 0x81;
// end of generated packet types
// What the accessors answer for a packet whose head is invalid.
inline constexpr uint8_t PACKET_TYPE_INVALID = 0xFF;

// param of PACKET_TYPE_CAN and PACKET_TYPE_CANFD: the payload is one zlib stream.
inline constexpr uint8_t PACKET_PARAM_COMPRESSED = 0x01;
// param of PACKET_TYPE_REQUEST: bit 0 marks a response, bits 1-3 carry the seq.
inline constexpr uint8_t PACKET_PARAM_RESPONSE = 0x01;

// The flag word of CAN and CAN FD items (host order).
inline constexpr uint16_t CAN_FLAG_TX_TYPE_MASK = 0x0003;
inline constexpr uint16_t CAN_FLAG_ECHO = 0x0004;
inline constexpr uint16_t CAN_FLAG_ECHO_REQUEST = 0x0008;
inline constexpr uint16_t CAN_FLAG_FD = 0x0010;
inline constexpr uint16_t CAN_FLAG_REMOTE = 0x0020;
inline constexpr uint16_t CAN_FLAG_EXTENDED = 0x0040;
inline constexpr uint16_t CAN_FLAG_ERROR = 0x0080;
inline constexpr uint16_t CAN_FLAG_BRS = 0x0100;
inline constexpr uint16_t CAN_FLAG_ESI = 0x0200;
inline constexpr uint16_t CAN_FLAG_DELAYED = 0x0400;

// The flag word of LIN items (host order).
inline constexpr uint16_t LIN_FLAG_DIRECTION = 0x0001;  // received items
inline constexpr uint16_t LIN_FLAG_PUBLISH = 0x0001;    // sent items: a publish entry
inline constexpr uint16_t LIN_FLAG_ERROR = 0x0002;      // received items: an error report
inline constexpr uint16_t LIN_FLAG_HEADER = 0x0002;     // sent items: a header request

// Packing limits of the builders; no built packet exceeds 1447 bytes.
inline constexpr uint32_t CAN_ITEMS_PER_PACKET = 60;
inline constexpr uint32_t CANFD_ITEMS_PER_PACKET = 18;
inline constexpr uint32_t LIN_ITEMS_PER_PACKET = 60;
inline constexpr uint32_t AUTO_SEND_ITEMS_PER_PACKET = 10;

// At most this many bytes come out of one compressed packet.
inline constexpr size_t DECOMPRESS_LIMIT = 800000;

}  // namespace ternlink
