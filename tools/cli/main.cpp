// ternlink: dump, send, generate and replay CAN and CAN FD frames on a device, and
// show what it says about itself, with the options and frame syntax engineers know
// from the SocketCAN tools.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "web.h"

using namespace ternlink::cli;

namespace {

// Values that need a second look after parsing.
struct DeviceArgs {
    std::string mode;
    uint32_t bitrate = 0;
    uint32_t dataBitrate = 0;
};

void AddDeviceOptions(CLI::App* app, DeviceOptions* d, DeviceArgs* a) {
    app->add_option("--model", d->model, "Device model number (see 'ternlink --help')")->capture_default_str();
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
    app->add_option("--connect-timeout", d->connectTimeoutMs,
                    "Server mode: how long to wait for the device to connect, ms")
        ->capture_default_str();
}

void Finish(DeviceOptions* d, const DeviceArgs& a) {
    if (a.mode == "client") d->mode = LinkMode::kClient;
    if (a.mode == "server") d->mode = LinkMode::kServer;
    if (a.mode == "udp") d->mode = LinkMode::kUdp;
    if (a.bitrate != 0) d->bitrate = a.bitrate;
    if (a.dataBitrate != 0) d->dataBitrate = a.dataBitrate;
}

std::string ModelList() {
    std::string s = "Models (--model):";
    int column = 0;
    for (const ModelInfo& m : Models()) {
        s += column++ % 4 == 0 ? "\n  " : "  ";
        char cell[48];
        std::snprintf(cell, sizeof cell, "%u %-18s", m.model, m.name);
        s += cell;
        while (s.back() == ' ') s.pop_back();
        s += column % 4 == 0 ? "" : " ";
    }
    while (s.back() == ' ') s.pop_back();
    return s;
}

const char kExamples[] = R"(
Examples:
  ternlink dump --host 192.168.1.10 --port 8000 can0
  ternlink dump --host 192.168.1.10 --port 8000 -L -n 10 can0,123:7FF
  ternlink send --host 192.168.1.10 --port 8000 can0 123#DEADBEEF 12345678#R 123##1112233
  ternlink gen --host 192.168.1.10 --port 8000 -g 10 -n 1000 --seq can1
  ternlink replay --host 192.168.1.10 --port 8000 -I run.log can0=can1
  ternlink info --model 49 --host 192.168.1.10 --port 8000 --local-port 8001

Exit codes: 0 success, 1 device or connection failure, 2 bad usage.)";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Dump, send, generate and replay CAN and CAN FD frames on a TERNLINK device.", "ternlink"};
    app.require_subcommand(1);
    app.footer(ModelList() + "\n" + kExamples);

    DumpOptions dump;
    DeviceArgs dumpArgs;
    std::string dumpTime;
    CLI::App* dumpCmd = app.add_subcommand("dump", "Show received frames");
    AddDeviceOptions(dumpCmd, &dump.device, &dumpArgs);
    dumpCmd
        ->add_option("channels", dump.selections,
                     "Channels to show: can0, can0,can1 or any, each optionally with filters: <id>:<mask> passes "
                     "(id & mask) == (filter & mask), <id>~<mask> the others, #<mask> the error classes shown")
        ->required();
    dumpCmd->add_option("-t", dumpTime, "Time stamps: a absolute, d delta, z from zero, A date and time")
        ->check(CLI::IsMember({"a", "d", "z", "A"}));
    dumpCmd->add_flag("-L", dump.log, "Log format: (seconds.micros) can0 123#DEADBEEF");
    dumpCmd->add_flag("-x", dump.extra, "Mark received (RX) and echoed own (TX) frames, bit-rate switch and ESI");
    dumpCmd->add_option("-n", dump.count, "End after this many frames");
    dumpCmd->add_option("-T", dump.idleMs, "End when no frame came for this many ms");
    dumpCmd->add_flag("--check-seq", dump.checkSeq,
                      "Check the counters of 'ternlink gen --seq' (data bytes 0-3) and report frames lost");

    SendOptions send;
    DeviceArgs sendArgs;
    CLI::App* sendCmd = app.add_subcommand("send", "Send frames: 123#DEADBEEF, 12345678#R, 123##1DEADBEEF");
    AddDeviceOptions(sendCmd, &send.device, &sendArgs);
    sendCmd->add_option("channel", send.channel, "Channel: can0, can1, ...")->required();
    sendCmd
        ->add_option("frames", send.frames,
                     "Frames: <id>#<data> (3 hex digits standard, 8 extended), <id>#R[len] remote, "
                     "<id>##<flags><data> CAN FD (flags 1: bit-rate switch); data bytes may be split by dots")
        ->required();
    sendCmd->add_flag("--echo", send.echo, "Ask the device to echo each frame, wait for the echoes and print them");
    sendCmd->add_option("--echo-timeout", send.echoTimeoutMs, "How long to wait for the echoes, ms")
        ->capture_default_str();

    GenOptions gen;
    DeviceArgs genArgs;
    CLI::App* genCmd = app.add_subcommand("gen", "Generate frames");
    AddDeviceOptions(genCmd, &gen.device, &genArgs);
    genCmd->add_option("channel", gen.channel, "Channel: can0, can1, ...")->required();
    genCmd->add_option("-g", gen.gapMs, "Gap between frames, ms (0: as fast as the link takes them)")
        ->capture_default_str();
    genCmd->add_option("-I", gen.plan.idMode, "Identifiers: r random, i counting up, or a hex identifier")
        ->capture_default_str();
    genCmd->add_option("-L", gen.plan.lenMode, "Data lengths: r random, i counting up, or a length")
        ->capture_default_str();
    genCmd->add_option("-D", gen.plan.dataMode, "Data: r random, i counting up, or hex bytes")->capture_default_str();
    genCmd->add_flag("-e", gen.plan.extended, "Extended (29-bit) identifiers");
    genCmd->add_flag("-f", gen.plan.fd, "CAN FD frames");
    genCmd->add_flag("-b", gen.plan.brs, "CAN FD frames with bit-rate switch");
    genCmd->add_flag("-R", gen.plan.remote, "Remote frames");
    genCmd->add_option("-n", gen.count, "Frames to send (default: until Ctrl-C)");
    genCmd->add_flag("--seq", gen.plan.sequence,
                     "A counter in data bytes 0-3 (big-endian), for 'ternlink dump --check-seq'");
    genCmd->add_flag("-v", gen.verbose, "Print the frames sent");

    InfoOptions info;
    DeviceArgs infoArgs;
    CLI::App* infoCmd = app.add_subcommand("info", "Show the device's identity, state, channels and counters");
    AddDeviceOptions(infoCmd, &info.device, &infoArgs);
    infoCmd->add_option("--bus-wait", info.busWaitMs, "How long to wait for bus-usage reports, ms")
        ->capture_default_str();

    ReplayOptions replay;
    DeviceArgs replayArgs;
    CLI::App* replayCmd = app.add_subcommand("replay", "Send the frames of a log (dump -L) with their timing");
    AddDeviceOptions(replayCmd, &replay.device, &replayArgs);
    replayCmd->add_option("-I", replay.input, "The log file ('-': standard input)")->capture_default_str();
    replayCmd->add_option("mappings", replay.mappings,
                          "Channel mappings <channel>=<log channel>, as in can0=can1; with mappings only the "
                          "mapped log channels are sent");
    replayCmd->add_option("-l", replay.loops, "Play the log this many times (i: for ever)")->capture_default_str();
    replayCmd->add_flag("-t", replay.ignoreTime, "Ignore the time stamps: send at the gap of -g");
    replayCmd->add_option("-g", replay.gapMs, "Gap between frames with -t, ms")->capture_default_str();
    replayCmd->add_option("-n", replay.count, "End after this many frames");
    replayCmd->add_flag("-v", replay.verbose, "Print the frames sent");

    WebOptions web;
    DeviceArgs webArgs;
    CLI::App* webCmd = app.add_subcommand("web", "Watch, plot and drive the device from a browser");
    AddDeviceOptions(webCmd, &web.device, &webArgs);
    AddWebOptions(webCmd, &web);

    const std::string first = argc > 1 ? argv[1] : "";
    if (!first.empty() && first[0] != '-' && first != "dump" && first != "send" && first != "gen" && first != "info" &&
        first != "replay" && first != "web") {
        std::fprintf(stderr, "ternlink: unknown command '%s' (dump, send, gen, info, replay or web; see --help)\n",
                     argv[1]);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ternlink: %s (see --help)\n", e.what());
        return kExitUsage;
    }

    InstallInterruptHandler();
    if (dumpCmd->parsed()) {
        Finish(&dump.device, dumpArgs);
        if (dumpTime == "a") dump.time = TimeFormat::kAbsolute;
        if (dumpTime == "d") dump.time = TimeFormat::kDelta;
        if (dumpTime == "z") dump.time = TimeFormat::kZero;
        if (dumpTime == "A") dump.time = TimeFormat::kDate;
        return RunDump(dump);
    }
    if (sendCmd->parsed()) {
        Finish(&send.device, sendArgs);
        return RunSend(send);
    }
    if (genCmd->parsed()) {
        Finish(&gen.device, genArgs);
        return RunGen(gen);
    }
    if (infoCmd->parsed()) {
        Finish(&info.device, infoArgs);
        return RunInfo(info);
    }
    if (webCmd->parsed()) {
        Finish(&web.device, webArgs);
        return RunWeb(web);
    }
    Finish(&replay.device, replayArgs);
    return RunReplay(replay);
}
