// `ternlink dump`: received frames in the default columns or as log lines, filtered,
// with a summary of what was seen and of the library's counters at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "commands.h"
#include "host_time.h"
#include "interrupt.h"
#include "lin.h"

namespace ternlink::cli {

namespace {

// Handed to each Receive as its wait, so the loop in RunDump gets back to the interrupt and idle
// checks while the bus is silent.
constexpr int32_t kPollMs = 50;

// Sequence counters of generated traffic, one stream per channel and frame kind.
class SequenceCheck {
public:
    // Compares each number with the one expected next in its stream. For 5, 6, 9, 7 the 9 arrives
    // when 7 is expected and adds 2 to lost; the late 7 is below the expected 10 and counts as out
    // of order. It does not lower lost again, so that stream ends with 2 lost and 1 out of order.
    void Add(const Frame& f) {
        uint32_t seq = 0;
        // Echoes of sent frames would mix a second series into the channel's stream, so they are
        // left out, like the frames GetSequence finds no number in.
        if (f.echo || !GetSequence(f, &seq)) return;
        Stream& s = streams_[{f.channel, f.fd}];
        if (s.frames == 0) {
            s.first = seq;
        } else if (seq >= s.next) {
            s.lost += seq - s.next;
        } else {
            ++s.disordered;
        }
        // A late frame must not pull next back, or the frame after it would be counted as a new
        // loss. After 0xFFFFFFFF next wraps to 0, so a counter that rolls over goes on without a
        // loss.
        if (s.frames == 0 || seq >= s.next) s.next = seq + 1;
        ++s.frames;
    }

    // One line per stream; true when nothing was lost or out of order.
    bool Report() const {
        bool clean = true;
        // Without any stream the result is still true; the message is the only sign that nothing
        // was checked.
        if (streams_.empty()) std::fprintf(stderr, "ternlink dump: check-seq: no sequence-numbered frames\n");
        for (const auto& [key, s] : streams_) {
            std::fprintf(stderr,
                         "ternlink dump: check-seq: %s %s: %s, sequence %u to %u, %llu lost, %llu out of order\n",
                         ChannelName(key.first).c_str(), key.second ? "CAN FD" : "CAN",
                         Count(s.frames, "frame").c_str(), s.first, s.next - 1, static_cast<unsigned long long>(s.lost),
                         static_cast<unsigned long long>(s.disordered));
            clean = clean && s.lost == 0 && s.disordered == 0;
        }
        return clean;
    }

private:
    struct Stream {
        uint64_t frames = 0;
        uint32_t first = 0;
        uint32_t next = 0;
        uint64_t lost = 0;
        uint64_t disordered = 0;
    };
    // The key is the channel and whether the frame is CAN FD. Its order makes Report list the
    // channels ascending, with CAN before CAN FD.
    std::map<std::pair<uint8_t, bool>, Stream> streams_;
};

void PrintCounters(const Session& session) {
    tagYCANDeviceCounters c;
    if (!session.Counters(&c)) {
        std::fprintf(stderr, "ternlink dump: counters unavailable\n");
        return;
    }
    const CounterSummary s = SummarizeCounters(c);
    std::fprintf(stderr, "ternlink dump: counters: received %llu, dropped at the queue cap %llu, %s\n",
                 static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.dropped),
                 DamageText(c).c_str());
}

}  // namespace

int RunDump(const DumpOptions& o) {
    // The selections are parsed before the device is opened, so a typing mistake ends the command
    // without a connection.
    std::vector<ChannelSelection> selections;
    for (const std::string& text : o.selections) {
        ChannelSelection selection;
        std::string error;
        if (!ParseChannelSelection(text, &selection, &error)) return Fail("dump", kExitUsage, error);
        selections.push_back(selection);
    }
    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("dump", o.device, &code);
    if (!session) return code;

    std::vector<uint8_t> channels;
    std::vector<uint8_t> linChannels;
    for (const ChannelSelection& selection : selections) {
        if (selection.any) {
            // The channel count comes from the session, which is why "any" can be expanded only
            // after the device is open.
            for (uint32_t ch = 0; ch < session->ChannelCount(); ++ch) channels.push_back(static_cast<uint8_t>(ch));
        }
        channels.insert(channels.end(), selection.channels.begin(), selection.channels.end());
        linChannels.insert(linChannels.end(), selection.linChannels.begin(), selection.linChannels.end());
    }
    for (std::vector<uint8_t>* list : {&channels, &linChannels}) {
        // unique removes only neighbouring duplicates, so the list is sorted first: "can1,can0"
        // and "can0" give 1, 0, 0 and end as 0, 1. Each channel is then started once.
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    // In server mode dump waits for the device for ever, unless --connect-timeout says how long.
    const bool waitForPeer = o.device.connectTimeoutMs.has_value();
    if (!channels.empty() && !StartOrFail("dump", *session, channels, waitForPeer, &code)) return code;
    if (!linChannels.empty() && !StartLinOrFail("dump", *session, linChannels, false, &code)) return code;

    // Four columns fit can0 to can9; one selected channel with two digits, such as can10, widens
    // the column to five for all lines.
    int nameWidth = 4;
    for (uint8_t ch : channels) nameWidth = std::max(nameWidth, static_cast<int>(ChannelName(ch).size()));
    std::string names;
    auto append = [&names](const std::string& name) {
        if (!names.empty()) names += ',';
        names += name;
    };
    for (uint8_t ch : channels) append(ChannelName(ch));
    for (uint8_t lin : linChannels) append(LinChannelName(lin));
    // Status lines go to standard error, so standard output carries nothing but frames and can be
    // piped or saved as a log.
    std::fprintf(stderr, "ternlink dump: receiving on %s from %s\n", names.c_str(), session->Where().c_str());

    Clock clock;
    SequenceCheck check;
    uint64_t shown = 0;
    uint64_t errors = 0;
    uint64_t previousUs = 0;
    uint64_t firstUs = 0;
    bool idleEnd = false;
    // The idle time runs from here until a first frame is shown, so -T also ends a dump that never
    // sees one.
    auto lastFrame = std::chrono::steady_clock::now();
    std::vector<Frame> frames;
    std::string out;
    while (!Interrupted() && (o.count == 0 || shown < o.count)) {
        frames.clear();
        session->Receive(&frames, 1024, kPollMs);
        for (const std::string& news : session->LinkNews(!frames.empty())) {
            std::fprintf(stderr, "ternlink dump: %s\n", news.c_str());
        }
        const auto now = std::chrono::steady_clock::now();
        const uint64_t shownBefore = shown;
        out.clear();
        for (const Frame& f : frames) {
            // A batch can hold more frames than are still wanted. With -n 10 and 8 shown, a batch
            // of 5 prints at most two and the rest is discarded.
            if (o.count != 0 && shown == o.count) break;
            // One accepting selection is enough, so the filters given with one selection do not
            // restrict what another lets through.
            if (!std::any_of(selections.begin(), selections.end(),
                             [&](const ChannelSelection& s) { return SelectionAccepts(s, f); })) {
                continue;
            }
            // The first shown frame is the base for both relative formats, so its own delta and
            // zero times print as 0.
            if (shown == 0) firstUs = previousUs = f.timestampUs;
            ++shown;
            errors += f.error ? 1 : 0;
            if (o.checkSeq) check.Add(f);
            if (o.log) {
                out += LogLine(clock.Absolute(f.timestampUs), f);
            } else {
                uint64_t t = 0;
                switch (o.time) {
                    case TimeFormat::kAbsolute:
                    case TimeFormat::kDate:
                        t = clock.Absolute(f.timestampUs);
                        break;
                    case TimeFormat::kDelta:
                        // Time stamps may step back between frames. The unsigned difference would
                        // then wrap to a huge number, so 0 is shown instead.
                        t = f.timestampUs >= previousUs ? f.timestampUs - previousUs : 0;
                        break;
                    case TimeFormat::kZero:
                        t = f.timestampUs >= firstUs ? f.timestampUs - firstUs : 0;
                        break;
                    case TimeFormat::kNone:
                        break;
                }
                if (o.time != TimeFormat::kNone) {
                    out += ' ';
                    out += TimeText(o.time, t);
                }
                out += DumpColumns(f, nameWidth, o.extra);
            }
            out += '\n';
            // Updated for shown frames only, so a delta spans the frames the filters removed in
            // between.
            previousUs = f.timestampUs;
        }
        // Only frames that pass the filters keep -T from ending the dump.
        if (shown == shownBefore) {
            if (o.idleMs > 0 && now - lastFrame >= std::chrono::milliseconds(o.idleMs)) {
                idleEnd = true;
                break;
            }
            continue;
        }
        lastFrame = now;
        // The whole batch goes out in one write and is flushed at once, so a reader at the other
        // end of a pipe sees frames without waiting for a full buffer.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    std::fprintf(stderr, "ternlink dump: %s shown (%s)\n", Count(shown, "frame").c_str(),
                 Count(errors, "error frame").c_str());
    PrintCounters(*session);
    if (o.checkSeq) {
        const bool clean = check.Report();
        // Ending by idle time means the wanted count was not reached. With -n 100 and 97 frames
        // shown the message says 3 of 100 did not arrive, and it takes precedence over the general
        // message about lost frames.
        if (idleEnd && o.count != 0) {
            return Fail("dump", kExitDevice,
                        "check-seq: " + std::to_string(o.count - shown) + " of " + Count(o.count, "frame") +
                            " did not arrive within " + std::to_string(o.idleMs) + " ms of the last one");
        }
        if (!clean) return Fail("dump", kExitDevice, "check-seq: frames were lost or out of order");
    }
    return kExitOk;
}

}  // namespace ternlink::cli
