// The library's own file: its location and its unloading.
#pragma once

#include <string>

namespace ternlink::platform {

// Directory of the file holding the library's code, ending in the path separator;
// empty when it cannot be found.
std::string ModuleDirectory();

// The separator of the system's paths.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Registers handler to run when the library is unloaded while the process goes on,
// before the library's static objects that existed at the call are destroyed;
// handlers run in the reverse order of their registration (at most four). On POSIX
// they also run at process exit, in the order of static destructors; on Windows
// nothing runs at process exit, whose other threads the system has already ended
// wherever they were.
void AtLibraryUnload(void (*handler)());

}  // namespace ternlink::platform
