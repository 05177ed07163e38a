// The handlers registered with AtLibraryUnload, as both backends keep them.
#pragma once

#include <atomic>

namespace ternlink::platform {

class UnloadHandlers {
public:
    // False when the table is full (the library registers two).
    bool Add(void (*handler)()) {
        const int slot = count_.fetch_add(1);
        if (slot >= kMax) {
            count_.fetch_sub(1);
            return false;
        }
        handlers_[slot] = handler;
        return true;
    }
    // Runs each handler once, the last registered first, as objects are destroyed.
    void RunAll() {
        for (int slot = count_.exchange(0) - 1; slot >= 0; --slot) {
            if (auto handler = handlers_[slot].exchange(nullptr)) {
                handler();
            }
        }
    }

private:
    static constexpr int kMax = 4;
    std::atomic<void (*)()> handlers_[kMax] = {};
    std::atomic<int> count_{0};
};

}  // namespace ternlink::platform
