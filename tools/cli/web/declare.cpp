// The `web` row of the tool's command table: the device options, the page's own
// options and the examples; AddWebOptions and RunWeb come from the server or, in a
// build without the HTTP library, from web_absent.cpp.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "web.h"

namespace ternlink::cli {

CommandRun DeclareWeb(CLI::App* command) {
    auto o = std::make_shared<WebOptions>();
    auto finish = AddDeviceOptions(command, &o->device);
    AddWebOptions(command, o.get());
    command->footer(CommandFooter({"ternlink web --host 192.168.1.10 --port 8000",
                                   "ternlink web --host 192.168.1.10 --port 8000 --read-only --open"}));
    return [o, finish] {
        finish();
        return RunWeb(*o);
    };
}

}  // namespace ternlink::cli
