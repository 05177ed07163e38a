// The packets a device sends on its own: frames, error frames, bus-usage reports, GPS
// fixes, LIN frames and error reports, state reports and keep-alive requests.
// TrafficGenerator only builds packets; DeviceSim paces and sends them.
//
// Every item carries a sequence number of its stream (one stream per kind and
// channel, counting from 0), so a receiver can prove nothing was lost or reordered:
// CAN, CAN FD and LIN frames in data bytes 0-3 (big-endian), error frames in the
// identifier, bus-usage reports in frameCount, GPS fixes in spare.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_codec.h"

namespace ternlink::sim {

enum class TrafficKind : uint8_t {
    kCan,
    kCanFd,
    kError,
    kBusOff,
    kBusUsage,
    kGps,
    kLin,
    kLinError,
    kDevState,
    kKeepAlive,
};

struct TrafficKindInfo {
    TrafficKind kind;
    const char* name;  // as written on the command line
    bool perChannel;   // one stream per listed channel
};

inline constexpr TrafficKindInfo kTrafficKinds[] = {
    {TrafficKind::kCan, "can", true},
    {TrafficKind::kCanFd, "canfd", true},
    {TrafficKind::kError, "error", true},
    {TrafficKind::kBusOff, "bus-off", true},
    {TrafficKind::kBusUsage, "bus-usage", true},
    {TrafficKind::kGps, "gps", false},
    {TrafficKind::kLin, "lin", true},
    {TrafficKind::kLinError, "lin-error", true},
    {TrafficKind::kDevState, "dev-state", false},
    {TrafficKind::kKeepAlive, "keep-alive", false},
};

bool ParseTrafficKind(const std::string& name, TrafficKind* kind);
const char* TrafficKindName(TrafficKind kind);

struct TrafficPlan {
    std::vector<TrafficKind> kinds{TrafficKind::kCan};
    std::vector<uint8_t> channels{0};
    // Items in each frame, error, GPS and LIN packet; bus-usage, state and keep-alive
    // packets always hold one.
    uint32_t itemsPerPacket = 1;
    bool compress = false;        // CAN, CAN FD and error packets as zlib streams
    bool askEcho = false;         // frames carry the echo-request bit
    double packetsPerSecond = 0;  // 0: as fast as the link takes them
    uint64_t count = 0;           // packets in all; 0: no count limit
    uint32_t durationMs = 0;      // 0: no time limit
    // Every n-th compressed packet carries a block that does not inflate; 0: never.
    uint32_t badInflateEvery = 0;
};

// The slowest rate a plan may have: one packet a day.
inline constexpr double kMinPacketsPerSecond = 1.0 / 86400;

// "" when the plan can run; otherwise why not. A plan without a count or a duration
// runs until it is stopped.
std::string ValidatePlan(const TrafficPlan& plan);

// The error payloads a device reports (data bytes 0, 1 and 2 of an error item): every
// bus-error detail of code 0xE1, the codes 0xE2 to 0xE5, every sub-code of 0xE6 and
// 0xE7, and 0xFF. Error traffic cycles through them in this order. Bus-off traffic
// repeats kBusOffCase with both counters at 255.
struct ErrorCase {
    uint8_t code;
    uint8_t detail;
    uint8_t sub;
};
inline constexpr ErrorCase kErrorCases[] = {
    {0xE1, 0x01, 0}, {0xE1, 0x02, 0}, {0xE1, 0x04, 0}, {0xE1, 0x08, 0}, {0xE1, 0x10, 0},
    {0xE1, 0x20, 0}, {0xE1, 0x40, 0}, {0xE1, 0x80, 0}, {0xE2, 0, 0},    {0xE3, 0, 0},
    {0xE4, 0, 0},    {0xE5, 0, 0},    {0xE6, 0, 1},    {0xE6, 0, 2},    {0xE6, 0, 3},
    {0xE6, 0, 4},    {0xE6, 0, 5},    {0xE7, 0, 1},    {0xE7, 0, 2},    {0xFF, 0, 0},
};
inline constexpr ErrorCase kBusOffCase = {0xE4, 0, 0};

// The stream sequence number a generated frame item carries.
uint32_t FrameSequence(const FrameItem& item);
uint32_t LinSequence(const LinItem& item);

class TrafficGenerator {
public:
    // stateTexts: the texts of state reports of kinds 1 to 4.
    TrafficGenerator(const TrafficPlan& plan, const std::array<std::string, 4>& stateTexts);

    // The next packet of the plan; the streams it draws from advance.
    // deviceTimeUs: the device's clock for item time stamps; unixTimeUs: wall-clock
    // microseconds for GPS fixes and keep-alive requests.
    Bytes Next(uint64_t deviceTimeUs, uint64_t unixTimeUs);

private:
    struct Stream {
        TrafficKind kind;
        uint8_t channel;
        uint32_t sequence = 0;
    };
    Bytes FramePacket(Stream& s, uint64_t now);
    Bytes ErrorPacket(Stream& s, uint64_t now);
    // A compressed frame packet; every badInflateEvery-th one with its block spoilt.
    Bytes Compressible(uint8_t type, const std::vector<FrameItem>& items);
    Bytes LinPacket(Stream& s, uint64_t now);

    TrafficPlan plan_;
    std::array<std::string, 4> stateTexts_;
    std::vector<Stream> streams_;
    size_t next_ = 0;
    uint64_t compressed_ = 0;  // compressed packets built so far
};

}  // namespace ternlink::sim
