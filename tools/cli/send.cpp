// `ternlink send` (frames given on the command line, optionally waiting for their
// echoes) and `ternlink gen` (generated frames at a gap, or as fast as the link takes).
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "interrupt.h"
#include "numbers.h"

namespace ternlink::cli {

namespace {

// Frames per call when gen sends without a gap: one packet's worth.
constexpr size_t kBurstCan = 60;
constexpr size_t kBurstCanFd = 18;

}  // namespace

// Names that begin with "lin" leave for RunSendLin before any CAN parsing. The rest is parsed in
// full before the device is opened, so a mistake in the last frame means none is sent.
int RunSend(const SendOptions& o) {
    if (o.channel.rfind("lin", 0) == 0) return RunSendLin(o);
    int code = kExitOk;
    uint8_t channel = 0;
    if (!ChannelOrFail("send", o.channel, &channel, &code)) return code;
    std::vector<Frame> frames;
    for (const std::string& text : o.frames) {
        Frame f;
        std::string error;
        if (!ParseFrameText(text, &f, &error)) return Fail("send", kExitUsage, error);
        f.channel = channel;
        frames.push_back(f);
    }
    std::unique_ptr<Session> session = OpenOrFail("send", o.device, &code);
    if (!session || !StartOrFail("send", *session, {channel}, true, &code)) return code;

    // The count returned covers frames from the front of the list, so a short count means the tail
    // was not taken, and no echoes are awaited.
    const size_t sent = session->Transmit(frames, o.echo);
    if (sent < frames.size()) {
        return Fail("send", kExitDevice,
                    "sent " + std::to_string(sent) + " of " + Count(frames.size(), "frame") + " to " +
                        session->Where() + "; the link refused the rest");
    }
    if (!o.echo) return kExitOk;

    // One deadline for all the echoes together, counted from after the send.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.echoTimeoutMs);
    size_t echoes = 0;
    std::vector<Frame> received;
    while (echoes < frames.size() && std::chrono::steady_clock::now() < until && !Interrupted()) {
        received.clear();
        // Waits at most 20 ms per call, so the deadline and Interrupted() are looked at often.
        session->Receive(&received, 1024, 20);
        for (const Frame& f : received) {
            // Echoes are counted, not matched with the frames sent; other traffic is passed over,
            // and so is any echo beyond the number expected.
            if (!f.echo || echoes == frames.size()) continue;
            ++echoes;
            std::printf("%s\n", DumpColumns(f, 4, true).c_str());
        }
    }
    std::fflush(stdout);
    if (echoes < frames.size()) {
        return Fail("send", kExitDevice,
                    std::to_string(frames.size() - echoes) + " of " + std::to_string(frames.size()) +
                        " echoes did not arrive within " + std::to_string(o.echoTimeoutMs) + " ms");
    }
    return kExitOk;
}

// Runs until the count is reached, with 0 for no limit, or until interrupted, which still ends in
// success.
int RunGen(const GenOptions& o) {
    int code = kExitOk;
    GenPlan plan = o.plan;
    if (!ChannelOrFail("gen", o.channel, &plan.channel, &code)) return code;
    Generator generator;
    std::string error;
    if (!generator.Init(plan, &error)) return Fail("gen", kExitUsage, error);
    if (const std::string why = CheckGapMs("-g", o.gapMs); !why.empty()) return Fail("gen", kExitUsage, why);
    std::unique_ptr<Session> session = OpenOrFail("gen", o.device, &code);
    if (!session || !StartOrFail("gen", *session, {plan.channel}, true, &code)) return code;

    // With a gap each frame needs its own due time, so it travels alone; without one, frames go in
    // bursts sized by kind.
    const size_t burst = o.gapMs > 0 ? 1 : (plan.fd || plan.brs ? kBurstCanFd : kBurstCan);
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(o.gapMs));
    // Due times are multiples of the gap from here: at 10 ms, the frame after three sent is due at
    // 30 ms, however long the sends took. The first goes at once.
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    // The summary, at the end and on Ctrl-C alike.
    const auto summary = [&] {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "ternlink gen: sent %s in %.3f s (%.0f frames/s)\n", Count(sent, "frame").c_str(), seconds,
                     seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
    };
    std::vector<Frame> batch;
    while (!Interrupted() && (o.count == 0 || sent < o.count)) {
        batch.clear();
        // The count also limits the last burst: 100 classic frames without a gap go as 60 and then
        // 40.
        while (batch.size() < burst && (o.count == 0 || sent + batch.size() < o.count)) {
            batch.push_back(generator.Next());
        }
        // Paced from the start, so the gaps do not add up the time each send takes.
        if (o.gapMs > 0 && sent > 0 && !SleepUntil(start + gap * static_cast<int64_t>(sent))) break;
        const size_t done = session->Transmit(batch, false);
        // Prints only the frames the link accepted, not the whole batch.
        if (o.verbose) {
            for (size_t i = 0; i < done; ++i) std::printf("%s\n", DumpColumns(batch[i], 4, false).c_str());
            std::fflush(stdout);
        }
        sent += done;
        if (done < batch.size()) {
            // Printed before the failure is reported, so the totals appear on this way out too.
            summary();
            return RefusedMore("gen", *session, sent);
        }
    }
    summary();
    return kExitOk;
}

}  // namespace ternlink::cli
