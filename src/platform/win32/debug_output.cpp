#include "platform/debug_output.h"

#include <windows.h>

#include "platform/mutex.h"

namespace ternlink::platform {

namespace {
// Created on first use, so lines written while other statics are built arrive.
struct Output {
    Mutex mutex;  // also serialises the observer's calls
    std::function<void(std::string_view)> observer TL_GUARDED_BY(mutex);
};
Output& TheOutput() {
    static Output output;
    return output;
}
}  // namespace

void DebugOutput(const char* text) {
    OutputDebugStringA(text);
    Output& output = TheOutput();
    MutexLock lock(output.mutex);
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
