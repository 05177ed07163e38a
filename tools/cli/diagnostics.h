// The library's debugger output read back by the tool, so that it can say why a
// connection failed or dropped without the user setting TERNLINK_LOG. Used from the
// tool's one thread.
#pragma once

#include <string>
#include <vector>

namespace ternlink::cli::diagnostics {

// Call before the first library call. With TERNLINK_LOG unset, points it at a file of
// the tool's own, removed when the program ends; a file the user named is read too;
// "stderr" is left alone (the user sees the lines themselves).
void Capture();

// The lines the library wrote since the last call (none when nothing is captured).
std::vector<std::string> NewLines();

// What a library line gives as the cause of a failure ("Connection refused" of
// "connect to 127.0.0.1:1 failed: Connection refused"); "" when it gives none.
std::string ReasonOf(const std::string& line);

}  // namespace ternlink::cli::diagnostics
