// What every subcommand does the same way: reporting a failure, opening the device,
// starting its channels.
#include <cstdio>

#include "commands.h"

namespace ternlink::cli {

// The code comes back unchanged, so a caller can report a failure and return its exit code in one
// statement.
int Fail(const char* command, int code, const std::string& message) {
    std::fprintf(stderr, "ternlink %s: %s\n", command, message.c_str());
    return code;
}

int RefusedMore(const char* command, Session& session, uint64_t sent) {
    return Fail(
        command, kExitDevice,
        "sent " + Count(sent, "frame") + ", then the link to " + session.Where() + " refused more" + session.Reason());
}

// Unusable options give kExitUsage before any connection is tried, and a failed open gives
// kExitDevice. On success *code keeps the caller's value, so the caller sets it beforehand.
std::unique_ptr<Session> OpenOrFail(const char* command, const DeviceOptions& device, int* code) {
    std::string error = CheckDeviceOptions(device);
    if (!error.empty()) {
        *code = Fail(command, kExitUsage, error);
        return nullptr;
    }
    std::unique_ptr<Session> session = Session::Open(device, &error);
    if (!session) *code = Fail(command, kExitDevice, error);
    return session;
}

bool StartOrFail(const char* command, Session& session, const std::vector<uint8_t>& channels, bool waitForPeer,
                 int* code) {
    // The same split as in OpenOrFail: channels that fail the check are a usage error, and only a
    // failing Start counts as a device error.
    std::string error = session.CheckChannels(channels);
    if (!error.empty()) {
        *code = Fail(command, kExitUsage, error);
        return false;
    }
    if (!session.Start(channels, waitForPeer, &error)) {
        *code = Fail(command, kExitDevice, error);
        return false;
    }
    return true;
}

std::string FieldText(const char* field, size_t size) {
    // The size is tested before the byte is read, so a field filled to its last byte without a NUL
    // is not read past its end.
    size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return std::string(field, n);
}

std::string DamageText(const tagYCANDeviceCounters& c) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    return "damage: " + n(c.skippedBytes) + " bytes skipped, " + n(c.badCheckPackets) + " bad check bytes, " +
           n(c.inflateFailures) + " failed inflates, " + n(c.noWholeFramePackets) + " frame packets without a frame, " +
           n(c.partialFramePackets) + " ending inside a frame";
}

CounterSummary SummarizeCounters(const tagYCANDeviceCounters& c) {
    CounterSummary s;
    // The sums start from the merge queue and then add every channel's own queues. Error frames
    // count as received, while the dropped sum takes the CAN and CAN FD drops alone.
    s.received = c.rxMerge;
    s.dropped = c.rxMergeDropped;
    for (const tagYCANChannelCounters& ch : c.channels) {
        s.received += ch.rxCAN + ch.rxCANFD + ch.errors;
        s.dropped += ch.rxCANDropped + ch.rxCANFDDropped;
    }
    return s;
}

bool ChannelOrFail(const char* command, const std::string& name, uint8_t* channel, int* code) {
    // ParseChannelName writes *channel only when the name is good, so after a false return the
    // caller's value is unchanged.
    if (ParseChannelName(name, channel)) return true;
    *code = Fail(command, kExitUsage, "bad channel '" + name + "': can0 to can31");
    return false;
}

}  // namespace ternlink::cli
