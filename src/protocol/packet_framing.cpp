// Packet heads, check bytes and the extraction of packets from a byte stream.
#include <cstring>

#include "log/log.h"
#include "protocol/packet_items.h"
#include "protocol/packet_util.h"
#include "protocol/wire.h"

namespace ternlink {

namespace {

// What a packet type asks of a valid head, and the bytes per item of its payload
// (0: the payload has no items).
enum class HeadRule : uint8_t { kNonEmpty, kItemMultiple, kExactItem, kAnyLength };
struct PacketTypeInfo {
    uint8_t type;
    HeadRule rule;
    uint16_t itemSize;
    bool frames;  // items are CAN or CAN FD frames
};

// clang-format off
constexpr PacketTypeInfo kPacketTypes[] = {
// generated from facts/packet_types.txt by scripts/facts.py: head rules
    {PACKET_TYPE_CAN, HeadRule::kNonEmpty, 24, true},
    {PACKET_TYPE_CANFD, HeadRule::kNonEmpty, 80, true},
    {PACKET_TYPE_AUTO_SEND, HeadRule::kItemMultiple, 88, false},
    {PACKET_TYPE_BUS_USAGE, HeadRule::kItemMultiple, 24, false},
    {PACKET_TYPE_DEV_STATE, HeadRule::kNonEmpty, 0, false},
    {PACKET_TYPE_GPS, HeadRule::kItemMultiple, 32, false},
    {PACKET_TYPE_LIN, HeadRule::kNonEmpty, 24, false},
    {PACKET_TYPE_AUTH_REQ, HeadRule::kExactItem, 16, false},
    {PACKET_TYPE_AUTH_RES, HeadRule::kExactItem, 16, false},
    {PACKET_TYPE_REQUEST, HeadRule::kAnyLength, 0, false},
    {PACKET_TYPE_DEV_REQ, HeadRule::kAnyLength, 0, false},
    {PACKET_TYPE_DEV_RES, HeadRule::kAnyLength, 0, false},
// end of generated head rules
};
// clang-format on

constexpr const PacketTypeInfo* FindPacketType(uint8_t type) {
    for (const PacketTypeInfo& info : kPacketTypes) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

constexpr size_t ItemSize(uint8_t type) {
    const PacketTypeInfo* info = FindPacketType(type);
    return info ? info->itemSize : 0;
}

// The item records the decoders read agree with the table.
static_assert(ItemSize(PACKET_TYPE_CAN) == CAN_ITEM_SIZE && ItemSize(PACKET_TYPE_CANFD) == CANFD_ITEM_SIZE);
static_assert(ItemSize(PACKET_TYPE_AUTO_SEND) == AUTO_SEND_ITEM_SIZE && ItemSize(PACKET_TYPE_LIN) == LIN_ITEM_SIZE);
static_assert(ItemSize(PACKET_TYPE_BUS_USAGE) == BUS_USAGE_ITEM_SIZE && ItemSize(PACKET_TYPE_GPS) == GPS_ITEM_SIZE);
static_assert(ItemSize(PACKET_TYPE_AUTH_REQ) == AUTH_BLOCK_SIZE && ItemSize(PACKET_TYPE_AUTH_RES) == AUTH_BLOCK_SIZE);

// The length condition each type puts on a valid head.
bool HeadRuleHolds(uint8_t type, uint16_t length) {
    const PacketTypeInfo* info = FindPacketType(type);
    if (!info) return false;
    switch (info->rule) {
        case HeadRule::kNonEmpty:
            return length != 0;
        case HeadRule::kItemMultiple:
            return length % info->itemSize == 0;
        case HeadRule::kExactItem:
            return length == info->itemSize;
        case HeadRule::kAnyLength:
            return true;
    }
    return false;
}

// The XOR of the eight bytes of a word.
uint8_t FoldWord(uint64_t word) {
    word ^= word >> 32;
    word ^= word >> 16;
    word ^= word >> 8;
    return static_cast<uint8_t>(word);
}

// Copies count bytes and returns them XOR-ed together as a word (FoldWord gives the
// byte), reading each byte once: the copy out of the ring and the check are one pass.
uint64_t CopyFolding(uint8_t* out, const uint8_t* in, size_t count) {
    uint64_t a = 0;
    uint64_t b = 0;
    size_t i = 0;
    for (; i + 2 * sizeof a <= count; i += 2 * sizeof a) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, in + i, sizeof x);
        std::memcpy(&y, in + i + sizeof x, sizeof y);
        std::memcpy(out + i, &x, sizeof x);
        std::memcpy(out + i + sizeof x, &y, sizeof y);
        a ^= x;
        b ^= y;
    }
    for (; i < count; ++i) {
        out[i] = in[i];
        a ^= in[i];
    }
    return a ^ b;
}

}  // namespace

bool CPacketUtil::IsValidPacketHead(const uint8_t* bytes, size_t size) {
    int type = 0;
    int length = 0;
    if (bytes != nullptr && size >= PACKET_HEAD_SIZE && bytes[0] == PACKET_START) {
        type = bytes[1];
        length = wire::HeadLength(bytes);
        if (HeadRuleHolds(static_cast<uint8_t>(type), static_cast<uint16_t>(length))) {
            return true;
        }
    }
    TL_LOG("%s [ERR] CPacketUtil::IsValidPacketHead<%d> : Invalid Head PktType:%d, PktLen:%d size:%d\n", type, length,
           static_cast<int>(size));
    return false;
}

bool CPacketUtil::IsValidPacketHead(const PacketBytes& packet) {
    return IsValidPacketHead(packet.data(), packet.size());
}

uint8_t CPacketUtil::GetPacketFrameType(const PacketBytes& packet) {
    return IsValidPacketHead(packet) ? packet[1] : PACKET_TYPE_INVALID;
}

uint8_t CPacketUtil::GetPacketParam(const PacketBytes& packet) { return IsValidPacketHead(packet) ? packet[2] : 0xFF; }

int32_t CPacketUtil::GetPacketFrameCount(const PacketBytes& packet) {
    const uint8_t type = GetPacketFrameType(packet);
    const size_t itemSize = ItemSize(type);
    if (itemSize == 0) {
        return 0;
    }
    return static_cast<int32_t>(wire::HeadLength(packet.data()) / itemSize);
}

bool CPacketUtil::IsPacketCompressed(const PacketBytes& packet) {
    const uint8_t type = GetPacketFrameType(packet);
    if (type != PACKET_TYPE_CAN && type != PACKET_TYPE_CANFD) {
        return false;
    }
    return (packet[2] & PACKET_PARAM_COMPRESSED) != 0;
}

uint8_t CPacketUtil::CalcCheckByte(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || count == 0) {
        return 0;
    }
    // XOR does not care about byte positions, so whole words are folded at the end.
    uint64_t words = 0;
    size_t i = 0;
    for (; i + sizeof words <= count; i += sizeof words) {
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        words ^= w;
    }
    auto check = FoldWord(words);
    for (; i < count; ++i) {
        check ^= bytes[i];
    }
    return check;
}

void CPacketUtil::AppendCheckByte(PacketBytes& packet) {
    if (packet.empty()) {
        return;
    }
    packet.push_back(CalcCheckByte(packet.data(), packet.size()));
}

bool CPacketUtil::GetPacket(RingBuffer& stream, PacketBytes& packet, StreamDamage* damage) {
    StreamDamage unused;
    StreamDamage& counted = damage != nullptr ? *damage : unused;
    // Every failed candidate costs exactly one byte, so the loop always advances.
    for (;;) {
        while (stream.Size() > 0 && stream.Front() != PACKET_START) {
            counted.skippedBytes += stream.Skip(1);
        }
        if (stream.Size() < PACKET_OVERHEAD) {
            packet.clear();
            return false;
        }
        uint8_t copy[PACKET_HEAD_SIZE];
        const RingBuffer::Pieces headPieces = stream.FrontPieces(PACKET_HEAD_SIZE);
        const uint8_t* head = headPieces.first.bytes;
        if (headPieces.second.size != 0) {  // the head lies across the wrap
            stream.Peek(copy, PACKET_HEAD_SIZE);
            head = copy;
        }
        // The front byte is the start byte; IsValidPacketHead, which logs, is only
        // called for a head that fails its type's rule.
        if (!HeadRuleHolds(head[1], wire::HeadLength(head)) && !IsValidPacketHead(head, PACKET_HEAD_SIZE)) {
            counted.skippedBytes += stream.Skip(1);
            continue;
        }
        const size_t total = wire::HeadLength(head) + PACKET_OVERHEAD;
        if (stream.Size() < total) {
            packet.clear();
            return false;
        }
        // The output's storage is reused as it is (a vector kept from call to call is
        // not cleared first), and the check byte is computed while copying: the XOR of
        // the whole packet, check byte included, is the difference between the two.
        packet.resize(total);
        const RingBuffer::Pieces pieces = stream.FrontPieces(total);
        const uint64_t folded = CopyFolding(packet.data(), pieces.first.bytes, pieces.first.size) ^
                                CopyFolding(packet.data() + pieces.first.size, pieces.second.bytes, pieces.second.size);
        const uint8_t now = packet[total - 1];
        const auto expect = static_cast<uint8_t>(FoldWord(folded) ^ now);
        if (expect != now) {
            TL_LOG("%s [ERR] CPacketUtil::GetPacket<%d> : Pkt CRC expect:0x%02X, now:%02X\n", expect, now);
            ++counted.badCheckPackets;
            counted.skippedBytes += stream.Skip(1);
            continue;
        }
        stream.Skip(total);
        return true;
    }
}

}  // namespace ternlink
