#include "platform/debug_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mutex.h"

namespace ternlink::platform {

namespace {
// Created on first use, so lines written while other statics are built arrive.
struct Output {
    Mutex mutex;  // also serialises the writes to the stream
    std::function<void(std::string_view)> observer TL_GUARDED_BY(mutex);
};
Output& TheOutput() {
    static Output output;
    return output;
}

// Where the debugger output is shown on this system: nowhere unless TERNLINK_LOG says
// "stderr" (standard error) or names a file, to which lines are appended. Read once,
// at the first line; the file stays open until the process ends, so lines written
// while the library shuts down still arrive.
std::FILE* OpenTarget() {
    const char* target = std::getenv("TERNLINK_LOG");
    if (target == nullptr || *target == '\0') {
        return nullptr;
    }
    if (std::strcmp(target, "stderr") == 0) {
        return stderr;
    }
    std::FILE* file = std::fopen(target, "ae");  // append, not inherited by child processes
    if (file == nullptr) {
        const int err = errno;
        std::fprintf(stderr, "TERNLINK: TERNLINK_LOG file %s cannot be opened: %s\n", target, std::strerror(err));
    }
    return file;
}

std::FILE* Target() {
    static std::FILE* const target = OpenTarget();
    return target;
}
}  // namespace

void DebugOutput(const char* text) {
    Output& output = TheOutput();
    MutexLock lock(output.mutex);
    if (std::FILE* target = Target()) {
        std::fputs(text, target);
        std::fflush(target);
    }
    if (output.observer) {
        output.observer(text);
    }
}

void SetDebugOutputObserver(std::function<void(std::string_view)> observer) {
    Output& output = TheOutput();
    MutexLock lock(output.mutex);
    output.observer = std::move(observer);
}

}  // namespace ternlink::platform
