// Location of the library's own file.
#pragma once

#include <string>

namespace ternlink::platform {

// Directory of the file holding the library's code, ending in the path separator;
// empty when it cannot be found.
std::string ModuleDirectory();

}  // namespace ternlink::platform
