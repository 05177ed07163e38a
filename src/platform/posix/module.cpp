#include "platform/module.h"

#include <dlfcn.h>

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

}  // namespace ternlink::platform
