// Builders of every packet the library sends. Each takes the caller's records,
// converts them into wire items, cuts them into packets of bounded size (no packet
// exceeds 1447 bytes) and frames each one; sending is the caller's business.
// A stateless class of static functions, callable from any thread. The device-wide
// settings a builder needs (echo-all, channel) come in as arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/packet_items.h"
#include "protocol/packet_types.h"
#include "ternlink.h"

namespace ternlink {

class CPacketEncoder {
public:
    // Classic frames, 60 per PACKET_TYPE_CAN packet; echo makes every frame ask for
    // an echo.
    static std::vector<PacketBytes> BuildPacketCAN(uint8_t channel, const tagYCANTxFrame* frames, uint32_t count,
                                                   bool echo);
    // CAN FD frames, 18 per PACKET_TYPE_CANFD packet.
    static std::vector<PacketBytes> BuildPacketCANFD(uint8_t channel, const tagYCANTxFrameFD* frames, uint32_t count,
                                                     bool echo);
    // Data objects in order: runs of frames as CAN FD packets, runs of LIN frames as
    // header requests; other data types are logged and skipped.
    static std::vector<PacketBytes> BuildPacketMerge(const tagYCANDataObj* objects, uint32_t count);
    // Runs of consecutive objects with equal data type, in order.
    static std::vector<std::span<const tagYCANDataObj>> SplitByDataType(const tagYCANDataObj* objects, uint32_t count);
    // Frame objects (data type 1), 18 per PACKET_TYPE_CANFD packet.
    static std::vector<PacketBytes> BuildPacketCANCANFD(std::span<const tagYCANDataObj> objects);

    // One periodic-send entry, one PACKET_TYPE_AUTO_SEND packet of 88 payload bytes.
    static PacketBytes BuildPacketAutoSendCAN(uint8_t channel, const tagYCANAutoSend& record, bool echo);
    static PacketBytes BuildPacketAutoSendCANFD(uint8_t channel, const tagYCANAutoSendFD& record, bool echo);
    // A channel's periodic-send list, ten entries per packet, in list order.
    static std::vector<PacketBytes> BuildPacketAutoSendList(uint8_t channel, const std::vector<AutoSendListEntry>& list,
                                                            bool echo);

    // The echo of a received frame: echo set, echo request and delayed send cleared,
    // a fresh time stamp.
    static PacketBytes BuildPacketEchoCAN(const _tagPacketDataCAN& item);
    static PacketBytes BuildPacketEchoCANFD(const _tagPacketDataCANFD& item);

    // LIN header requests (the PID of each message), publish and subscribe entries,
    // 60 per PACKET_TYPE_LIN packet. Entries outside their ranges are logged and left
    // out; the packets' lengths count only the items written.
    static std::vector<PacketBytes> BuildPacketLIN(uint8_t channel, const tagYCANLinMsg* msgs, uint32_t count);
    static std::vector<PacketBytes> BuildPacketLINPublish(uint8_t channel, const tagYCANLinPublish* entries,
                                                          uint32_t count);
    static std::vector<PacketBytes> BuildPacketLINSubscribe(uint8_t channel, const tagYCANLinSubscribe* entries,
                                                            uint32_t count);

    // PACKET_TYPE_AUTH_REQ (isRequest) or PACKET_TYPE_AUTH_RES with param = tag; empty
    // unless block holds exactly 16 bytes.
    static PacketBytes BuildPacketAuth(bool isRequest, const uint8_t* block, size_t size, uint8_t tag);
    // PACKET_TYPE_DEV_REQ (isRequest) or PACKET_TYPE_DEV_RES with param = code; empty
    // when the payload exceeds 65535 bytes.
    static PacketBytes BuildPacketDev(bool isRequest, const uint8_t* payload, size_t size, uint8_t code);
    // PACKET_TYPE_REQUEST carrying tid, command and body; empty (and logged) when the
    // body exceeds 65533 bytes.
    static PacketBytes BuildPacketRequest(uint8_t seq, const DevRequest& request);
    // The emulated device's answer to a request received from a peer.
    static PacketBytes BuildPacketResponse(uint8_t seq, const DevRequest& request);

    // ---- conversions ----

    // An undelayed frame is stamped now (GetTimeStampUs), or with the now given.
    static void CanToItem(const tagYCANTxFrame& frame, uint8_t channel, bool echo, _tagPacketDataCAN& item);
    static void CanToItem(const tagYCANTxFrame& frame, uint8_t channel, bool echo, uint64_t now,
                          _tagPacketDataCAN& item);
    static void CanFdToItem(const tagYCANTxFrameFD& frame, uint8_t channel, bool echo, _tagPacketDataCANFD& item);
    static void CanFdToItem(const tagYCANTxFrameFD& frame, uint8_t channel, bool echo, uint64_t now,
                            _tagPacketDataCANFD& item);
    // False for a data type other than 1.
    static bool DataObjToItem(const tagYCANDataObj& object, _tagPacketDataCANFD& item);
    static bool DataObjToItem(const tagYCANDataObj& object, uint64_t now, _tagPacketDataCANFD& item);
    // A periodic-send entry read back from the device (host order) as a public record.
    static void ToAutoSendRecord(const AutoSendItem& item, tagYCANAutoSend& out, uint8_t& channel);
    static void ToAutoSendRecord(const AutoSendItem& item, tagYCANAutoSendFD& out, uint8_t& channel);

    // Microseconds since the first time stamp taken in the process (one origin shared
    // by all devices and threads).
    static uint64_t GetTimeStampUs();
};

}  // namespace ternlink
