#include "interrupt.h"

#include <algorithm>
#include <csignal>
#include <thread>

namespace ternlink::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

void InstallInterruptHandler() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return g_interrupted != 0; }

bool SleepUntil(std::chrono::steady_clock::time_point until) {
    constexpr auto kStep = std::chrono::milliseconds(50);
    while (!Interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    }
    return false;
}

}  // namespace ternlink::cli
