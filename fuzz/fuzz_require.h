// The fuzz targets' invariant check.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ternlink::fuzz {

// Stops the run with a message the fuzzer shows beside the input.
inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace ternlink::fuzz
