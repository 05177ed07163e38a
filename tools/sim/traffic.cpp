/*
 * Turns a traffic plan into a rotating series of ready-made test packets. A plan is meant to pass
 * ValidatePlan first, since the generator does not repeat those checks. The constructor flattens
 * the plan into streams, and each call to Next takes the following stream in turn, builds one
 * packet from it and advances its sequence number. CAN, CAN FD, error and bus-off packets all
 * leave through Compressible, which shares one counter among them to decide which compressed
 * blocks to spoil.
 */
#include "traffic.h"

#include <cmath>

namespace ternlink::sim {

// Names match exactly, case included. On false, *kind keeps its old value.
bool ParseTrafficKind(const std::string& name, TrafficKind* kind) {
    for (const TrafficKindInfo& info : kTrafficKinds) {
        if (name == info.name) {
            *kind = info.kind;
            return true;
        }
    }
    return false;
}

static const TrafficKindInfo& InfoOf(TrafficKind kind) {
    for (const TrafficKindInfo& info : kTrafficKinds) {
        if (info.kind == kind) return info;
    }
    // A value missing from the table is treated as the first entry, so it reads as "can" and
    // per-channel.
    return kTrafficKinds[0];
}

const char* TrafficKindName(TrafficKind kind) { return InfoOf(kind).name; }

// The wire size of one item of the kinds that put several items in a packet.
static size_t ItemSize(TrafficKind kind) {
    switch (kind) {
        case TrafficKind::kCanFd:
            return kCanFdItemSize;
        case TrafficKind::kGps:
            return kGpsItemSize;
        case TrafficKind::kLin:
        case TrafficKind::kLinError:
            return kLinItemSize;
        // Error and bus-off items are CAN items. Kinds that ignore itemsPerPacket also land here,
        // so the size limit in ValidatePlan applies to them too.
        default:
            return kCanItemSize;
    }
}

std::string ValidatePlan(const TrafficPlan& plan) {
    if (plan.kinds.empty()) return "no traffic kind chosen";
    // The negated comparison also rejects NaN, which would pass a plain "< 0" test.
    if (!(plan.packetsPerSecond >= 0) || std::isinf(plan.packetsPerSecond)) return "the rate must be 0 or more";
    // A packet is due at its number over the rate: a rate near 0 would put the next
    // one beyond what the clock can add.
    if (plan.packetsPerSecond > 0 && plan.packetsPerSecond < kMinPacketsPerSecond) {
        return "the rate must be 0, or one packet a day (" + std::to_string(kMinPacketsPerSecond) + ") or more";
    }
    if (plan.itemsPerPacket == 0) return "a packet needs at least one item";
    if (plan.badInflateEvery != 0 && !plan.compress) return "a block that does not inflate needs compression";
    for (TrafficKind kind : plan.kinds) {
        if (InfoOf(kind).perChannel && plan.channels.empty()) return "no channel chosen";
        // The items of one packet, before compression, may take 65535 bytes at most. Dividing the
        // limit avoids a product that could overflow: items of 24 bytes, say, would allow 65535 /
        // 24 = 2730.
        if (plan.itemsPerPacket > 0xFFFF / ItemSize(kind)) {
            return std::string("too many items per packet for ") + TrafficKindName(kind);
        }
    }
    return "";
}

// Reads back what FillSequenceData wrote. It does not suit error items, whose first data bytes
// hold the error code and whose number is in the identifier.
uint32_t FrameSequence(const FrameItem& item) { return GetBe32(item.data.data()); }
uint32_t LinSequence(const LinItem& item) { return GetBe32(item.data.data()); }

TrafficGenerator::TrafficGenerator(const TrafficPlan& plan, const std::array<std::string, 4>& stateTexts)
    : plan_(plan), stateTexts_(stateTexts) {
    // Stream order is sending order. Kinds can and gps with channels 0 and 1 give can/0, can/1,
    // gps, then can/0 again. A kind listed twice gets separate streams that both count from 0.
    for (TrafficKind kind : plan.kinds) {
        if (InfoOf(kind).perChannel) {
            for (uint8_t channel : plan.channels) streams_.push_back({kind, channel});
        } else {
            streams_.push_back({kind, 0});
        }
    }
}

// Data bytes 0-3: the sequence number; byte 4: the channel; then a pattern that moves
// with the sequence, so a shifted or stale payload does not pass for a fresh one.
template <size_t N>
static void FillSequenceData(std::array<uint8_t, N>& data, size_t len, uint32_t sequence, uint8_t channel) {
    // Bytes from len onward stay zero. The array must hold at least five bytes, because the number
    // and channel are written whatever len is.
    data.fill(0);
    data[0] = static_cast<uint8_t>(sequence >> 24);
    data[1] = static_cast<uint8_t>(sequence >> 16);
    data[2] = static_cast<uint8_t>(sequence >> 8);
    data[3] = static_cast<uint8_t>(sequence);
    data[4] = channel;
    // The sum is cut to its low byte: sequence 300 at i = 5 gives 305, stored as 49.
    for (size_t i = 5; i < len; ++i) data[i] = static_cast<uint8_t>(sequence + i);
}

// The items of a packet share one time stamp, so only the sequence number tells their order.
Bytes TrafficGenerator::FramePacket(Stream& s, uint64_t now) {
    const bool fd = s.kind == TrafficKind::kCanFd;
    std::vector<FrameItem> items(plan_.itemsPerPacket);
    for (FrameItem& item : items) {
        item.timestamp = now;
        item.id = 0x100u + s.channel;
        item.flags = static_cast<uint16_t>((fd ? kFlagFd | kFlagBrs : 0) | (plan_.askEcho ? kFlagEchoRequest : 0));
        item.channel = s.channel;
        item.len = fd ? 64 : 8;
        FillSequenceData(item.data, item.len, s.sequence++, s.channel);
    }
    return Compressible(fd ? PACKET_TYPE_CANFD : PACKET_TYPE_CAN, items);
}

Bytes TrafficGenerator::Compressible(uint8_t type, const std::vector<FrameItem>& items) {
    Bytes packet = BuildFramePacket(type, items, plan_.compress);
    // The order of these tests matters: the zero test guards the modulo, and the counter moves
    // only when spoiling is on. With badInflateEvery at 3, packets 3, 6 and 9 are spoilt. Their
    // items have already used up sequence numbers, so a receiver that drops such a packet sees a
    // gap.
    if (!plan_.compress || plan_.badInflateEvery == 0 || ++compressed_ % plan_.badInflateEvery != 0) return packet;
    // A zlib stream opens with a method byte; 0x00 names no method, so inflating stops
    // at once. The check byte is made right again: only the block is bad.
    packet[kHeadSize] = 0x00;
    packet.back() = CheckByte(packet.data(), packet.size() - 1);
    return packet;
}

Bytes TrafficGenerator::ErrorPacket(Stream& s, uint64_t now) {
    std::vector<FrameItem> items(plan_.itemsPerPacket);
    constexpr size_t kCases = std::size(kErrorCases);
    const bool busOff = s.kind == TrafficKind::kBusOff;
    for (FrameItem& item : items) {
        // Sequence 23 picks case 23 % 20 = 3, which is {0xE1, 0x08, 0}, with counters 851 & 0xFF =
        // 83 and 1219 & 0xFF = 195.
        const ErrorCase& e = busOff ? kBusOffCase : kErrorCases[s.sequence % kCases];
        item.timestamp = now;
        item.id = s.sequence;
        item.flags = kFlagError;
        item.channel = s.channel;
        item.len = 5;
        // Counters sweep through the active, warning, passive and bus-off ranges.
        const auto rx = busOff ? uint8_t{255} : static_cast<uint8_t>((s.sequence * 37) & 0xFF);
        const auto tx = busOff ? uint8_t{255} : static_cast<uint8_t>((s.sequence * 53) & 0xFF);
        item.data[0] = e.code;
        item.data[1] = e.detail;
        item.data[2] = e.sub;
        item.data[3] = rx;
        item.data[4] = tx;
        ++s.sequence;
    }
    return Compressible(PACKET_TYPE_CAN, items);
}

Bytes TrafficGenerator::LinPacket(Stream& s, uint64_t now) {
    const bool error = s.kind == TrafficKind::kLinError;
    std::vector<LinItem> items(plan_.itemsPerPacket);
    for (LinItem& item : items) {
        item.timestamp = now;
        item.channel = s.channel;
        item.pid = static_cast<uint8_t>(s.sequence & 0x3F);
        // The error bit cycles through eight positions: sequence 10 sets the third, 1 << 2, before
        // the shift. This must come before the payload is filled, which advances the sequence.
        if (error) item.flags = static_cast<uint16_t>(kLinFlagError | ((1u << (s.sequence % 8)) << kLinErrorShift));
        item.len = 8;
        FillSequenceData(item.data, item.len, s.sequence++, s.channel);
        unsigned sum = 0;
        for (uint8_t b : item.data) sum += b;
        item.checksum = static_cast<uint8_t>(~sum);
    }
    return BuildLinPacket(items);
}

Bytes TrafficGenerator::Next(uint64_t deviceTimeUs, uint64_t unixTimeUs) {
    // No kinds, or only per-channel kinds without a channel, leave no streams; the modulo below
    // would then divide by zero.
    if (streams_.empty()) return {};
    Stream& s = streams_[next_];
    next_ = (next_ + 1) % streams_.size();
    switch (s.kind) {
        case TrafficKind::kCan:
        case TrafficKind::kCanFd:
            return FramePacket(s, deviceTimeUs);
        case TrafficKind::kError:
        case TrafficKind::kBusOff:
            return ErrorPacket(s, deviceTimeUs);
        case TrafficKind::kLin:
        case TrafficKind::kLinError:
            return LinPacket(s, deviceTimeUs);
        case TrafficKind::kBusUsage: {
            constexpr uint64_t kPeriodUs = 100000;
            // The reported period starts at 0 while the clock is at or below 100000, as the
            // unsigned subtraction would otherwise wrap: 40000 gives 0 to 40000, 250000 gives
            // 150000 to 250000. The load value sweeps 0 to 10000; sequence 300 gives 11100 % 10001
            // = 1099.
            const BusUsageItem item{deviceTimeUs > kPeriodUs ? deviceTimeUs - kPeriodUs : 0, deviceTimeUs, s.channel, 0,
                                    static_cast<uint16_t>((s.sequence * 37) % 10001),        s.sequence};
            ++s.sequence;
            return BuildBusUsagePacket({&item, 1});
        }
        case TrafficKind::kGps: {
            constexpr uint32_t kValid = 0x80000000u;
            std::vector<GpsItem> items(plan_.itemsPerPacket);
            for (GpsItem& g : items) {
                // The mask keeps the clock within the low 56 bits, so it cannot disturb the top
                // bit.
                g.time = (1ull << 63) | (unixTimeUs & ((1ull << 56) - 1));
                // The position creeps by one unit per fix and jumps back after 1000: sequence 1234
                // gives 48137388.
                g.coordinate1 = kValid | (48137154u + s.sequence % 1000);  // millionths of a degree
                g.coordinate2 = kValid | 11576124u;
                g.speed = kValid | 555;         // 55.5
                g.course = kValid | 90000000u;  // 90.0
                g.height = kValid | 1100;       // 100 above the offset of 1000
                g.spare = s.sequence++;
            }
            return BuildGpsPacket(items);
        }
        case TrafficKind::kDevState: {
            // Report kinds run from 1 to 4 while the texts are indexed from 0: sequence 5 gives
            // kind 2 and the text at index 1.
            const auto kind = static_cast<uint8_t>(1 + s.sequence++ % stateTexts_.size());
            return BuildDevStatePacket(kind, TextWithNul(stateTexts_[kind - 1]));
        }
        case TrafficKind::kKeepAlive:
            // The number is counted but not put in the request, which carries just the wall-clock
            // time.
            ++s.sequence;
            return BuildDevReqPacket(0, unixTimeUs);
    }
    return {};
}

}  // namespace ternlink::sim
