// The command lines of the built-in subcommands: each Declare adds a subcommand's
// arguments and help footer to its CLI11 app and returns what runs it.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "numbers.h"

namespace ternlink::cli {

namespace {

// The device options as parsed, before Finish turns them into DeviceOptions.
struct DeviceArgs {
    std::string mode;
    uint32_t bitrate = 0;
    uint32_t dataBitrate = 0;
    uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
    CLI::Option* connectTimeout = nullptr;
};

// A count of frames (-n): digits only. CLI11 alone would read "-1" as the largest count.
const CLI::Validator kFrameCount(
    [](std::string& text) {
        uint64_t n = 0;
        return ParseWhole(text, UINT64_MAX, &n)
                   ? std::string()
                   : "'" + text + "' is not a number of frames from 0 to " + std::to_string(UINT64_MAX);
    },
    "N");

// What runs a command: the device options finished, then run with the options.
template <typename Options>
CommandRun Runner(std::shared_ptr<Options> options, std::function<void()> finish, int (*run)(const Options&)) {
    return [options, finish, run] {
        finish();
        return run(*options);
    };
}

}  // namespace

std::function<void()> AddDeviceOptions(CLI::App* app, DeviceOptions* d) {
    auto a = std::make_shared<DeviceArgs>();
    app->add_option("--model", d->model, "Device model number ('ternlink --help' lists them)")->capture_default_str();
    app->add_option("--index", d->index, "Device index, 0-255, to tell devices of one model apart")
        ->capture_default_str();
    app->add_option("--host", d->host, "The device's IPv4 address (client and udp modes)");
    app->add_option("--port", d->port, "The device's port (client and udp modes)");
    app->add_option("--mode", a->mode,
                    "client: connect to the device; server: let it connect to --local-port; udp (UDP models). "
                    "Default: client for TCP models, udp for UDP models")
        ->check(CLI::IsMember({"client", "server", "udp"}));
    app->add_option("--local-port", d->localPort, "Local port: the one to listen on (server) or to bind (udp)");
    app->add_option("--bitrate", a->bitrate, "Nominal bit rate to configure on the channels used, bit/s");
    app->add_option("--data-bitrate", a->dataBitrate, "CAN FD data bit rate to configure on the channels used, bit/s");
    a->connectTimeout = app->add_option("--connect-timeout", a->connectTimeoutMs,
                                        "Server mode: how long to wait for the device to connect, ms (dump: "
                                        "without it, waits until Ctrl-C)")
                            ->capture_default_str();
    return [a, d] {
        if (a->mode == "client") d->mode = LinkMode::kClient;
        if (a->mode == "server") d->mode = LinkMode::kServer;
        if (a->mode == "udp") d->mode = LinkMode::kUdp;
        if (a->bitrate != 0) d->bitrate = a->bitrate;
        if (a->dataBitrate != 0) d->dataBitrate = a->dataBitrate;
        if (a->connectTimeout->count() > 0) d->connectTimeoutMs = a->connectTimeoutMs;
    };
}

std::string CommandFooter(const std::vector<std::string>& examples) {
    std::string text = "Examples:";
    for (const std::string& line : examples) text += "\n  " + line;
    return text + "\n\nExit codes: 0 success, 1 device or connection failure, 2 bad usage.";
}

CommandRun DeclareDump(CLI::App* cmd) {
    auto o = std::make_shared<DumpOptions>();
    auto time = std::make_shared<std::string>();
    auto finish = AddDeviceOptions(cmd, &o->device);
    cmd->add_option("channels", o->selections,
                    "Channels to show: can0, can0,can1 or any, each optionally with filters: <id>:<mask> passes "
                    "(id & mask) == (filter & mask), <id>~<mask> the others, #<mask> the error classes shown")
        ->required();
    cmd->add_option("-t", *time, "Time stamps: a absolute, d delta, z from zero, A date and time")
        ->check(CLI::IsMember({"a", "d", "z", "A"}));
    cmd->add_flag("-L", o->log, "Log format: (seconds.micros) can0 123#DEADBEEF");
    cmd->add_flag("-x", o->extra, "Mark received (RX) and echoed own (TX) frames, bit-rate switch and ESI");
    cmd->add_option("-n", o->count, "End after this many frames")->check(kFrameCount);
    cmd->add_option("-T", o->idleMs, "End when no frame passed the filters for this many ms");
    cmd->add_flag("--check-seq", o->checkSeq,
                  "Check the counters of 'ternlink gen --seq' (data bytes 0-3) and report frames lost");
    cmd->footer(CommandFooter({"ternlink dump --host 192.168.1.10 --port 8000 can0",
                               "ternlink dump --host 192.168.1.10 --port 8000 -L -n 10 can0,123:7FF",
                               "ternlink dump --host 192.168.1.10 --port 8000 -t z any,#0",
                               "ternlink dump --mode server --local-port 9000 --connect-timeout 10000 can0"}));
    return [o, time, finish] {
        finish();
        if (*time == "a") o->time = TimeFormat::kAbsolute;
        if (*time == "d") o->time = TimeFormat::kDelta;
        if (*time == "z") o->time = TimeFormat::kZero;
        if (*time == "A") o->time = TimeFormat::kDate;
        return RunDump(*o);
    };
}

CommandRun DeclareSend(CLI::App* cmd) {
    auto o = std::make_shared<SendOptions>();
    auto finish = AddDeviceOptions(cmd, &o->device);
    cmd->add_option("channel", o->channel, "Channel: can0, can1, ...")->required();
    cmd->add_option("frames", o->frames,
                    "Frames: <id>#<data> (3 hex digits standard, 8 extended), <id>#R[len] remote, "
                    "<id>##<flags><data> CAN FD (flags 1: bit-rate switch); data bytes may be split by dots")
        ->required();
    cmd->add_flag("--echo", o->echo, "Ask the device to echo each frame, wait for the echoes and print them");
    cmd->add_option("--echo-timeout", o->echoTimeoutMs, "How long to wait for the echoes, ms")->capture_default_str();
    cmd->footer(
        CommandFooter({"ternlink send --host 192.168.1.10 --port 8000 can0 123#DEADBEEF 12345678#R 123##1112233",
                       "ternlink send --host 192.168.1.10 --port 8000 --echo can1 123#00.11.22"}));
    return Runner(o, finish, RunSend);
}

CommandRun DeclareGen(CLI::App* cmd) {
    auto o = std::make_shared<GenOptions>();
    auto finish = AddDeviceOptions(cmd, &o->device);
    cmd->add_option("channel", o->channel, "Channel: can0, can1, ...")->required();
    cmd->add_option("-g", o->gapMs, "Gap between frames, ms (0: as fast as the link takes them)")
        ->capture_default_str();
    cmd->add_option("-I", o->plan.idMode, "Identifiers: r random, i counting up, or a hex identifier")
        ->capture_default_str();
    cmd->add_option("-L", o->plan.lenMode, "Data lengths: r random, i counting up, or a length")->capture_default_str();
    cmd->add_option("-D", o->plan.dataMode, "Data: r random, i counting up, or hex bytes")->capture_default_str();
    cmd->add_flag("-e", o->plan.extended, "Extended (29-bit) identifiers");
    cmd->add_flag("-f", o->plan.fd, "CAN FD frames");
    cmd->add_flag("-b", o->plan.brs, "CAN FD frames with bit-rate switch");
    cmd->add_flag("-R", o->plan.remote, "Remote frames");
    cmd->add_option("-n", o->count, "Frames to send (default: until Ctrl-C)")->check(kFrameCount);
    cmd->add_flag("--seq", o->plan.sequence,
                  "A counter in data bytes 0-3 (big-endian), for 'ternlink dump --check-seq'");
    cmd->add_flag("-v", o->verbose, "Print the frames sent");
    cmd->footer(CommandFooter({"ternlink gen --host 192.168.1.10 --port 8000 -g 10 -n 1000 --seq can1",
                               "ternlink gen --host 192.168.1.10 --port 8000 -g 0 -f -b -L 64 can0"}));
    return Runner(o, finish, RunGen);
}

CommandRun DeclareInfo(CLI::App* cmd) {
    auto o = std::make_shared<InfoOptions>();
    auto finish = AddDeviceOptions(cmd, &o->device);
    cmd->add_option("--bus-wait", o->busWaitMs, "How long to wait for bus-usage reports, ms")->capture_default_str();
    cmd->footer(CommandFooter({"ternlink info --host 192.168.1.10 --port 8000",
                               "ternlink info --model 49 --host 192.168.1.10 --port 8000 --local-port 8001"}));
    return Runner(o, finish, RunInfo);
}

CommandRun DeclareReplay(CLI::App* cmd) {
    auto o = std::make_shared<ReplayOptions>();
    auto finish = AddDeviceOptions(cmd, &o->device);
    cmd->add_option("-I", o->input, "The log file ('-': standard input)")->capture_default_str();
    cmd->add_option("mappings", o->mappings,
                    "Channel mappings <channel>=<log channel>, as in can0=can1; with mappings only the "
                    "mapped log channels are sent");
    cmd->add_option("-l", o->loops, "Play the log this many times (i: for ever)")->capture_default_str();
    cmd->add_flag("-t", o->ignoreTime, "Ignore the time stamps: send at the gap of -g");
    cmd->add_option("-g", o->gapMs, "Gap between frames with -t, ms")->capture_default_str();
    cmd->add_option("-n", o->count, "End after this many frames")->check(kFrameCount);
    cmd->add_flag("-v", o->verbose, "Print the frames sent");
    cmd->footer(CommandFooter({"ternlink replay --host 192.168.1.10 --port 8000 -I run.log can0=can1",
                               "ternlink replay --host 192.168.1.10 --port 8000 -t -g 5 -l i < run.log"}));
    return Runner(o, finish, RunReplay);
}

}  // namespace ternlink::cli
