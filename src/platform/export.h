// Marks a function as part of the shared library's exported interface.
#pragma once

#if defined(_WIN32)
#define TERNLINK_EXPORT extern "C"
#else
#define TERNLINK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
