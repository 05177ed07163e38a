// `ternlink replay`: the frames of a log sent again with the log's own spacing, on the
// channels the log names or on those the mappings give.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "commands.h"
#include "interrupt.h"
#include "numbers.h"

namespace ternlink::cli {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One frame of the plan. All of it is settled while reading, so RunReplay can play the same plan
// again for each loop.
struct Planned {
    // Never falls from one entry to the next, because ReadLog holds back earlier stamps; RunReplay
    // relies on that when it takes due frames in order.
    uint64_t offsetUs;  // from the first frame of the log
    Frame frame;        // with the channel it goes out on
    std::string line;   // as read, for -v
};

// Appends the frames that can be sent to *out. With mappings given, a channel they do not name is
// skipped silently; without any, a name that is not a CAN channel fails the whole read. On false,
// *error is set and *out may already hold earlier lines.
bool ReadLog(std::istream& in, const std::map<std::string, uint8_t>& mapping, std::vector<Planned>* out,
             std::string* error) {
    std::string line;
    uint64_t number = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    while (std::getline(in, line)) {
        ++number;
        // Skipped lines have already been counted, so the numbers in error messages match the log.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        LogEntry e;
        std::string why;
        if (!ParseLogLine(line, &e, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        if (e.frame.error) continue;  // error frames are the bus's doing; they cannot be sent
        uint8_t channel = 0;
        if (!mapping.empty()) {
            const auto it = mapping.find(e.channelName);
            if (it == mapping.end()) continue;
            channel = it->second;
        } else if (!ParseChannelName(e.channelName, &channel)) {
            *error = "line " + std::to_string(number) + ": channel '" + e.channelName +
                     "' is not can0 to can31; map it, as in can0=" + e.channelName;
            return false;
        }
        // The first frame kept sets the zero, not the first line of the log. Kept stamps of 5000,
        // 7000 and 6000 give offsets 0, 2000 and 2000.
        if (out->empty()) first = last = e.timeUs;
        // A time stamp earlier than the one before it is sent at once after it.
        last = std::max(last, e.timeUs);
        // Bounds the offset that is later added to a clock reading: 100 years is about 3.2e18 ns,
        // which still fits a signed 64-bit count.
        if (last - first > kMaxReplaySpanSeconds * 1000000) {
            *error = "line " + std::to_string(number) + ": the frame comes " +
                     std::to_string((last - first) / 1000000) +
                     " s after the first one; a log replayed spans at most " + std::to_string(kMaxReplaySpanSeconds) +
                     " s (100 years)";
            return false;
        }
        e.frame.channel = channel;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        out->push_back({last - first, e.frame, line});
    }
    return true;
}

}  // namespace

// Options and the whole log are checked before the device is opened, so a bad last line means
// nothing was sent.
int RunReplay(const ReplayOptions& o) {
    std::map<std::string, uint8_t> mapping;
    for (const std::string& m : o.mappings) {
        const size_t eq = m.find('=');
        uint8_t channel = 0;
        if (eq == std::string::npos || eq + 1 == m.size() || !ParseChannelName(m.substr(0, eq), &channel)) {
            return Fail("replay", kExitUsage,
                        "bad mapping '" + m + "': <channel>=<log channel>, as in can0=can1 (can1 of the log on can0)");
        }
        // Keyed by the log's name: can0=can1 stores can1 -> 0. A log channel mapped twice keeps
        // the later mapping.
        mapping[m.substr(eq + 1)] = channel;
    }
    uint64_t loops = 0;  // 0: for ever
    // Only "i" leaves loops at 0, which the loop below takes as endless; a typed 0 is refused.
    if (o.loops != "i" && (!ParseWhole(o.loops, UINT64_MAX, &loops) || loops == 0)) {
        return Fail(
            "replay", kExitUsage,
            "-l: '" + o.loops + "' is not a number of loops from 1 to " + std::to_string(UINT64_MAX) + ", or i");
    }
    if (const std::string why = CheckGapMs("-g", o.gapMs); !why.empty()) return Fail("replay", kExitUsage, why);

    std::vector<Planned> plan;
    std::string error;
    if (o.input == "-") {
        if (!ReadLog(std::cin, mapping, &plan, &error)) return Fail("replay", kExitUsage, error);
    } else {
        std::ifstream file(o.input);
        if (!file) return Fail("replay", kExitUsage, "-I: cannot read '" + o.input + "'");
        if (!ReadLog(file, mapping, &plan, &error)) return Fail("replay", kExitUsage, o.input + ": " + error);
    }
    // Without this, an empty plan with endless loops would spin without sleeping or sending.
    if (plan.empty()) return kExitOk;

    std::vector<uint8_t> channels;
    for (const Planned& p : plan) channels.push_back(p.frame.channel);
    // unique drops only neighbouring duplicates, hence the sort: 1, 0, 1 becomes 0, 1.
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("replay", o.device, &code);
    if (!session || !StartOrFail("replay", *session, channels, true, &code)) return code;

    const auto gap =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(o.gapMs));
    uint64_t sent = 0;
    std::vector<Frame> batch;
    for (uint64_t loop = 0; loops == 0 || loop < loops; ++loop) {
        // Each pass has its own base, so its first frame is due at once after the previous pass.
        // The count in sent runs on across passes.
        const auto base = SteadyClock::now();
        auto due = [&](size_t i) {
            return o.ignoreTime ? base + gap * static_cast<int64_t>(i)
                                : base + std::chrono::microseconds(plan[i].offsetUs);
        };
        size_t i = 0;
        while (i < plan.size()) {
            if (o.count != 0 && sent == o.count) return kExitOk;
            if (!SleepUntil(due(i))) return kExitOk;
            // Frames already due go out together; this is how a late start catches up.
            batch.clear();
            const size_t from = i;
            // Read once per batch, so the batch ends at a fixed moment even if more frames fall
            // due while it fills.
            const auto now = SteadyClock::now();
            while (i < plan.size() && batch.size() < 60 && due(i) <= now &&
                   (o.count == 0 || sent + batch.size() < o.count)) {
                batch.push_back(plan[i++].frame);
            }
            const size_t done = session->Transmit(batch, false);
            if (o.verbose) {
                // The batch is a consecutive stretch of the plan, so from + k finds the line of
                // each accepted frame.
                for (size_t k = 0; k < done; ++k) std::printf("%s\n", plan[from + k].line.c_str());
                std::fflush(stdout);
            }
            sent += done;
            if (done < batch.size()) {
                return RefusedMore("replay", *session, sent);
            }
        }
    }
    return kExitOk;
}

}  // namespace ternlink::cli
