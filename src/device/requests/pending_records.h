// The records that join a caller waiting for the device with the processing thread
// that delivers the device's answer. Each is shared: the pending map holds one
// reference, the waiting caller another, and the completer a third while it stores
// the answer, so whichever lets go last frees it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "protocol/packet_items.h"

namespace ternlink {

// One authentication exchange waiting for the device's block.
struct AuthDeviceData {
    std::array<uint8_t, AUTH_BLOCK_SIZE> requestBlock{};
    std::mutex lock;  // guards answerBlock and done
    std::condition_variable cond;
    std::array<uint8_t, AUTH_BLOCK_SIZE> answerBlock{};
    bool done = false;
};

// Waits on a record's cond until done is set or timeoutMs have passed since the call
// (a deadline: spurious wake-ups do not extend it). True when done.
template <typename Record>
bool WaitDone(Record& record, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(record.lock);
    return record.cond.wait_until(lock, deadline, [&record] { return record.done; });
}

}  // namespace ternlink
