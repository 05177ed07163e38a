// `ternlink web` in a build without cpp-httplib: the command is there and says so.
#include "commands.h"
#include "web.h"

namespace ternlink::cli {

int RunWeb(const WebOptions&) {
    return Fail("web", kExitUsage, "this ternlink was built without the web page (it needs cpp-httplib)");
}

}  // namespace ternlink::cli
