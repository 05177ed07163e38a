#include "platform/debug_output.h"

#include <windows.h>

#include <mutex>

namespace ternlink::platform {

namespace {
std::mutex& ObserverMutex() {
    static std::mutex mutex;  // guards Observer(); also serialises its calls
    return mutex;
}
std::function<void(std::string_view)>& Observer() {
    static std::function<void(std::string_view)> observer;
    return observer;
}
}  // namespace

void DebugOutput(const char* text) {
    OutputDebugStringA(text);
    std::scoped_lock lock(ObserverMutex());
    if (auto& observer = Observer()) {
        observer(text);
    }
}

void SetDebugOutputObserver(std::function<void(std::string_view)> observer) {
    std::scoped_lock lock(ObserverMutex());
    Observer() = std::move(observer);
}

}  // namespace ternlink::platform
