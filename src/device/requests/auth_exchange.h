// The authentication exchange: 16 bytes out in an AUTH_REQ packet tagged with a fresh
// 8-bit tag, 16 bytes back in the AUTH_RES packet with the same tag. The library
// carries the blocks and matches them; it does not look inside.
//
// Threads: VerifyDeviceByPass runs on application threads and blocks the caller until
// the answer or the deadline; HandleAuthDataResponse runs on the processing thread;
// DropAll runs on the thread that stops the device. Locks: mapMutex_ while the tag is
// drawn or the map is read or changed, an exchange's own lock while its answer is
// stored or read. None is held while a packet is sent or a caller waits, and none is
// taken while another is held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "device/device_environment.h"
#include "platform/mutex.h"
#include "protocol/packet_items.h"

namespace ternlink {

class PacketSink;

// One authentication exchange waiting for the device's block. Shared: the map holds one
// reference, the waiting caller another, and the completer a third while it stores the
// answer, so whichever lets go last frees it.
struct AuthDeviceData {
    std::array<uint8_t, AUTH_BLOCK_SIZE> requestBlock{};
    platform::Mutex lock;
    std::condition_variable cond;
    std::array<uint8_t, AUTH_BLOCK_SIZE> answerBlock TL_GUARDED_BY(lock){};
    bool done TL_GUARDED_BY(lock) = false;

    // Waits until done is set or timeoutMs have passed since the call (a deadline:
    // spurious wake-ups do not extend it). True when done.
    bool Wait(uint32_t timeoutMs);
};

class AuthExchange {
public:
    // Both must outlive the exchange; the exchange waits timings.responseMs for an answer.
    AuthExchange(PacketSink& sink, const DeviceTimings& timings) : sink_(sink), timings_(timings) {}

    // block: 32 bytes of the caller; bytes 0-15 are sent, bytes 16-31 receive the
    // answer and are left as they were when none came in time.
    bool VerifyDeviceByPass(uint8_t* block);
    // The device's answer for a tag: completes the exchange waiting under it, or logs it
    // as dropped.
    void HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag);
    // Forgets every waiting exchange (a stop); their callers end by their deadline and
    // late answers are dropped as unknown.
    void DropAll();

private:
    PacketSink& sink_;
    const DeviceTimings& timings_;

    // The tag runs 1..255, 0, ... and is never reset.
    platform::Mutex mapMutex_;
    uint8_t authTag_ TL_GUARDED_BY(mapMutex_) = 0;
    std::map<uint8_t, std::shared_ptr<AuthDeviceData>> authExchanges_ TL_GUARDED_BY(mapMutex_);
};

}  // namespace ternlink
