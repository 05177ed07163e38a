#include "platform/module.h"

#include <dlfcn.h>

#include <cstdlib>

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

void AtLibraryUnload(void (*handler)()) {
    // Handlers registered from a shared library run at its dlclose as well as at exit,
    // in one reverse order with the static destructors.
    std::atexit(handler);
}

}  // namespace ternlink::platform
