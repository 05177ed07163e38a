// The device's side of the packet format: building what a device sends and decoding
// what it receives. Written apart from the library's protocol layer on purpose, so a
// mistake made in one of them shows up as a disagreement between the two.
// Pure functions on bytes: no sockets, no threads, no state beyond a PacketStream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ternlink::sim {

using Bytes = std::vector<uint8_t>;

// Packet type codes (byte 1 of every packet).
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

inline constexpr uint8_t kStartByte = 0x55;
inline constexpr size_t kHeadSize = 6;
// Header plus check byte.
inline constexpr size_t kFrameOverhead = 7;
inline constexpr size_t kCanItemSize = 24;
inline constexpr size_t kCanFdItemSize = 80;
inline constexpr size_t kAutoSendItemSize = 88;
inline constexpr size_t kBusUsageItemSize = 24;
inline constexpr size_t kGpsItemSize = 32;
inline constexpr size_t kLinItemSize = 24;
inline constexpr size_t kAuthBlockSize = 16;
// Largest inflated payload of one compressed frame packet.
inline constexpr size_t kInflateLimit = 800000;

// How the payload length of a head is judged, per packet type.
enum class HeadRule : uint8_t {
    kNonEmpty,      // length not 0
    kItemMultiple,  // length a multiple of the item size, 0 included
    kExactItem,     // length exactly one item
    kAnyLength,
};

struct PacketTypeInfo {
    uint8_t type;
    HeadRule rule;
    uint16_t itemSize;  // 0: the type has no items
    const char* name;
};

inline constexpr PacketTypeInfo kPacketTypes[] = {
    {PACKET_TYPE_CAN, HeadRule::kNonEmpty, kCanItemSize, "CAN"},
    {PACKET_TYPE_CANFD, HeadRule::kNonEmpty, kCanFdItemSize, "CANFD"},
    {PACKET_TYPE_AUTO_SEND, HeadRule::kItemMultiple, kAutoSendItemSize, "AUTO_SEND"},
    {PACKET_TYPE_BUS_USAGE, HeadRule::kItemMultiple, kBusUsageItemSize, "BUS_USAGE"},
    {PACKET_TYPE_DEV_STATE, HeadRule::kNonEmpty, 0, "DEV_STATE"},
    {PACKET_TYPE_GPS, HeadRule::kItemMultiple, kGpsItemSize, "GPS"},
    {PACKET_TYPE_LIN, HeadRule::kNonEmpty, kLinItemSize, "LIN"},
    {PACKET_TYPE_AUTH_REQ, HeadRule::kExactItem, kAuthBlockSize, "AUTH_REQ"},
    {PACKET_TYPE_AUTH_RES, HeadRule::kExactItem, kAuthBlockSize, "AUTH_RES"},
    {PACKET_TYPE_REQUEST, HeadRule::kAnyLength, 0, "REQUEST"},
    {PACKET_TYPE_DEV_REQ, HeadRule::kAnyLength, 0, "DEV_REQ"},
    {PACKET_TYPE_DEV_RES, HeadRule::kAnyLength, 0, "DEV_RES"},
};

// nullptr for a code outside the table.
const PacketTypeInfo* FindPacketType(uint8_t type);

// Bits of a frame item's flag word.
inline constexpr uint16_t kFlagTxTypeMask = 0x0003;
inline constexpr uint16_t kFlagEcho = 0x0004;
inline constexpr uint16_t kFlagEchoRequest = 0x0008;
inline constexpr uint16_t kFlagFd = 0x0010;
inline constexpr uint16_t kFlagRemote = 0x0020;
inline constexpr uint16_t kFlagExtended = 0x0040;
inline constexpr uint16_t kFlagError = 0x0080;
inline constexpr uint16_t kFlagBrs = 0x0100;
inline constexpr uint16_t kFlagEsi = 0x0200;
inline constexpr uint16_t kFlagDelayed = 0x0400;

// Bits of a LIN item's flag word.
inline constexpr uint16_t kLinFlagDirection = 0x0001;  // received: direction; sent: publish entry
inline constexpr uint16_t kLinFlagError = 0x0002;      // received: error report; sent: header request
inline constexpr int kLinErrorShift = 2;               // error bits 2-9 of a report

// One CAN or CAN FD item in host order. A classic item (24 bytes on the wire) carries
// only data[0..7].
struct FrameItem {
    uint64_t timestamp = 0;
    uint32_t id = 0;
    uint16_t flags = 0;
    uint8_t channel = 0;
    uint8_t len = 0;
    std::array<uint8_t, 64> data{};

    bool operator==(const FrameItem&) const = default;
};

// One entry of the periodic-send table; the frame is always in the 80-byte form.
struct AutoSendItem {
    uint8_t index = 0;
    uint8_t enable = 0;
    uint16_t intervalLow = 0;
    uint16_t reserved = 0;
    uint16_t itemFlags = 0;
    FrameItem frame;

    bool operator==(const AutoSendItem&) const = default;
};

struct BusUsageItem {
    uint64_t beginTime = 0;
    uint64_t endTime = 0;
    uint8_t channel = 0;
    uint8_t reserved = 0;
    uint16_t busUsage = 0;
    uint32_t frameCount = 0;

    bool operator==(const BusUsageItem&) const = default;
};

struct GpsItem {
    uint64_t time = 0;  // bit 63 valid, bits 0-55 microseconds since 1970 (UTC)
    uint32_t coordinate1 = 0;
    uint32_t coordinate2 = 0;
    uint32_t speed = 0;
    uint32_t course = 0;
    uint32_t height = 0;
    uint32_t spare = 0;

    bool operator==(const GpsItem&) const = default;
};

struct LinItem {
    uint64_t timestamp = 0;
    uint8_t channel = 0;
    uint8_t pid = 0;
    uint16_t flags = 0;
    std::array<uint8_t, 2> reserved{};  // carried as it stands, no byte swap
    uint8_t len = 0;
    std::array<uint8_t, 8> data{};
    uint8_t checksum = 0;

    bool operator==(const LinItem&) const = default;
};

using AuthBlock = std::array<uint8_t, kAuthBlockSize>;

// A PACKET_TYPE_REQUEST payload: code is the command of a request or the result of a
// response; seq travels in param bits 1-3, the response flag in bit 0.
struct RequestMessage {
    uint8_t seq = 0;
    bool isResponse = false;
    uint8_t tid = 0;
    uint8_t code = 0;
    Bytes body;
};

// ---- big-endian field access ----
void PutBe16(Bytes& out, uint16_t v);
void PutBe32(Bytes& out, uint32_t v);
void PutBe64(Bytes& out, uint64_t v);
uint16_t GetBe16(const uint8_t* p);
uint32_t GetBe32(const uint8_t* p);
uint64_t GetBe64(const uint8_t* p);

// XOR of count bytes.
uint8_t CheckByte(const uint8_t* data, size_t count);

// True when six head bytes announce a packet of a known type whose length passes the
// type's rule.
bool IsValidHead(const uint8_t* head);

// ---- builders: each returns one whole packet, start byte to check byte ----
Bytes BuildPacket(uint8_t type, uint8_t param, std::span<const uint8_t> payload);
// Items of itemSize 24 (PACKET_TYPE_CAN) or 80 (PACKET_TYPE_CANFD); compressed packets
// carry the items as one zlib stream and set param bit 0. Empty when compression fails.
Bytes BuildFramePacket(uint8_t type, std::span<const FrameItem> items, bool compress = false);
Bytes BuildAutoSendPacket(std::span<const AutoSendItem> items);
Bytes BuildBusUsagePacket(std::span<const BusUsageItem> items);
Bytes BuildGpsPacket(std::span<const GpsItem> items);
Bytes BuildLinPacket(std::span<const LinItem> items);
Bytes BuildDevStatePacket(uint8_t kind, std::span<const uint8_t> text);
// A keep-alive request with code 0 carries an 8-byte time value.
Bytes BuildDevReqPacket(uint8_t code, uint64_t timeValue);
Bytes BuildDevResPacket(uint8_t code);
Bytes BuildAuthPacket(uint8_t type, uint8_t tag, const AuthBlock& block);
Bytes BuildRequestPacket(const RequestMessage& message);

// Item encoders, for builders of unusual packets in tests.
void AppendFrameItem(Bytes& out, const FrameItem& item, size_t itemSize);
void AppendAutoSendItem(Bytes& out, const AutoSendItem& item);
FrameItem ReadFrameItem(const uint8_t* p, size_t itemSize);

// ---- decoding ----

// One packet taken apart. The fields that belong to its type are filled; error is set
// when the payload does not decode (a damaged zlib stream, a request shorter than its
// two leading bytes), and then the item fields are empty.
struct DecodedPacket {
    Bytes bytes;  // the whole packet as received
    uint8_t type = 0;
    uint8_t param = 0;
    uint16_t length = 0;
    bool compressed = false;
    Bytes payload;  // inflated when the packet was compressed
    std::vector<FrameItem> frames;
    std::vector<AutoSendItem> autoSend;
    std::vector<BusUsageItem> busUsage;
    std::vector<GpsItem> gps;
    std::vector<LinItem> lin;
    std::optional<RequestMessage> request;
    AuthBlock auth{};
    uint64_t devTime = 0;  // DEV_REQ with 8 payload bytes
    std::string error;
};

// Decodes one whole packet; false (with error set) when its head or check byte is
// wrong or its payload does not decode.
bool DecodePacket(const Bytes& packet, DecodedPacket* out);

// A request body's text: the bytes before the first zero byte (all of them when there
// is none), and the bytes after that zero byte.
std::string BodyText(const Bytes& body);
Bytes BodyTail(const Bytes& body);

// The bytes of text followed by one zero byte.
Bytes TextWithNul(const std::string& text);

// One sender's byte stream cut into packets. Garbage before a start byte is skipped; a
// head that fails its rule or a packet whose check byte is wrong costs one byte, so a
// packet starting inside a damaged one is still found.
class PacketStream {
public:
    void Append(const uint8_t* data, size_t count);
    // Moves the next whole, verified packet into *packet; false when none is complete.
    bool Next(Bytes* packet);
    size_t Buffered() const { return buffer_.size() - readPos_; }

    struct Damage {
        uint64_t skippedBytes = 0;  // bytes dropped while looking for a start byte
        uint64_t badHeads = 0;
        uint64_t badChecks = 0;
    };
    const Damage& damage() const { return damage_; }

private:
    void Drop(size_t count);

    Bytes buffer_;
    size_t readPos_ = 0;
    Damage damage_;
};

// Textual dump of a decoded packet for the command-line tool's verbose output.
std::string DescribePacket(const DecodedPacket& packet);
// One frame as DescribePacket lists it: "ch=0 id=0x321 flags=0x0000 len=2 data=11 22".
std::string DescribeFrame(const FrameItem& frame);

}  // namespace ternlink::sim
