/*
 * Matches device responses to waiting callers through a map of shared records keyed by seq and
 * tid. Send registers a record and then transmits; Request waits on it, copies the answer out and
 * removes the entry, while Complete finds the same record from the processing thread and wakes the
 * waiter. RequestAnswered, RequestText and RequestJson are layers over Request, each adding one
 * condition or conversion.
 */
#include "device/requests/request_channel.h"

#include <chrono>
#include <new>

#include "device/device_link.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

// The log texts of this file name the methods of Device that once did this work
// ("Device::HandleResponseData", "Device::RequestDevData"): they are part of the log
// format, which readers of the log file match, and stay as they are.

namespace {
// Seq 3 with tid 5 gives 0x305, or 773; masking seq to three bits keeps the key below 2048.
int32_t PendingKey(uint8_t seq, uint8_t tid) { return (static_cast<int32_t>(seq & 7) << 8) | tid; }
}  // namespace

bool PendingRequest::Wait(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    platform::MutexLock lock(lock_);
    // The predicate is checked before sleeping and again at the deadline, so an answer stored
    // before the wait begins is not missed.
    return cond_.wait_until(lock.Native(), deadline, [this]() TL_REQUIRES(lock_) { return done_; });
}

bool PendingRequest::Answer(DevResponse& response) {
    platform::MutexLock lock(lock_);
    if (done_) {
        response = response_;
    }
    return done_;
}

void PendingRequest::Complete(const DevResponse& response) {
    {
        platform::MutexLock lock(lock_);
        response_ = response;
        done_ = true;
    }
    // Notified after the lock is released, so the woken waiter can take it at once; the
    // completer's own reference keeps the condition alive even if the caller has already let go.
    cond_.notify_all();
}

std::shared_ptr<PendingRequest> RequestChannel::Send(DevRequest& request, SendResult& result) {
    uint8_t seq = 0;
    {
        platform::MutexLock lock(seqMutex_);
        seq = static_cast<uint8_t>((nextSeq_ + 1) & 7);
        nextSeq_ = seq;
    }
    {
        platform::MutexLock lock(tidMutex_);
        request.tid = ++nextTid_;
    }
    std::shared_ptr<PendingRequest> pending;
    try {
        // The record copies the request, so the tid must be set before this: both the map key and
        // the packet use it.
        pending = std::make_shared<PendingRequest>(seq, request);
        platform::MutexLock lock(pendingMutex_);
        // Registered before the send, because the response may arrive before SendPacket returns
        // and would otherwise be dropped as unknown. A key still in use is taken over by the new
        // record.
        pending_[PendingKey(seq, request.tid)] = pending;
    } catch (const std::bad_alloc&) {
        result = SendResult::kNoMemory;
        return nullptr;
    }
    if (!sink_.SendPacket(CPacketEncoder::BuildPacketRequest(seq, pending->Request()))) {
        Finish(pending);
        result = SendResult::kSendFailed;
        return nullptr;
    }
    result = SendResult::kSent;
    return pending;
}

void RequestChannel::Finish(const std::shared_ptr<PendingRequest>& pending) {
    platform::MutexLock lock(pendingMutex_);
    auto it = pending_.find(PendingKey(pending->Seq(), pending->Tid()));
    // With a single caller the pair repeats after 256 sends, so the key alone does not prove the
    // entry is this request's; the pointer comparison does.
    if (it != pending_.end() && it->second == pending) {
        pending_.erase(it);
    }
}

void RequestChannel::DropAll() {
    platform::MutexLock lock(pendingMutex_);
    pending_.clear();
}

bool RequestChannel::Request(DevRequest& request, DevResponse& response) {
    SendResult result = SendResult::kSent;
    const std::shared_ptr<PendingRequest> pending = Send(request, result);
    if (!pending) {
        if (result == SendResult::kSendFailed) {
            TL_LOG("%s [ERR] Device::RequestDevData<%d> : RequestDevData send data error\n");
        }
        return false;
    }
    // Once set, done_ stays set, so Answer succeeds whenever Wait did. After a timeout the
    // response is left untouched.
    const bool ok = pending->Wait(responseMs_) && pending->Answer(response);
    if (!ok) {
        TL_LOG("%s [ERR] Device::RequestDevData<%d> : Response Data Response Timeout\n");
    }
    Finish(pending);
    return ok;
}

bool RequestChannel::RequestAnswered(uint8_t command, std::vector<uint8_t> body, DevResponse& response) {
    DevRequest request;
    request.command = command;
    request.body = std::move(body);
    // A result of 0 returns false, yet the response has been filled in by then.
    return Request(request, response) && response.result != 0;
}

bool RequestChannel::RequestText(uint8_t command, std::vector<uint8_t> body, std::string& text) {
    DevResponse response;
    if (!RequestAnswered(command, std::move(body), response)) {
        return false;
    }
    text = ResponseText(response.body);
    return true;
}

JsonPtr RequestChannel::RequestJson(uint8_t command, std::vector<uint8_t> body) {
    std::string text;
    if (!RequestText(command, std::move(body), text)) {
        return nullptr;
    }
    return ParseJson(text);
}

void RequestChannel::Complete(uint8_t seq, const DevResponse& response) {
    // The reference is taken under the map lock and used after its release, so Finish or DropAll
    // can erase the entry meanwhile without freeing the record.
    std::shared_ptr<PendingRequest> pending;
    {
        platform::MutexLock lock(pendingMutex_);
        auto it = pending_.find(PendingKey(seq, response.tid));
        if (it != pending_.end()) {
            pending = it->second;
        }
    }
    if (!pending) {
        TL_LOG("%s [ERR] Device::HandleResponseData<%d> : Dev Request Response Dropped, seq:%d tid:%d \n",
               static_cast<int>(seq), static_cast<int>(response.tid));
        return;
    }
    pending->Complete(response);
}

}  // namespace ternlink
