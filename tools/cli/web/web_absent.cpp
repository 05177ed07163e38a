// `ternlink web` in a build without cpp-httplib: the command is there and says so.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "web.h"

namespace ternlink::cli {

void AddWebOptions(CLI::App* command, WebOptions* o) {
    command->add_option("--listen", o->listen, "Address and port of the page");
    command->add_flag("--read-only", o->readOnly, "Watch only");
    command->add_flag("--open", o->open, "Open the page in the system's browser");
    command->add_option("--url-file", o->urlFile, "Write the page's address to this file");
}

int RunWeb(const WebOptions&) {
    return Fail("web", kExitUsage, "this ternlink was built without the web page (it needs cpp-httplib)");
}

}  // namespace ternlink::cli
