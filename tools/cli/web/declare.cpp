// The `web` row of the tool's command table: the device options, the page's own
// options and the examples; RunWeb comes from the server or, in a build without the
// HTTP library, from web_absent.cpp. The options are declared here alone, so that the
// server's source, the largest of the tool, compiles without the option parser.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "web.h"

namespace ternlink::cli {

namespace {

void AddWebOptions(CLI::App* command, WebOptions* o) {
    command->add_option("--listen", o->listen, "Address and port of the page (port 0: a free one)")
        ->capture_default_str();
    command->add_flag("--read-only", o->readOnly, "Watch only: the page cannot send frames or periodic sends");
    command->add_flag("--open", o->open, "Open the page in the system's browser");
    command->add_option("--url-file", o->urlFile, "Once serving, write the page's address to this file");
}

}  // namespace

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
