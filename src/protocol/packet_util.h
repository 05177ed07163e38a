// Validation, extraction and payload decoding of received packets, and the
// conversions of decoded items into the public records. A stateless class of static
// functions; all of them are reentrant and never throw.
//
// Every function that inspects a packet validates its head first and logs an invalid
// head once. The decoders accept any PacketBytes, also one whose announced length
// disagrees with its size: they never read past the bytes that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/frame_bits.h"
#include "protocol/packet_items.h"
#include "protocol/packet_types.h"
#include "protocol/ring_buffer.h"
#include "ternlink.h"

namespace ternlink {

// What the extraction of packets threw away, added up by GetPacket.
struct StreamDamage {
    uint64_t skippedBytes = 0;     // bytes skipped while resynchronising
    uint64_t badCheckPackets = 0;  // whole packets dropped for a bad check byte
};

// What the frame decoders found wrong in a packet's payload, added up when given. The
// last two are counted alike for a compressed payload (once inflated) and a plain one.
struct FrameDamage {
    uint64_t inflateFailures = 0;      // compressed payloads that did not inflate: nothing decoded
    uint64_t noWholeFramePackets = 0;  // payloads shorter than one frame: nothing decoded
    uint64_t partialFramePackets = 0;  // payloads that end inside a frame: the whole ones decoded
};

class CPacketUtil {
public:
    // ---- framing ----

    // True when the head (the first six bytes) is valid for its type; logs otherwise.
    static bool IsValidPacketHead(const PacketBytes& packet);
    static bool IsValidPacketHead(const uint8_t* bytes, size_t size);
    // The type byte, or PACKET_TYPE_INVALID for an invalid head.
    static uint8_t GetPacketFrameType(const PacketBytes& packet);
    // The param byte, or 0xFF for an invalid head.
    static uint8_t GetPacketParam(const PacketBytes& packet);
    // The announced length divided by the item size of the type; 0 for types without
    // items and for an invalid head.
    static int32_t GetPacketFrameCount(const PacketBytes& packet);
    // Bit 0 of param for PACKET_TYPE_CAN and PACKET_TYPE_CANFD; false otherwise.
    static bool IsPacketCompressed(const PacketBytes& packet);
    // XOR of the first count bytes; 0 for none.
    static uint8_t CalcCheckByte(const uint8_t* bytes, size_t count);
    // Appends the check byte over the whole content; an empty packet stays empty.
    static void AppendCheckByte(PacketBytes& packet);
    // Moves one complete packet with a matching check byte from the front of stream
    // into packet and returns true; false when the stream holds none yet (packet is
    // then empty). Garbage, invalid heads and bad check bytes are skipped one byte at
    // a time so a packet starting inside a damaged one is still found; damage (when
    // given) counts them. The caller holds the lock that guards stream.
    static bool GetPacket(RingBuffer& stream, PacketBytes& packet, StreamDamage* damage = nullptr);

    // ---- CAN and CAN FD frames ----

    // Decode the items of a PACKET_TYPE_CAN / PACKET_TYPE_CANFD packet, inflating a
    // compressed payload first (at most 800,000 bytes, in a per-thread buffer). Return
    // the number of items placed in items (which is emptied), 0 on any failure. damage
    // (when given) counts what was wrong with the payload.
    static int32_t GetPacketDataCAN(const PacketBytes& packet, std::vector<_tagPacketDataCAN>& items,
                                    FrameDamage* damage = nullptr);
    static int32_t GetPacketDataCANFD(const PacketBytes& packet, std::vector<_tagPacketDataCANFD>& items,
                                      FrameDamage* damage = nullptr);
    // A classic frame that arrived in a CAN FD packet, for a CAN queue.
    static void CanFdToCan(const _tagPacketDataCANFD& in, _tagPacketDataCAN& out);
    // Inline (below): a read converts every frame it returns, under its queue's lock.
    static void ToReceiveRecord(const _tagPacketDataCAN& item, tagYCANRxFrame& out);
    static void ToReceiveRecord(const _tagPacketDataCANFD& item, tagYCANRxFrameFD& out);
    // Data type 1, or data type 2 for an error frame (the result of the error conversion).
    static bool ToDataObj(const _tagPacketDataCAN& item, tagYCANDataObj& out);
    static bool ToDataObj(const _tagPacketDataCANFD& item, tagYCANDataObj& out);

    // ---- error frames ----

    // Interpret an error item; data points to the item's own data bytes. False, with
    // out untouched, when the item is no error frame or data is null.
    static bool CANErrorData2YcanErrInfo(const _tagPacketDataCAN& item, const uint8_t* data,
                                         tagYCAN_CHANNEL_ERR_INFO& out);
    static bool CANErrorData2YcanErrInfo(const _tagPacketDataCANFD& item, const uint8_t* data,
                                         tagYCAN_CHANNEL_ERR_INFO& out);
    static bool CANErrorData2YCANDataObj(const _tagPacketDataCAN& item, const uint8_t* data, tagYCANDataObj& out);
    static bool CANErrorData2YCANDataObj(const _tagPacketDataCANFD& item, const uint8_t* data, tagYCANDataObj& out);
    // 1 error active, 2 warning, 3 passive, 4 bus off.
    static uint8_t GetNodeState(uint8_t txErr, uint8_t rxErr);

    // ---- control and side payloads; each returns 1 (or the item count) or 0 ----

    static int32_t GetPacketDataAUTH(const PacketBytes& packet, std::vector<uint8_t>& block, uint8_t& tag);
    static int32_t GetPacketDataBusUsage(const PacketBytes& packet, BusUsageItem& item);
    static int32_t GetPacketDataDevState(const PacketBytes& packet, std::vector<uint8_t>& text, uint8_t& kind);
    static int32_t GetPacketDataGPS(const PacketBytes& packet, std::vector<_tagPacketDataGPS>& items);
    static int32_t GetPacketDataLIN(const PacketBytes& packet, std::vector<_tagPacketDataLIN>& items);
    static int32_t GetPacketDataDevReq(const PacketBytes& packet, std::vector<uint8_t>& payload, uint8_t& code);
    static int32_t GetPacketDataDevRes(const PacketBytes& packet, uint8_t& code);
    static int32_t GetPacketDataRequest(const PacketBytes& packet, DevRequest& request);
    static int32_t GetPacketDataResponse(const PacketBytes& packet, DevResponse& response);

    static bool ToDataObj(const _tagPacketDataGPS& item, tagYCANDataObj& out);  // data type 3
    static bool ToDataObj(const _tagPacketDataLIN& item, tagYCANDataObj& out);  // data type 4 or 6
    static bool ToDataObj(const BusUsageItem& item, tagYCANDataObj& out);       // data type 5
    static void ToGpsRecord(const _tagPacketDataGPS& item, tagYCANGpsData& out);
    static void ToReceiveRecord(const _tagPacketDataLIN& item, tagYCANLinMsg& out);

    // The answer the library gives, as an emulated device, to a peer's request.
    static void BuildEmulatorResponse(const DevRequest& request, DevResponse& response);
};

inline void CPacketUtil::ToReceiveRecord(const _tagPacketDataCAN& item, tagYCANRxFrame& out) {
    std::memset(&out, 0, sizeof out);
    out.frame.id = frame_bits::IdentifierWord(item.id, item.flags);
    out.frame.length = item.len;
    out.frame.flags = (item.flags & CAN_FLAG_ECHO) ? YCAN_FRAME_ECHO : 0;
    std::memcpy(out.frame.data, item.data, sizeof out.frame.data);
    out.timestamp = item.timestamp;
}

inline void CPacketUtil::ToReceiveRecord(const _tagPacketDataCANFD& item, tagYCANRxFrameFD& out) {
    std::memset(&out, 0, sizeof out);
    out.frame.id = frame_bits::IdentifierWord(item.id, item.flags);
    out.frame.length = item.len;
    out.frame.flags = frame_bits::FdFrameFlags(item.flags) | ((item.flags & CAN_FLAG_ECHO) ? YCAN_FRAME_ECHO : 0);
    std::memcpy(out.frame.data, item.data, sizeof out.frame.data);
    out.timestamp = item.timestamp;
}

}  // namespace ternlink
