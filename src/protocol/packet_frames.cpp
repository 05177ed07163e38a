// CAN and CAN FD payloads: decoding (with zlib inflation) and the conversions into
// the public receive records and data objects.
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "platform/thread.h"
#include "protocol/frame_bits.h"
#include "protocol/packet_util.h"
#include "protocol/payload.h"
#include "protocol/wire.h"

namespace ternlink {

namespace {

// One inflation buffer per decoding thread, made on its first compressed packet and
// reused for every later one; devices decode in parallel on their own threads.
uint8_t* ScratchBuffer() { return platform::ThreadScratch(DECOMPRESS_LIMIT); }

// One frame item from the wire, each field converted as it is copied: time stamp,
// identifier and flags swapped, channel and length (as one pair) and the data bytes as
// they are.
template <typename Item>
void FrameFromWire(const uint8_t* wire, Item& item) {
    static_assert(offsetof(Item, len) == offsetof(Item, channel) + 1);
    item.timestamp = wire::LoadBe64(wire);
    item.id = wire::LoadBe32(wire + offsetof(Item, id));
    item.flags = wire::LoadBe16(wire + offsetof(Item, flags));
    std::memcpy(reinterpret_cast<uint8_t*>(&item) + offsetof(Item, channel), wire + offsetof(Item, channel), 2);
    std::memcpy(item.data, wire + offsetof(Item, data), sizeof item.data);
}

// Fills items from the packet's payload, inflated first when compressed, and sets
// count; false, with zlib's code in zlibCode and items emptied, when inflation failed.
// damage (when given) counts a failed inflation and a payload with bytes beyond its
// whole frames.
template <typename Item>
bool DecodeFrameItems(const PacketBytes& packet, std::vector<Item>& items, int32_t& count, int& zlibCode,
                      FrameDamage* damage) {
    const uint8_t* source = payload::Begin(packet);
    size_t bytes = payload::Size(packet);
    // The caller has checked the head and the type.
    if (packet[2] & PACKET_PARAM_COMPRESSED) {
        uint8_t* scratch = ScratchBuffer();
        uLongf inflated = DECOMPRESS_LIMIT;
        zlibCode = uncompress(scratch, &inflated, source, static_cast<uLong>(bytes));
        if (zlibCode != Z_OK) {
            items.clear();
            if (damage != nullptr) {
                ++damage->inflateFailures;
            }
            return false;
        }
        source = scratch;
        bytes = inflated;
    }
    count = payload::DecodeItems(source, bytes, items, FrameFromWire<Item>);
    if (damage != nullptr) {
        if (count == 0) {
            ++damage->noWholeFramePackets;
        } else if (bytes % sizeof(Item) != 0) {
            ++damage->partialFramePackets;
        }
    }
    return true;
}

using frame_bits::FdFrameFlags;
using frame_bits::IdentifierWord;

template <typename Item>
void FillFrameObject(const Item& item, tagYCANDataObj& out) {
    std::memset(&out, 0, sizeof out);
    out.dataType = YCAN_DATA_CAN;
    out.channel = item.channel;
    out.payload.can.timestamp = item.timestamp;
    uint32_t frameFlags = 0;
    if (item.flags & CAN_FLAG_FD) {
        frameFlags |= YCAN_OBJ_FD;
    }
    if (item.flags & CAN_FLAG_ECHO) {
        frameFlags |= YCAN_OBJ_ECHO;
    }
    out.payload.can.frameFlags = frameFlags;
    out.payload.can.frame.id = IdentifierWord(item.id, item.flags);
    out.payload.can.frame.length = item.len;
    std::memcpy(out.payload.can.frame.data, item.data, sizeof item.data);
}

}  // namespace

int32_t CPacketUtil::GetPacketDataCAN(const PacketBytes& packet, std::vector<_tagPacketDataCAN>& items,
                                      FrameDamage* damage) {
    if (!IsValidPacketHead(packet) || packet[1] != PACKET_TYPE_CAN) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataCAN<%d> : GetPacketFrameType CAN Mismatch!\n");
        return 0;
    }
    int32_t count = 0;
    int zlibCode = Z_OK;
    if (!DecodeFrameItems(packet, items, count, zlibCode, damage)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataCAN<%d> : uncompress packet data failed ret:(%d)\n", zlibCode);
        return 0;
    }
    return count;
}

int32_t CPacketUtil::GetPacketDataCANFD(const PacketBytes& packet, std::vector<_tagPacketDataCANFD>& items,
                                        FrameDamage* damage) {
    if (!IsValidPacketHead(packet) || packet[1] != PACKET_TYPE_CANFD) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataCANFD<%d> : GetPacketFrameType CANFD Mismatch!\n");
        return 0;
    }
    int32_t count = 0;
    int zlibCode = Z_OK;
    if (!DecodeFrameItems(packet, items, count, zlibCode, damage)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataCANFD<%d> : uncompress packet data failed ret:(%d)\n", zlibCode);
        return 0;
    }
    return count;
}

void CPacketUtil::CanFdToCan(const _tagPacketDataCANFD& in, _tagPacketDataCAN& out) {
    frame_bits::CopyItemHead(in, out);
    std::memcpy(out.data, in.data, sizeof out.data);
}

bool CPacketUtil::ToDataObj(const _tagPacketDataCAN& item, tagYCANDataObj& out) {
    if (item.flags & CAN_FLAG_ERROR) {
        return CANErrorData2YCANDataObj(item, item.data, out);
    }
    FillFrameObject(item, out);
    return true;
}

bool CPacketUtil::ToDataObj(const _tagPacketDataCANFD& item, tagYCANDataObj& out) {
    if (item.flags & CAN_FLAG_ERROR) {
        return CANErrorData2YCANDataObj(item, item.data, out);
    }
    FillFrameObject(item, out);
    out.payload.can.frame.flags = FdFrameFlags(item.flags);
    return true;
}

}  // namespace ternlink
