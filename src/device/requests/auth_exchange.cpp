// The authentication exchange: 16 bytes out in an AUTH_REQ packet tagged with a fresh
// 8-bit tag, 16 bytes back in the AUTH_RES packet with the same tag. The library
// carries the blocks and matches them; it does not look inside.
#include <algorithm>
#include <cstring>
#include <new>

#include "device/device.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

bool Device::SetVerifyDevice(uint32_t, void* data) { return VerifyDeviceByPass(static_cast<uint8_t*>(data)); }

bool Device::GetVerifyDevice(uint32_t, void* data) { return VerifyDeviceByPass(static_cast<uint8_t*>(data)); }

// block: 32 bytes of the caller; bytes 0-15 are sent, bytes 16-31 receive the answer.
bool Device::VerifyDeviceByPass(uint8_t* block) {
    std::shared_ptr<AuthDeviceData> record;
    uint8_t tag = 0;
    {
        std::scoped_lock lock(authMutex_);
        tag = ++authTag_;
        try {
            record = std::make_shared<AuthDeviceData>();
            std::memcpy(record->requestBlock.data(), block, AUTH_BLOCK_SIZE);
            std::memcpy(record->answerBlock.data(), block + AUTH_BLOCK_SIZE, AUTH_BLOCK_SIZE);
            authExchanges_[tag] = record;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const auto removeEntry = [this, tag, &record] {
        std::scoped_lock lock(authMutex_);
        auto it = authExchanges_.find(tag);
        if (it != authExchanges_.end() && it->second == record) {
            authExchanges_.erase(it);
        }
    };

    if (!SendPacket(
            CPacketEncoder::BuildPacketAuth(true, record->requestBlock.data(), record->requestBlock.size(), tag))) {
        removeEntry();
        return false;
    }
    bool ok = WaitDone(*record, timings_.responseMs);
    if (ok) {
        std::scoped_lock lock(record->lock);
        std::memcpy(block + AUTH_BLOCK_SIZE, record->answerBlock.data(), AUTH_BLOCK_SIZE);
    } else {
        TL_LOG("%s [ERR] Device::VerifyDeviceByPass<%d> : Auth Data Response Timeout\n");
    }
    removeEntry();
    return ok;
}

void Device::HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag) {
    std::shared_ptr<AuthDeviceData> record;
    {
        std::scoped_lock lock(authMutex_);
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
        std::scoped_lock lock(record->lock);
        // The dispatcher hands over whole 16-byte blocks only; a shorter one would
        // leave the rest of the answer as the caller gave it.
        if (!block.empty()) {
            std::memcpy(record->answerBlock.data(), block.data(), std::min(block.size(), record->answerBlock.size()));
        }
        record->done = true;
    }
    record->cond.notify_all();
}

}  // namespace ternlink
