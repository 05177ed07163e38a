#include "platform/module.h"

#include <dlfcn.h>

#include "platform/unload_handlers.h"

namespace ternlink::platform {

std::string ModuleDirectory() {
    Dl_info info{};
    // Any function of this library names the file it was loaded from.
    if (::dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path(info.dli_fname);
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return "./";
    }
    return path.substr(0, slash + 1);
}

namespace {
UnloadHandlers handlers;
}  // namespace

void AtLibraryUnload(void (*handler)()) {
    handlers.Add(handler);
    // A static object made at the first registration: the runtime destroys it at
    // dlclose of this library or at exit, before the static objects made earlier
    // (atexit would not do: sanitizers keep its handlers to the end of the process,
    // past an unload).
    struct Runner {
        ~Runner() { handlers.RunAll(); }
    };
    static Runner runner;
}

}  // namespace ternlink::platform
