#include "device/requests/auth_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "device/device_link.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

// The log texts of this file name the methods of Device that once did this work
// ("Device::HandleAuthDataResponse", "Device::VerifyDeviceByPass"): they are part of
// the log format, which readers of the log file match, and stay as they are.

bool AuthDeviceData::Wait(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    platform::MutexLock held(lock);
    return cond.wait_until(held.Native(), deadline, [this]() TL_REQUIRES(lock) { return done; });
}

bool AuthExchange::VerifyDeviceByPass(uint8_t* block) {
    std::shared_ptr<AuthDeviceData> record;
    uint8_t tag = 0;
    {
        platform::MutexLock lock(mapMutex_);
        tag = ++authTag_;
        try {
            record = std::make_shared<AuthDeviceData>();
            std::memcpy(record->requestBlock.data(), block, AUTH_BLOCK_SIZE);
            {
                // Not yet shared, but the answer is the lock's to guard from here on.
                platform::MutexLock answer(record->lock);
                std::memcpy(record->answerBlock.data(), block + AUTH_BLOCK_SIZE, AUTH_BLOCK_SIZE);
            }
            authExchanges_[tag] = record;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const auto removeEntry = [this, tag, &record] {
        platform::MutexLock lock(mapMutex_);
        auto it = authExchanges_.find(tag);
        if (it != authExchanges_.end() && it->second == record) {
            authExchanges_.erase(it);
        }
    };

    if (!sink_.SendPacket(
            CPacketEncoder::BuildPacketAuth(true, record->requestBlock.data(), record->requestBlock.size(), tag))) {
        removeEntry();
        return false;
    }
    bool ok = record->Wait(timings_.responseMs);
    if (ok) {
        platform::MutexLock lock(record->lock);
        std::memcpy(block + AUTH_BLOCK_SIZE, record->answerBlock.data(), AUTH_BLOCK_SIZE);
    } else {
        TL_LOG("%s [ERR] Device::VerifyDeviceByPass<%d> : Auth Data Response Timeout\n");
    }
    removeEntry();
    return ok;
}

void AuthExchange::HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag) {
    std::shared_ptr<AuthDeviceData> record;
    {
        platform::MutexLock lock(mapMutex_);
        auto it = authExchanges_.find(tag);
        if (it != authExchanges_.end()) {
            record = it->second;
        }
    }
    if (!record) {
        TL_LOG("%s [ERR] Device::HandleAuthDataResponse<%d> : Auth Data Response Dropped:%d\n", static_cast<int>(tag));
        return;
    }
    {
        platform::MutexLock lock(record->lock);
        // The dispatcher hands over whole 16-byte blocks only; a shorter one would
        // leave the rest of the answer as the caller gave it.
        if (!block.empty()) {
            std::memcpy(record->answerBlock.data(), block.data(), std::min(block.size(), record->answerBlock.size()));
        }
        record->done = true;
    }
    record->cond.notify_all();
}

void AuthExchange::DropAll() {
    platform::MutexLock lock(mapMutex_);
    authExchanges_.clear();
}

}  // namespace ternlink
