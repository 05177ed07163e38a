/*
 * Turns public CAN, CAN FD, LIN, auto-send, authentication and device-request records into packets
 * ready to send, and turns auto-send items back into public records. A record first becomes an
 * item in host byte order, is then appended in wire order behind a packet head, and the check byte
 * closes the packet. PackItems and PackLinEntries do the batching for the array builders, while
 * the single-packet builders go through StartPacket directly. Refused input yields an empty result
 * or is left out of the batch. The state kept between calls is the clock origin in GetTimeStampUs.
 */
#include "protocol/packet_encoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "log/log.h"
#include "platform/clock.h"
#include "protocol/frame_bits.h"
#include "protocol/packet_util.h"
#include "protocol/wire.h"

namespace ternlink {

namespace {

// Bits of a frame data object's frameFlags.
constexpr uint32_t kObjDelayModeShift = 2;
constexpr uint16_t kEchoKeepMask = 0xFBF7;  // clears echo request and delayed send
// Says that the frame's timestamp field holds the interval times 10. AutoSendItemOf sets it, and
// FillAutoSendRecord divides by 10 when it finds it.
constexpr uint16_t kAutoSendIntervalTimes10 = 0x0002;

constexpr uint8_t kLinPidMax = 63;
// Accepted as a data length by BuildPacketLINSubscribe besides 1 to 8; BuildPacketLINPublish
// refuses it, since a publisher has to supply real data.
constexpr uint8_t kLinLengthAny = 0xFF;

// Flag bits every transmitted frame takes from its identifier word.
uint16_t IdentifierFlags(uint32_t idWord) {
    // The error bit of the identifier word is not carried over, and the mask the callers apply to
    // the identifier keeps these high bits out of the item's id.
    uint16_t flags = 0;
    if (idWord & YCAN_ID_EXTENDED) {
        flags |= CAN_FLAG_EXTENDED;
    }
    if (idWord & YCAN_ID_REMOTE) {
        flags |= CAN_FLAG_REMOTE;
    }
    return flags;
}

// The fields CanToItem and CanFdToItem share; the data bytes are the caller's.
// now: the time stamp of an undelayed frame.
template <typename Frame, typename Item>
void FrameToItem(const Frame& frame, uint32_t transmitType, uint8_t channel, bool echo, uint64_t now, Item& item) {
    // Callers may pass an uninitialised item. Clearing all of it, padding included, keeps leftover
    // stack bytes out of the packet, because the item is later appended as raw bytes.
    std::memset(&item, 0, sizeof item);
    item.id = frame.id & YCAN_ID_MASK;
    // The mask keeps stray high bits of transmitType from switching on unrelated flags such as
    // delay or echo.
    uint16_t flags = static_cast<uint16_t>(transmitType & CAN_FLAG_TX_TYPE_MASK) | IdentifierFlags(frame.id);
    // For a delayed frame the timestamp field carries the delay instead of the time, and
    // CAN_FLAG_DELAYED tells the two apart. A delay of 5 is sent as 50, or as 5 when
    // YCAN_FRAME_DELAY_RAW is set.
    if (frame.flags & YCAN_FRAME_DELAYED) {
        flags |= CAN_FLAG_DELAYED;
        const uint16_t delay = frame.delay;
        item.timestamp = (frame.flags & YCAN_FRAME_DELAY_RAW) ? delay : static_cast<uint64_t>(delay) * 10;
    } else {
        item.timestamp = now;
    }
    // Either source is enough: echo asks for the whole call, the frame flag for this one frame.
    if (echo || (frame.flags & YCAN_FRAME_ECHO)) {
        flags |= CAN_FLAG_ECHO_REQUEST;
    }
    item.flags = flags;
    item.channel = channel;
    item.len = frame.length;
    // The copy has the fixed size of the item's array, whatever length says, so a frame type used
    // with this template needs a data array at least that large.
    std::memcpy(item.data, frame.data, sizeof item.data);
}

// Appends an item in wire order.
template <typename Item>
void AppendFrameItem(PacketBytes& out, Item item) {
    // The item came by value, so swapping its fields here leaves the caller's copy in host order.
    // Items must arrive in host order, or they would be swapped twice.
    item.timestamp = cc_htonll(item.timestamp);
    item.id = cc_htonl(item.id);
    item.flags = cc_htons(item.flags);
    wire::AppendRaw(out, item);
}

void AppendLinItem(PacketBytes& out, _tagPacketDataLIN item) {
    item.timestamp = cc_htonll(item.timestamp);
    item.flags = cc_htons(item.flags);
    wire::AppendRaw(out, item);
}

void AppendAutoSendItem(PacketBytes& out, const AutoSendItem& item) {
    // Written byte by byte, high byte first, so the result doesn't depend on the host's byte
    // order: an intervalLow of 1000 (0x03E8) goes out as 03 E8. The frame that follows is swapped
    // by AppendFrameItem.
    const uint8_t head[8] = {item.index,
                             item.enable,
                             static_cast<uint8_t>(item.intervalLow >> 8),
                             static_cast<uint8_t>(item.intervalLow),
                             static_cast<uint8_t>(item.reserved >> 8),
                             static_cast<uint8_t>(item.reserved),
                             static_cast<uint8_t>(item.itemFlags >> 8),
                             static_cast<uint8_t>(item.itemFlags)};
    out.insert(out.end(), head, head + sizeof head);
    AppendFrameItem(out, item.frame);
}

// Starts a packet whose length is known up front.
PacketBytes StartPacket(uint8_t type, uint8_t param, size_t length) {
    PacketBytes packet;
    // Reserves room for the items plus head and check byte, so appending the announced length
    // causes no reallocation. The length must fit in 16 bits, because the head stores it that way.
    packet.reserve(length + PACKET_OVERHEAD);
    wire::AppendHead(packet, type, param, static_cast<uint16_t>(length));
    return packet;
}

// Finishes a packet whose items were appended after a head with a provisional
// length: the length becomes what was written, then the check byte follows.
void FinishPacket(PacketBytes& packet) {
    // The length has to be taken before the check byte is appended; afterwards the size would
    // count that byte as payload.
    wire::PatchLength(packet, static_cast<uint16_t>(packet.size() - PACKET_HEAD_SIZE));
    CPacketUtil::AppendCheckByte(packet);
}

// Packs records in groups of perPacket; convert(record, out, now) appends the record's
// item, or nothing when the record yields none. The frames of one packet share one
// time stamp, now, read once per packet: they leave together, and reading the clock
// per frame cost more than encoding it. A group that yields no item gives no
// packet: an empty CAN FD or LIN packet would fail the receiver's head check.
template <typename Record, typename Convert>
std::vector<PacketBytes> PackItems(uint8_t type, const Record* records, size_t count, size_t perPacket, size_t itemSize,
                                   Convert convert) {
    std::vector<PacketBytes> packets;
    if (records == nullptr) {
        return packets;
    }
    // Rounds up, so 61 records at 60 per packet reserve 2 slots. It is an upper bound, since
    // groups without items add no packet.
    packets.reserve((count + perPacket - 1) / perPacket);
    for (size_t first = 0; first < count; first += perPacket) {
        const size_t n = std::min(perPacket, count - first);
        // The announced length assumes that all n records yield an item. When convert leaves some
        // out, FinishPacket corrects it.
        PacketBytes packet = StartPacket(type, 0, n * itemSize);
        const uint64_t now = CPacketEncoder::GetTimeStampUs();
        for (size_t i = first; i < first + n; ++i) {
            convert(records[i], packet, now);
        }
        // Nothing but the head was written, so convert rejected the whole group.
        if (packet.size() == PACKET_HEAD_SIZE) {
            continue;
        }
        FinishPacket(packet);
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Valid LIN items are packed 60 to a packet; invalid entries are left out entirely.
template <typename Entry, typename ToItem>
std::vector<PacketBytes> PackLinEntries(const Entry* entries, uint32_t count, ToItem toItem) {
    std::vector<PacketBytes> packets;
    if (entries == nullptr) {
        return packets;
    }
    PacketBytes packet;
    // Counts accepted entries, not input positions. Unlike in PackItems, a rejected entry
    // therefore leaves no gap in a packet: 61 entries with one invalid still fill exactly one
    // packet of 60.
    uint32_t items = 0;
    for (uint32_t i = 0; i < count; ++i) {
        _tagPacketDataLIN item{};
        if (!toItem(entries[i], i, item)) {
            continue;
        }
        if (items == 0) {
            // Opened on the first accepted entry, so input with no valid entry gives no packet.
            // This also gives packet fresh content after the previous one was moved out below. The
            // length is that of a full packet until FinishPacket patches it.
            packet = StartPacket(PACKET_TYPE_LIN, 0, LIN_ITEMS_PER_PACKET * LIN_ITEM_SIZE);
        }
        AppendLinItem(packet, item);
        if (++items == LIN_ITEMS_PER_PACKET) {
            FinishPacket(packet);
            packets.push_back(std::move(packet));
            items = 0;
        }
    }
    // Sends the last, partly filled packet. After an exact multiple of 60 items the count is 0 and
    // there is nothing left to close.
    if (items != 0) {
        FinishPacket(packet);
        packets.push_back(std::move(packet));
    }
    return packets;
}

// A LIN item as sent: no time stamp, no checksum; data bytes are the caller's.
_tagPacketDataLIN LinItem(uint8_t channel, uint8_t pid, uint8_t len, uint16_t flags) {
    _tagPacketDataLIN item{};
    item.channel = channel;
    item.pid = pid;
    item.len = len;
    item.flags = flags;
    return item;
}

// Carries just the identifier: length 0 and all data bytes zero. BuildPacketLIN and the LIN runs
// of BuildPacketMerge use it.
_tagPacketDataLIN LinHeaderItem(uint8_t channel, uint8_t pid) { return LinItem(channel, pid, 0, LIN_FLAG_HEADER); }

// The 80-byte frame of an auto-send item from a classic frame: its 16 leading bytes
// and 8 data bytes, the rest 0.
_tagPacketDataCANFD WidenItem(const _tagPacketDataCAN& can) {
    _tagPacketDataCANFD fd{};
    frame_bits::CopyItemHead(can, fd);
    std::memcpy(fd.data, can.data, sizeof can.data);
    return fd;
}

// The auto-send item of a public record, with the frame already converted.
template <typename Record>
AutoSendItem AutoSendItemOf(const Record& record, uint16_t reserved, const _tagPacketDataCANFD& frame) {
    AutoSendItem item{};
    item.index = static_cast<uint8_t>(record.index);
    item.enable = static_cast<uint8_t>(record.enable);
    // Keeps the low 16 bits; the frame timestamp below carries the interval at full width. An
    // interval of 70000 gives 4464 here and 700000 there.
    item.intervalLow = static_cast<uint16_t>(record.interval);
    item.reserved = reserved;
    item.itemFlags = kAutoSendIntervalTimes10;
    item.frame = frame;
    // Replaces the time stamp or delay that the frame conversion stored, so it must come after the
    // frame is copied. Intervals up to 429,496,729 survive the multiplication within 32 bits.
    item.frame.timestamp = static_cast<uint32_t>(record.interval * 10u);  // 32-bit arithmetic
    return item;
}

// An auto-send item has one frame layout for both kinds, so the classic frame is converted by its
// own rules first and then widened to the CAN FD layout.
AutoSendItem AutoSendItemCan(uint8_t channel, const tagYCANAutoSend& record, uint16_t reserved, bool echo) {
    _tagPacketDataCAN can{};
    CPacketEncoder::CanToItem(record.frame, channel, echo, can);
    return AutoSendItemOf(record, reserved, WidenItem(can));
}

AutoSendItem AutoSendItemCanFd(uint8_t channel, const tagYCANAutoSendFD& record, uint16_t reserved, bool echo) {
    _tagPacketDataCANFD fd{};
    CPacketEncoder::CanFdToItem(record.frame, channel, echo, fd);
    return AutoSendItemOf(record, reserved, fd);
}

// The length in the head is final from the start and is not patched, so AUTO_SEND_ITEM_SIZE must
// equal what AppendAutoSendItem writes: the 8 head bytes plus the frame.
PacketBytes SingleAutoSendPacket(const AutoSendItem& item) {
    PacketBytes packet = StartPacket(PACKET_TYPE_AUTO_SEND, 0, AUTO_SEND_ITEM_SIZE);
    AppendAutoSendItem(packet, item);
    CPacketUtil::AppendCheckByte(packet);
    return packet;
}

// Builds the echo of one item given in host order. The time of the echo replaces the timestamp, so
// the delayed flag must go too, or that time would read as a delay. Clearing the echo request
// keeps the echo from asking for another one. The caller's item stays unchanged, as this works on
// a copy.
template <typename Item>
PacketBytes EchoPacket(uint8_t type, Item item) {
    item.flags = static_cast<uint16_t>((item.flags & kEchoKeepMask) | CAN_FLAG_ECHO);
    item.timestamp = CPacketEncoder::GetTimeStampUs();
    PacketBytes packet = StartPacket(type, 0, sizeof(Item));
    AppendFrameItem(packet, item);
    CPacketUtil::AppendCheckByte(packet);
    return packet;
}

// Shared layout of requests and responses: second is the command in the one and the result in the
// other. The announced length covers tid and second as well as the body.
PacketBytes RequestPacket(uint8_t param, uint8_t tid, uint8_t second, const std::vector<uint8_t>& body) {
    PacketBytes packet = StartPacket(PACKET_TYPE_REQUEST, param, body.size() + REQUEST_HEAD_SIZE);
    packet.push_back(tid);
    packet.push_back(second);
    packet.insert(packet.end(), body.begin(), body.end());
    CPacketUtil::AppendCheckByte(packet);
    return packet;
}

// Puts the low three bits of seq into bits 1 to 3: 5 becomes 10, and 9 wraps to 1 and becomes 2.
// Sequence numbers that differ by 8 therefore give the same param.
uint8_t SeqParam(uint8_t seq) { return static_cast<uint8_t>((seq & 7) << 1); }

}  // namespace

uint64_t CPacketEncoder::GetTimeStampUs() {
    // Fixed by the first call in the process and initialised once even if threads race for it, so
    // time stamps count from that call and not from a calendar date. Dividing by 10 turns ticks
    // into microseconds: 25,000 ticks after the origin read as 2,500.
    static const uint64_t origin = platform::SystemTimeTicks();
    const uint64_t now = platform::SystemTimeTicks();
    // A clock set back before the origin reads as the origin, not as a huge value.
    return now > origin ? (now - origin) / 10 : 0;
}

// For a single frame: reads the clock itself. The batch builders use the overload with now, so
// that the frames of a packet share one reading.
void CPacketEncoder::CanToItem(const tagYCANTxFrame& frame, uint8_t channel, bool echo, _tagPacketDataCAN& item) {
    CanToItem(frame, channel, echo, GetTimeStampUs(), item);
}

void CPacketEncoder::CanToItem(const tagYCANTxFrame& frame, uint8_t channel, bool echo, uint64_t now,
                               _tagPacketDataCAN& item) {
    FrameToItem(frame.frame, frame.transmitType, channel, echo, now, item);
}

void CPacketEncoder::CanFdToItem(const tagYCANTxFrameFD& frame, uint8_t channel, bool echo, _tagPacketDataCANFD& item) {
    CanFdToItem(frame, channel, echo, GetTimeStampUs(), item);
}

void CPacketEncoder::CanFdToItem(const tagYCANTxFrameFD& frame, uint8_t channel, bool echo, uint64_t now,
                                 _tagPacketDataCANFD& item) {
    FrameToItem(frame.frame, frame.transmitType, channel, echo, now, item);
    // Added after FrameToItem, which assigns flags as a whole. The FD mark is unconditional here,
    // while the bit-rate switch follows the frame's own flag.
    item.flags |= CAN_FLAG_FD;
    if (frame.frame.flags & YCAN_FRAME_BRS) {
        item.flags |= CAN_FLAG_BRS;
    }
}

bool CPacketEncoder::DataObjToItem(const tagYCANDataObj& object, _tagPacketDataCANFD& item) {
    return DataObjToItem(object, GetTimeStampUs(), item);
}

bool CPacketEncoder::DataObjToItem(const tagYCANDataObj& object, uint64_t now, _tagPacketDataCANFD& item) {
    // Returns before item is touched, so after false the caller must not use its content.
    if (object.dataType != YCAN_DATA_CAN) {
        return false;
    }
    const tagYCANDataObjCAN& can = object.payload.can;
    std::memset(&item, 0, sizeof item);
    item.id = can.frame.id & YCAN_ID_MASK;
    const uint32_t frameFlags = can.frameFlags;
    // A two-bit field: 0 sends without delay, 1 takes the object's timestamp times 10, and 2 or 3
    // take it as it is. With frameFlags 0x4 the mode is 1 and a timestamp of 7 is sent as 70; with
    // 0x8 it is 2 and 7 stays 7.
    const uint32_t delayMode = (frameFlags >> kObjDelayModeShift) & 3;
    uint16_t flags = static_cast<uint16_t>((frameFlags >> YCAN_OBJ_TX_TYPE_SHIFT) & CAN_FLAG_TX_TYPE_MASK);
    flags |= IdentifierFlags(can.frame.id);
    // Classic and FD objects share the CAN FD item layout, so this flag is what distinguishes them
    // in the packet.
    if (frameFlags & YCAN_OBJ_FD) {
        flags |= CAN_FLAG_FD;
    }
    if (can.frame.flags & YCAN_FRAME_BRS) {
        flags |= CAN_FLAG_BRS;
    }
    if (delayMode != 0) {
        flags |= CAN_FLAG_DELAYED;
        item.timestamp = delayMode == 1 ? can.timestamp * 10 : can.timestamp;
    } else {
        item.timestamp = now;
    }
    if (frameFlags & YCAN_OBJ_ECHO_REQUEST) {
        flags |= CAN_FLAG_ECHO_REQUEST;
    }
    item.flags = flags;
    // The channel comes from the object itself, so one packet can hold frames for several
    // channels.
    item.channel = object.channel;
    item.len = can.frame.length;
    std::memcpy(item.data, can.frame.data, sizeof item.data);
    return true;
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketCAN(uint8_t channel, const tagYCANTxFrame* frames, uint32_t count,
                                                        bool echo) {
    return PackItems(PACKET_TYPE_CAN, frames, count, CAN_ITEMS_PER_PACKET, CAN_ITEM_SIZE,
                     [&](const tagYCANTxFrame& frame, PacketBytes& out, uint64_t now) {
                         _tagPacketDataCAN item;
                         CanToItem(frame, channel, echo, now, item);
                         AppendFrameItem(out, item);
                     });
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketCANFD(uint8_t channel, const tagYCANTxFrameFD* frames,
                                                          uint32_t count, bool echo) {
    return PackItems(PACKET_TYPE_CANFD, frames, count, CANFD_ITEMS_PER_PACKET, CANFD_ITEM_SIZE,
                     [&](const tagYCANTxFrameFD& frame, PacketBytes& out, uint64_t now) {
                         _tagPacketDataCANFD item;
                         CanFdToItem(frame, channel, echo, now, item);
                         AppendFrameItem(out, item);
                     });
}

// Cuts the array into runs of neighbours with equal dataType, keeping their order: types 1, 1, 2,
// 1 give three runs, not two. The spans point into the caller's array, which must outlive them. A
// null array or a count of 0 gives no runs.
std::vector<std::span<const tagYCANDataObj>> CPacketEncoder::SplitByDataType(const tagYCANDataObj* objects,
                                                                             uint32_t count) {
    std::vector<std::span<const tagYCANDataObj>> runs;
    if (objects == nullptr) {
        return runs;
    }
    uint32_t first = 0;
    for (uint32_t i = 1; i <= count; ++i) {
        // The step at i == count closes the last run. It must be tested first, because
        // objects[count] lies past the end.
        if (i == count || objects[i].dataType != objects[first].dataType) {
            runs.emplace_back(objects + first, i - first);
            first = i;
        }
    }
    return runs;
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketCANCANFD(std::span<const tagYCANDataObj> objects) {
    return PackItems(PACKET_TYPE_CANFD, objects.data(), objects.size(), CANFD_ITEMS_PER_PACKET, CANFD_ITEM_SIZE,
                     [](const tagYCANDataObj& object, PacketBytes& out, uint64_t now) {
                         _tagPacketDataCANFD item;
                         if (!DataObjToItem(object, now, item)) {
                             TL_LOG(
                                 "%s [ERR] CPacketEncoder::BuildPacketCANCANFD<%d> : Invalid "
                                 "YCANDataObj.datatype:%d\n",
                                 object.dataType);
                             // Appends nothing, which drops this object and keeps the others. If
                             // the whole group is dropped, PackItems gives no packet for it.
                             return;
                         }
                         AppendFrameItem(out, item);
                     });
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketMerge(const tagYCANDataObj* objects, uint32_t count) {
    std::vector<PacketBytes> packets;
    for (std::span<const tagYCANDataObj> run : SplitByDataType(objects, count)) {
        std::vector<PacketBytes> built;
        // A run holds at least one object, so front() is valid, and its type stands for the whole
        // run.
        const uint8_t dataType = run.front().dataType;
        if (dataType == YCAN_DATA_CAN) {
            built = BuildPacketCANCANFD(run);
        } else if (dataType == YCAN_DATA_LIN) {
            built = PackItems(PACKET_TYPE_LIN, run.data(), run.size(), LIN_ITEMS_PER_PACKET, LIN_ITEM_SIZE,
                              [](const tagYCANDataObj& object, PacketBytes& out, uint64_t) {
                                  // LIN objects are sent as headers with the first payload byte as
                                  // pid. The time argument goes unused, since LIN items leave
                                  // without a time stamp.
                                  AppendLinItem(out, LinHeaderItem(object.channel, object.payload.lin.raw[0]));
                              });
        } else {
            TL_LOG("%s [ERR] CPacketEncoder::BuildPacketMerge<%d> : Splited datatype:%d invalid\n", dataType);
            // Skips the run of unknown type; the runs before and after it are still sent in their
            // order.
            continue;
        }
        std::move(built.begin(), built.end(), std::back_inserter(packets));
    }
    return packets;
}

// A single record is sent with the item's reserved field 0, whereas BuildPacketAutoSendList passes
// on the value stored in each entry.
PacketBytes CPacketEncoder::BuildPacketAutoSendCAN(uint8_t channel, const tagYCANAutoSend& record, bool echo) {
    return SingleAutoSendPacket(AutoSendItemCan(channel, record, 0, echo));
}

PacketBytes CPacketEncoder::BuildPacketAutoSendCANFD(uint8_t channel, const tagYCANAutoSendFD& record, bool echo) {
    return SingleAutoSendPacket(AutoSendItemCanFd(channel, record, 0, echo));
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketAutoSendList(uint8_t channel,
                                                                 const std::vector<AutoSendListEntry>& list,
                                                                 bool echo) {
    return PackItems(PACKET_TYPE_AUTO_SEND, list.data(), list.size(), AUTO_SEND_ITEMS_PER_PACKET, AUTO_SEND_ITEM_SIZE,
                     [&](const AutoSendListEntry& entry, PacketBytes& out, uint64_t) {
                         AppendAutoSendItem(out,
                                            entry.kind == 0
                                                ? AutoSendItemCan(channel, entry.record.can, entry.reserved, echo)
                                                : AutoSendItemCanFd(channel, entry.record.canfd, entry.reserved, echo));
                     });
}

PacketBytes CPacketEncoder::BuildPacketEchoCAN(const _tagPacketDataCAN& item) {
    return EchoPacket(PACKET_TYPE_CAN, item);
}

PacketBytes CPacketEncoder::BuildPacketEchoCANFD(const _tagPacketDataCANFD& item) {
    return EchoPacket(PACKET_TYPE_CANFD, item);
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketLIN(uint8_t channel, const tagYCANLinMsg* msgs, uint32_t count) {
    return PackLinEntries(msgs, count, [&](const tagYCANLinMsg& msg, uint32_t, _tagPacketDataLIN& item) {
        // The first payload byte is the pid; the rest of the message isn't sent. Each message
        // yields an item, so nothing is skipped here.
        item = LinHeaderItem(channel, msg.payload.raw[0]);
        return true;
    });
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketLINPublish(uint8_t channel, const tagYCANLinPublish* entries,
                                                               uint32_t count) {
    return PackLinEntries(entries, count, [&](const tagYCANLinPublish& entry, uint32_t index, _tagPacketDataLIN& item) {
        // Publishing needs 1 to 8 real data bytes and a checksum mode of 0 to 2. The mode goes
        // into the flags from bit 2 up, so mode 2 adds 8.
        if (entry.pid > kLinPidMax || entry.dataLength < 1 || entry.dataLength > 8 || entry.checksumMode >= 3) {
            TL_LOG(
                "%s [ERR] CPacketEncoder::BuildPacketLINPublish<%d> : Invalid entry %u pid:%d len:%d "
                "checksum mode:%d, skipped\n",
                index, entry.pid, entry.dataLength, entry.checksumMode);
            return false;
        }
        item = LinItem(channel, entry.pid, entry.dataLength,
                       static_cast<uint16_t>(LIN_FLAG_PUBLISH | (entry.checksumMode << 2)));
        std::memcpy(item.data, entry.data, sizeof item.data);
        return true;
    });
}

std::vector<PacketBytes> CPacketEncoder::BuildPacketLINSubscribe(uint8_t channel, const tagYCANLinSubscribe* entries,
                                                                 uint32_t count) {
    return PackLinEntries(
        entries, count, [&](const tagYCANLinSubscribe& entry, uint32_t index, _tagPacketDataLIN& item) {
            // Subscribing sends no data, so the length may also be left open with 0xFF. Unlike
            // publishing, checksum mode 3 is accepted too and gives flags of 12.
            const bool lengthOk = (entry.dataLength >= 1 && entry.dataLength <= 8) || entry.dataLength == kLinLengthAny;
            if (entry.pid > kLinPidMax || !lengthOk || entry.checksumMode > 3) {
                TL_LOG(
                    "%s [ERR] CPacketEncoder::BuildPacketLINSubscribe<%d> : Invalid entry %u "
                    "pid:%d len:%d checksum mode:%d, skipped\n",
                    index, entry.pid, entry.dataLength, entry.checksumMode);
                return false;
            }
            item = LinItem(channel, entry.pid, entry.dataLength, static_cast<uint16_t>(entry.checksumMode << 2));
            return true;
        });
}

PacketBytes CPacketEncoder::BuildPacketAuth(bool isRequest, const uint8_t* block, size_t size, uint8_t tag) {
    // A block of any other size gives an empty packet, which callers must check for before
    // sending.
    if (block == nullptr || size != AUTH_BLOCK_SIZE) {
        return {};
    }
    PacketBytes packet = StartPacket(isRequest ? PACKET_TYPE_AUTH_REQ : PACKET_TYPE_AUTH_RES, tag, AUTH_BLOCK_SIZE);
    packet.insert(packet.end(), block, block + AUTH_BLOCK_SIZE);
    CPacketUtil::AppendCheckByte(packet);
    return packet;
}

PacketBytes CPacketEncoder::BuildPacketDev(bool isRequest, const uint8_t* payload, size_t size, uint8_t code) {
    // The length announces only bytes that really follow.
    const size_t length = payload != nullptr ? size : 0;
    // The head has 16 bits for the length: 65,535 bytes still fit, and one more gives an empty
    // packet instead of a truncated length.
    if (length > 0xFFFF) {
        return {};
    }
    PacketBytes packet = StartPacket(isRequest ? PACKET_TYPE_DEV_REQ : PACKET_TYPE_DEV_RES, code, length);
    if (length != 0) {
        packet.insert(packet.end(), payload, payload + length);
    }
    CPacketUtil::AppendCheckByte(packet);
    return packet;
}

PacketBytes CPacketEncoder::BuildPacketRequest(uint8_t seq, const DevRequest& request) {
    // Checked before the body size is narrowed to the 16-bit length in StartPacket. The empty
    // result tells the caller that nothing was built.
    if (request.body.size() > REQUEST_BODY_MAX) {
        TL_LOG("%s [ERR] CPacketEncoder::BuildPacketRequest<%d> : Request body too long:%llu, max:%d\n",
               static_cast<unsigned long long>(request.body.size()), static_cast<int>(REQUEST_BODY_MAX));
        return {};
    }
    return RequestPacket(SeqParam(seq), request.tid, request.command, request.body);
}

PacketBytes CPacketEncoder::BuildPacketResponse(uint8_t seq, const DevRequest& request) {
    DevResponse response;
    CPacketUtil::BuildEmulatorResponse(request, response);
    // With the request's own seq passed in, the param equals that of the request apart from the
    // response bit.
    return RequestPacket(SeqParam(seq) | PACKET_PARAM_RESPONSE, response.tid, response.result, response.body);
}

namespace {

// Reverses AutoSendItemOf for an item in host order. Fields not filled here, such as the transmit
// type, stay 0 from the memset.
template <typename Record>
void FillAutoSendRecord(const AutoSendItem& item, Record& out, uint8_t& channel) {
    std::memset(&out, 0, sizeof out);
    out.enable = item.enable;
    out.index = item.index;
    // The interval is rebuilt from the frame timestamp, not from intervalLow, which holds just 16
    // bits. With the flag set, 700000 becomes 70000 again.
    out.interval = (item.itemFlags & kAutoSendIntervalTimes10) ? static_cast<uint32_t>(item.frame.timestamp / 10)
                                                               : static_cast<uint32_t>(item.frame.timestamp);
    const uint16_t flags = item.frame.flags;
    out.frame.frame.id = frame_bits::IdentifierWord(item.frame.id, flags);
    out.frame.frame.length = item.frame.len;
    // Sized by the record's array, so a classic record takes just the leading bytes, where
    // WidenItem put its data.
    std::memcpy(out.frame.frame.data, item.frame.data, sizeof out.frame.frame.data);
    channel = item.frame.channel;
}

}  // namespace

void CPacketEncoder::ToAutoSendRecord(const AutoSendItem& item, tagYCANAutoSend& out, uint8_t& channel) {
    FillAutoSendRecord(item, out, channel);
}

void CPacketEncoder::ToAutoSendRecord(const AutoSendItem& item, tagYCANAutoSendFD& out, uint8_t& channel) {
    FillAutoSendRecord(item, out, channel);
    // Must follow FillAutoSendRecord, whose memset would clear it. The classic overload leaves
    // these flags 0.
    out.frame.frame.flags = frame_bits::FdFrameFlags(item.frame.flags);
}

}  // namespace ternlink
