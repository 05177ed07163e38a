// Items as they travel inside packets and as they are kept after decoding.
//
// On the wire every multi-byte field is big-endian; the decoders of CPacketUtil turn
// them into these records in host order, and the builders of CPacketEncoder write
// them back. The layouts are natural (no padding) and fixed; the static_asserts below
// pin every offset the wire format depends on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ternlink.h"

namespace ternlink {

// One classic CAN frame (PACKET_TYPE_CAN), or an error frame when flags carry
// CAN_FLAG_ERROR.
struct _tagPacketDataCAN {
    uint64_t timestamp;  // device time on receipt; microseconds or a delay on send
    uint32_t id;         // 29 bits used
    uint16_t flags;      // CAN_FLAG_*
    uint8_t channel;
    uint8_t len;  // data length code, 0-8
    uint8_t data[8];
};

// One CAN or CAN FD frame (PACKET_TYPE_CANFD); a classic frame lacks CAN_FLAG_FD.
struct _tagPacketDataCANFD {
    uint64_t timestamp;
    uint32_t id;
    uint16_t flags;
    uint8_t channel;
    uint8_t len;  // number of data bytes, 0-64
    uint8_t data[64];
};

// One GPS fix (PACKET_TYPE_GPS).
//   time: bit 63 valid, bits 0-55 microseconds since 1970-01-01 UTC.
//   coordinate1/2: bit 31 valid, bit 30 negative, bits 0-27 millionths of a degree.
//   speed: bit 31 valid, bits 0-15 tenths. course: bit 31 valid, bits 0-30 millionths.
//   height: bit 31 valid, bits 0-15 value + 1000.
struct _tagPacketDataGPS {
    uint64_t time;
    uint32_t coordinate1;
    uint32_t coordinate2;
    uint32_t speed;
    uint32_t course;
    uint32_t height;
    uint32_t spare;
};

// One LIN frame (PACKET_TYPE_LIN). reserved is carried without byte swapping.
struct _tagPacketDataLIN {
    uint64_t timestamp;
    uint8_t channel;
    uint8_t pid;
    uint16_t flags;  // LIN_FLAG_*; bits 2-9 error bits of an error report
    uint16_t reserved;
    uint8_t len;
    uint8_t data[8];
    uint8_t checksum;
};

// One bus-usage report (PACKET_TYPE_BUS_USAGE); in host order it is the public record.
using BusUsageItem = tagYCANBusUsage;

// One entry of a device's periodic-send table (PACKET_TYPE_AUTO_SEND), also the host
// form of an entry read back from the device.
struct AutoSendItem {
    uint8_t index;  // 0-31
    uint8_t enable;
    uint16_t intervalLow;
    uint16_t reserved;
    uint16_t itemFlags;  // bit 1: frame.timestamp holds the interval times 10
    _tagPacketDataCANFD frame;
};

// One entry of a channel's periodic-send list kept by the device.
struct AutoSendListEntry {
    uint16_t reserved;  // 0; sent as the item's reserved field
    uint32_t kind;      // 0 classic frame (record.can), otherwise CAN FD (record.canfd)
    union {
        tagYCANAutoSend can;
        tagYCANAutoSendFD canfd;
    } record;
};

// A request carried in PACKET_TYPE_REQUEST, in either direction.
struct DevRequest {
    uint8_t tid = 0;
    uint8_t command = 0;
    std::vector<uint8_t> body;
};

// The answer to a DevRequest; result 0 means failure.
struct DevResponse {
    uint8_t tid = 0;
    uint8_t result = 0;
    std::vector<uint8_t> body;
};

inline constexpr size_t AUTH_BLOCK_SIZE = 16;
inline constexpr size_t REQUEST_HEAD_SIZE = 2;  // tid and command/result before the body
inline constexpr size_t REQUEST_BODY_MAX = 65535 - REQUEST_HEAD_SIZE;
inline constexpr size_t DEV_REQ_TIME_SIZE = 8;

static_assert(sizeof(_tagPacketDataCAN) == 24);
static_assert(offsetof(_tagPacketDataCAN, id) == 8 && offsetof(_tagPacketDataCAN, flags) == 12 &&
              offsetof(_tagPacketDataCAN, channel) == 14 && offsetof(_tagPacketDataCAN, len) == 15 &&
              offsetof(_tagPacketDataCAN, data) == 16);
static_assert(sizeof(_tagPacketDataCANFD) == 80);
static_assert(offsetof(_tagPacketDataCANFD, flags) == 12 && offsetof(_tagPacketDataCANFD, data) == 16);
static_assert(sizeof(_tagPacketDataGPS) == 32 && offsetof(_tagPacketDataGPS, spare) == 28);
static_assert(sizeof(_tagPacketDataLIN) == 24);
static_assert(offsetof(_tagPacketDataLIN, channel) == 8 && offsetof(_tagPacketDataLIN, flags) == 10 &&
              offsetof(_tagPacketDataLIN, reserved) == 12 && offsetof(_tagPacketDataLIN, len) == 14 &&
              offsetof(_tagPacketDataLIN, data) == 15 && offsetof(_tagPacketDataLIN, checksum) == 23);
static_assert(sizeof(BusUsageItem) == 24);
static_assert(sizeof(AutoSendItem) == 88 && offsetof(AutoSendItem, itemFlags) == 6 &&
              offsetof(AutoSendItem, frame) == 8);

// Bytes per item in a packet of each type.
inline constexpr size_t CAN_ITEM_SIZE = sizeof(_tagPacketDataCAN);
inline constexpr size_t CANFD_ITEM_SIZE = sizeof(_tagPacketDataCANFD);
inline constexpr size_t GPS_ITEM_SIZE = sizeof(_tagPacketDataGPS);
inline constexpr size_t LIN_ITEM_SIZE = sizeof(_tagPacketDataLIN);
inline constexpr size_t BUS_USAGE_ITEM_SIZE = sizeof(BusUsageItem);
inline constexpr size_t AUTO_SEND_ITEM_SIZE = sizeof(AutoSendItem);

}  // namespace ternlink
