// ternlink: dump, send, generate and replay CAN and CAN FD frames on a device, and
// show what it says about itself, with the options and frame syntax engineers know
// from the SocketCAN tools. The subcommands come from the table of command_table.cpp.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"
#include "diagnostics.h"
#include "interrupt.h"

using namespace ternlink::cli;

namespace {

// One model a line: number, name, CAN and LIN channels, transport.
std::string ModelList() {
    std::string s = "Models (--model):";
    for (const ModelInfo& m : Models()) {
        char line[80];
        std::snprintf(line, sizeof line, "\n  %3u  %-20s %2u CAN, %u LIN, %s", m.model, m.name, m.canChannels,
                      m.linChannels, m.udp ? "UDP" : "TCP");
        s += line;
    }
    return s;
}

const char kExamples[] = R"(
Examples:
  ternlink dump --host 192.168.1.10 --port 8000 can0
  ternlink send --host 192.168.1.10 --port 8000 can0 123#DEADBEEF 12345678#R 123##1112233
  ternlink gen --host 192.168.1.10 --port 8000 -g 10 -n 1000 --seq can1
  ternlink replay --host 192.168.1.10 --port 8000 -I run.log can0=can1
  ternlink web --host 192.168.1.10 --port 8000
  ternlink socketcand --host 192.168.1.10 --port 8000 --listen 0.0.0.0:29536 --beacon
  ternlink info --model 49 --host 192.168.1.10 --port 8000 --local-port 8001
'ternlink COMMAND --help' shows a command's options and examples.

Exit codes: 0 success, 1 device or connection failure, 2 bad usage.)";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Dump, send, generate and replay CAN and CAN FD frames on a TERNLINK device, watch it from a browser, serve it "
        "to socketcand clients.",
        "ternlink"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "ternlink " TERNLINK_VERSION_STRING);
    app.footer(ModelList() + "\n" + kExamples);

    std::vector<std::pair<CLI::App*, CommandRun>> commands;
    std::string names;
    bool known = false;
    const std::string first = argc > 1 ? argv[1] : "";
    for (const CommandInfo& c : Commands()) {
        CLI::App* command = app.add_subcommand(c.name, c.summary);
        commands.emplace_back(command, c.declare(command));
        if (!names.empty()) names += ", ";
        names += c.name;
        known = known || first == c.name;
    }
    if (!first.empty() && first[0] != '-' && !known) {
        std::fprintf(stderr, "ternlink: unknown command '%s' (%s; see --help)\n", argv[1], names.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ternlink: %s (see --help)\n", e.what());
        return kExitUsage;
    }

    diagnostics::Capture();
    InstallInterruptHandler();
    for (const auto& [command, run] : commands) {
        if (command->parsed()) return run();
    }
    return kExitUsage;
}
