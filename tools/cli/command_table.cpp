// The subcommands of `ternlink`, one row each, in the order `ternlink --help` lists
// them. A new subcommand is a row here and a folder of its own (tools/cli/NAME/) that
// defines its Declare function; the build takes every source of that folder.
#include "commands.h"

namespace ternlink::cli {

CommandRun DeclareDump(CLI::App* command);
CommandRun DeclareSend(CLI::App* command);
CommandRun DeclareGen(CLI::App* command);
CommandRun DeclareInfo(CLI::App* command);
CommandRun DeclareReplay(CLI::App* command);
CommandRun DeclareSocketcand(CLI::App* command);
CommandRun DeclareWeb(CLI::App* command);

const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> table = {
        {"dump", "Show received frames", DeclareDump},
        {"send", "Send frames: 123#DEADBEEF, 12345678#R, 123##1DEADBEEF", DeclareSend},
        {"gen", "Generate frames", DeclareGen},
        {"info", "Show the device's identity, state, channels and counters", DeclareInfo},
        {"replay", "Send the frames of a log (dump -L) with their timing", DeclareReplay},
        {"web", "Watch, plot and drive the device from a browser", DeclareWeb},
        {"socketcand", "Serve the device's channels to tools that speak the socketcand protocol", DeclareSocketcand},
    };
    return table;
}

}  // namespace ternlink::cli
