/*
 * Runs untrusted bytes through the packet code in both directions and aborts on the first broken
 * rule. FuzzPacketStream cuts the input into blocks for a decoder and drains it at irregular
 * moments; each packet drained is checked for framing and then handed to all the payload decoders.
 * Frames found there are converted, and echoed back through the encoder when they ask for it. At
 * the end the same bytes, taken as raw records, feed the packet builders. Many results are
 * deliberately unchecked, since those calls only have to survive the input.
 */
#include "packet_fuzz.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_require.h"
#include "protocol/packet_decoder.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"

namespace ternlink::fuzz {

namespace {

// Big-endian payload length from bytes 4 and 5: 0x01, 0x2C gives 300. The packet must hold at
// least six bytes.
uint16_t HeadLength(const PacketBytes& packet) { return static_cast<uint16_t>(packet[4] << 8 | packet[5]); }

// What GetPackets hands out is always one whole, verified packet.
void CheckWholePacket(const PacketBytes& packet) {
    // Has to come first: the checks below index into the packet and would read past the end of a
    // shorter one.
    Require(packet.size() >= PACKET_OVERHEAD, "packet shorter than head and check byte");
    Require(packet[0] == PACKET_START, "packet without start byte");
    Require(packet.size() == HeadLength(packet) + PACKET_OVERHEAD, "packet size differs from its length");
    Require(CPacketUtil::CalcCheckByte(packet.data(), packet.size() - 1) == packet.back(), "bad check byte passed");
    Require(CPacketUtil::GetPacketFrameType(packet) != PACKET_TYPE_INVALID, "invalid head passed");
}

// Decodes an echo packet again and compares it with the frame it answers. The item size selects
// the classic or the FD decoder.
template <typename Item>
void CheckEcho(const PacketBytes& echo, const Item& item) {
    std::vector<Item> items;
    int32_t n = 0;
    if constexpr (sizeof(Item) == sizeof(_tagPacketDataCAN)) {
        n = CPacketUtil::GetPacketDataCAN(echo, items);
    } else {
        n = CPacketUtil::GetPacketDataCANFD(echo, items);
    }
    Require(n == 1, "echo packet does not decode to one item");
    Require(items[0].id == item.id && items[0].channel == item.channel && items[0].len == item.len,
            "echo changed the frame");
    // The mask clears bits 3 and 10 and keeps the rest, so request flags of 0x0408 contribute
    // nothing and only the echo flag may remain.
    Require(items[0].flags == ((item.flags & 0xFBF7) | CAN_FLAG_ECHO), "echo flags");
}

template <typename Item>
void ConvertFrame(const Item& item) {
    tagYCANDataObj obj;
    tagYCAN_CHANNEL_ERR_INFO info;
    const bool isError = (item.flags & CAN_FLAG_ERROR) != 0;
    Require(CPacketUtil::ToDataObj(item, obj), "frame object refused");
    Require(obj.dataType == (isError ? YCAN_DATA_CAN_ERROR : YCAN_DATA_CAN), "frame object type");
    // Both error conversions must accept exactly the frames that carry the error flag; accepting a
    // normal frame is as much a failure as refusing an error frame.
    Require(CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info) == isError, "error record");
    Require(CPacketUtil::CANErrorData2YCANDataObj(item, item.data, obj) == isError, "error object");
    if constexpr (sizeof(Item) == sizeof(_tagPacketDataCAN)) {
        tagYCANRxFrame rx;
        CPacketUtil::ToReceiveRecord(item, rx);
        if (item.flags & CAN_FLAG_ECHO_REQUEST) {
            CheckEcho(CPacketEncoder::BuildPacketEchoCAN(item), item);
        }
    } else {
        tagYCANRxFrameFD rx;
        CPacketUtil::ToReceiveRecord(item, rx);
        _tagPacketDataCAN can;
        CPacketUtil::CanFdToCan(item, can);
        if (item.flags & CAN_FLAG_ECHO_REQUEST) {
            CheckEcho(CPacketEncoder::BuildPacketEchoCANFD(item), item);
        }
    }
}

// Every decoder on the packet, whatever its type, and every conversion on what they
// return. Valid for any byte vector, framed or not.
void DecodeEverything(const PacketBytes& packet) {
    CPacketUtil::GetPacketFrameType(packet);
    CPacketUtil::GetPacketParam(packet);
    CPacketUtil::GetPacketFrameCount(packet);
    CPacketUtil::IsPacketCompressed(packet);

    std::vector<_tagPacketDataCAN> can;
    const int32_t canCount = CPacketUtil::GetPacketDataCAN(packet, can);
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    Require(canCount >= 0 && static_cast<size_t>(canCount) == can.size(), "CAN count");
    for (const auto& item : can) {
        ConvertFrame(item);
    }
    std::vector<_tagPacketDataCANFD> fd;
    const int32_t fdCount = CPacketUtil::GetPacketDataCANFD(packet, fd);
    Require(fdCount >= 0 && static_cast<size_t>(fdCount) == fd.size(), "CAN FD count");
    for (const auto& item : fd) {
        ConvertFrame(item);
    }

    BusUsageItem usage;
    if (CPacketUtil::GetPacketDataBusUsage(packet, usage) > 0) {
        tagYCANDataObj obj;
        CPacketUtil::ToDataObj(usage, obj);
    }
    std::vector<_tagPacketDataGPS> gps;
    CPacketUtil::GetPacketDataGPS(packet, gps);
    for (const auto& item : gps) {
        tagYCANGpsData record;
        tagYCANDataObj obj;
        CPacketUtil::ToGpsRecord(item, record);
        CPacketUtil::ToDataObj(item, obj);
    }
    std::vector<_tagPacketDataLIN> lin;
    CPacketUtil::GetPacketDataLIN(packet, lin);
    for (const auto& item : lin) {
        tagYCANLinMsg msg;
        tagYCANDataObj obj;
        CPacketUtil::ToReceiveRecord(item, msg);
        CPacketUtil::ToDataObj(item, obj);
    }

    std::vector<uint8_t> bytes;
    uint8_t code = 0;
    if (CPacketUtil::GetPacketDataAUTH(packet, bytes, code) > 0) {
        Require(bytes.size() == AUTH_BLOCK_SIZE, "auth block size");
        Require(CPacketEncoder::BuildPacketAuth(true, bytes.data(), bytes.size(), code).size() == 23, "auth packet");
    }
    CPacketUtil::GetPacketDataDevState(packet, bytes, code);
    if (CPacketUtil::GetPacketDataDevReq(packet, bytes, code) > 0) {
        Require(CPacketEncoder::BuildPacketDev(false, nullptr, 0, code).size() == PACKET_OVERHEAD, "dev answer");
    }
    CPacketUtil::GetPacketDataDevRes(packet, code);

    DevRequest request;
    if (CPacketUtil::GetPacketDataRequest(packet, request) > 0) {
        // Bits 1 to 3 of byte 2, so 0x0B gives 5. Reading that byte relies on the request having
        // decoded, because an unframed input may be shorter than three bytes.
        const uint8_t seq = (packet[2] >> 1) & 7;
        const PacketBytes answer = CPacketEncoder::BuildPacketResponse(seq, request);
        DevResponse response;
        Require(CPacketUtil::GetPacketDataResponse(answer, response) == 1, "emulated answer does not decode");
        Require(response.tid == request.tid && response.result == 1, "emulated answer fields");
    }
    DevResponse response;
    CPacketUtil::GetPacketDataResponse(packet, response);
}

// As many whole records as the bytes hold.
template <typename Record>
std::vector<Record> RecordsOf(const uint8_t* data, size_t size) {
    // The division drops an incomplete tail: 50 bytes hold two 20-byte transmit frames and leave
    // 10 unused.
    std::vector<Record> records(size / sizeof(Record));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes. Copying also spares the input any alignment requirement.
    if (!records.empty()) {
        std::memcpy(records.data(), data, records.size() * sizeof(Record));
    }
    return records;
}

// The builders on records made of the input bytes: whatever the records hold, the
// packets are framed and carry every frame.
void BuildFromRecords(const uint8_t* data, size_t size) {
    const auto frames = RecordsOf<tagYCANTxFrame>(data, size);
    int32_t carried = 0;
    // The parity of the input size picks the last argument, so a corpus can reach both settings.
    for (const PacketBytes& packet :
         CPacketEncoder::BuildPacketCAN(1, frames.data(), static_cast<uint32_t>(frames.size()), (size & 1) != 0)) {
        Require(packet.size() <= 1447, "packet too large");
        std::vector<_tagPacketDataCAN> items;
        carried += CPacketUtil::GetPacketDataCAN(packet, items);
    }
    // The sum over all packets must match exactly, so duplicated frames fail as well as lost ones.
    // For the merge and LIN builders below only the framing is checked, not the number of records
    // carried.
    Require(carried == static_cast<int32_t>(frames.size()), "frames lost by the CAN builder");

    const auto objects = RecordsOf<tagYCANDataObj>(data, size);
    for (const PacketBytes& packet :
         CPacketEncoder::BuildPacketMerge(objects.data(), static_cast<uint32_t>(objects.size()))) {
        CheckWholePacket(packet);
    }
    const auto publish = RecordsOf<tagYCANLinPublish>(data, size);
    for (const PacketBytes& packet :
         CPacketEncoder::BuildPacketLINPublish(0, publish.data(), static_cast<uint32_t>(publish.size()))) {
        CheckWholePacket(packet);
    }
}

}  // namespace

int FuzzPacketStream(const uint8_t* data, size_t size) {
    uint32_t seed = 0;
    // Shorter inputs keep seed 0 and are used whole as the stream.
    if (size >= 4) {
        // The top byte is widened before its shift, as 0x80 << 24 does not fit a signed int. Bytes
        // 01 00 00 80 give 0x80000001: one block, first capacity.
        seed = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
        data += 4;
        size -= 4;
    }
    const bool oneBlock = (seed & 0x80000000u) != 0;
    // Zero would stay zero through the shifts below, making every block one byte long with a drain
    // after each.
    uint32_t state = seed != 0 ? seed : 1;

    // A small ring keeps a run cheap and lets long inputs overflow it; the largest
    // still holds the largest packet.
    constexpr uint64_t kCapacities[] = {70000, 4096, 600, 70000};
    CPacketDecoder decoder("fuzz:1", kCapacities[(seed >> 24) & 3]);
    std::vector<PacketBytes> packets;
    // Repeats until a call yields nothing, because one call returns a limited batch.
    auto drain = [&] {
        while (decoder.GetPackets(packets) > 0) {
            Require(packets.size() <= 50, "more than 50 packets in one call");
            for (const PacketBytes& packet : packets) {
                CheckWholePacket(packet);
                DecodeEverything(packet);
            }
        }
        decoder.Trim();  // a drained ring may give its storage back and grow again
    };
    size_t at = 0;
    while (at < size) {
        // Xorshift step, repeatable for a given seed. State 1 becomes 270369, giving a block of 1
        // + 5 = 6 bytes and no drain, as the low two bits are 01.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // At least 1 and at most what is left, so the loop advances and ends exactly at the end of
        // the input.
        const size_t block = oneBlock ? size - at : std::min<size_t>(1 + state % 257, size - at);
        decoder.AppendData(data + at, static_cast<uint32_t>(block));
        at += block;
        // Draining only on some steps lets blocks pile up in between, which is how a small ring
        // comes to overflow.
        if ((state & 3) == 0) {
            drain();
        }
    }
    // Collects packets completed since the last drain inside the loop.
    drain();

    // Both calls see the stream without the seed bytes, and it may be empty.
    DecodeEverything(PacketBytes(data, data + size));
    BuildFromRecords(data, size);
    return 0;
}

}  // namespace ternlink::fuzz
