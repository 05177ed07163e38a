// The subcommands of `ternlink`. Each takes its parsed options and returns the exit
// code: kExitOk, kExitDevice after a device or connection failure (with one line on
// standard error saying why), kExitUsage for input that cannot be used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame.h"
#include "generator.h"
#include "session.h"

namespace CLI {
class App;
}

namespace ternlink::cli {

// ---- the subcommand table (command_table.cpp) ----
// What runs a subcommand once the command line is parsed; returns the exit code.
using CommandRun = std::function<int()>;
struct CommandInfo {
    const char* name;
    const char* summary;  // one line, for `ternlink --help`
    // Adds the subcommand's arguments and help footer to its app; called once, before parsing.
    CommandRun (*declare)(CLI::App* command);
};
const std::vector<CommandInfo>& Commands();

// Adds the device options every command takes to its app; the returned function,
// called after parsing, finishes them into *device (which must outlive it).
std::function<void()> AddDeviceOptions(CLI::App* command, DeviceOptions* device);
// A subcommand's help footer: its examples, then the exit codes.
std::string CommandFooter(const std::vector<std::string>& examples);

inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;
inline constexpr int kExitUsage = 2;

struct DumpOptions {
    DeviceOptions device;
    std::vector<std::string> selections;  // "can0", "can0,can1", "any", with filters
    TimeFormat time = TimeFormat::kNone;
    bool log = false;       // -L
    bool extra = false;     // -x
    uint64_t count = 0;     // -n, 0: no limit
    uint32_t idleMs = 0;    // -T: end after this long without a frame, 0: never
    bool checkSeq = false;  // --check-seq
};
int RunDump(const DumpOptions& options);

struct SendOptions {
    DeviceOptions device;
    std::string channel;
    std::vector<std::string> frames;
    bool echo = false;
    uint32_t echoTimeoutMs = 2000;
};
int RunSend(const SendOptions& options);
// send on a LIN channel (lin_session.cpp): each frame as master header with its data.
int RunSendLin(const SendOptions& options);

struct GenOptions {
    DeviceOptions device;
    std::string channel;
    GenPlan plan;
    double gapMs = 200;
    uint64_t count = 0;  // 0: until interrupted
    bool verbose = false;
};
int RunGen(const GenOptions& options);

struct InfoOptions {
    DeviceOptions device;
    uint32_t busWaitMs = 1000;  // how long to wait for bus-usage reports
};
int RunInfo(const InfoOptions& options);
// info's lines of the model's LIN channels (lin_session.cpp): their count, then the
// device's size and remain numbers of each.
void PrintLinChannels(const Session& session);

struct ReplayOptions {
    DeviceOptions device;
    std::string input = "-";            // -I, "-" for standard input
    std::vector<std::string> mappings;  // "can0=can1": log's can1 sent on can0
    std::string loops = "1";            // -l, a number or "i" for ever
    bool ignoreTime = false;            // -t: ignore time stamps, use the gap
    double gapMs = 1;                   // -g, with -t
    uint64_t count = 0;                 // -n, 0: all
    bool verbose = false;
};
int RunReplay(const ReplayOptions& options);

// One line "ternlink <command>: <message>" on standard error; returns code.
int Fail(const char* command, int code, const std::string& message);

// The failure of a run of sends that the link stopped taking after sent frames.
int RefusedMore(const char* command, Session& session, uint64_t sent);

// Checks the options and opens the device; on failure reports it, sets *code and
// returns null.
std::unique_ptr<Session> OpenOrFail(const char* command, const DeviceOptions& device, int* code);
// Checks and starts the channels; on failure reports it, sets *code and returns false.
bool StartOrFail(const char* command, Session& session, const std::vector<uint8_t>& channels, bool waitForPeer,
                 int* code);
// Checks and starts LIN channels (lin_session.cpp), as masters or not; on failure
// reports it, sets *code and returns false.
bool StartLinOrFail(const char* command, Session& session, const std::vector<uint8_t>& linChannels, bool master,
                    int* code);
// A text field of a public record: up to its first NUL, at most size bytes.
std::string FieldText(const char* field, size_t size);
// What the counters say the stream decoding threw away: "damage: 0 bytes skipped, ...".
std::string DamageText(const tagYCANDeviceCounters& counters);

// "can0" to 0, or reports the mistake and sets *code.
bool ChannelOrFail(const char* command, const std::string& name, uint8_t* channel, int* code);

// The library's counters summed over the device's queues: frames received, and dropped
// at the queue caps.
struct CounterSummary {
    uint64_t received = 0;
    uint64_t dropped = 0;
};
CounterSummary SummarizeCounters(const tagYCANDeviceCounters& counters);

// A version word of the device's identity: "V1.02.03 (0x9203)".
std::string VersionText(uint16_t word);

}  // namespace ternlink::cli
