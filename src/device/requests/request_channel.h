// The request channel: a request packet goes out with a fresh (seq, tid) pair, the
// caller waits on its pending request, and the processing thread completes it when the
// device's response with the same pair arrives.
//
// Threads: Send, Request and the Request* forms run on application threads and block
// the caller until the answer or the deadline; Complete runs on the processing thread;
// DropAll runs on the thread that stops the device. Locks: seqMutex_ and tidMutex_
// while a pair is drawn, pendingMutex_ while the map is read or changed, a pending
// request's own lock while its answer is stored or read. None is held while a packet
// is sent or a caller waits, and none is taken while another is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/requests/json_body.h"
#include "platform/mutex.h"
#include "protocol/packet_items.h"

namespace ternlink {

class PacketSink;

// One request sent through the channel and not yet given up. Shared: the pending map
// holds one reference, the waiting caller another, and the completer a third while it
// stores the answer, so whichever lets go last frees it.
class PendingRequest {
public:
    PendingRequest(uint8_t seq, DevRequest request) : seq_(seq), request_(std::move(request)) {}

    uint8_t Seq() const { return seq_; }
    uint8_t Tid() const { return request_.tid; }
    const DevRequest& Request() const { return request_; }

    // Waits until the answer is in or timeoutMs have passed since the call (a deadline:
    // spurious wake-ups do not extend it). True when it is in.
    bool Wait(uint32_t timeoutMs);
    // The answer, when one is in.
    bool Answer(DevResponse& response);
    // Stores the answer and wakes the waiter (processing thread).
    void Complete(const DevResponse& response);

private:
    const uint8_t seq_;  // 0-7, carried in the packet's param byte
    const DevRequest request_;
    platform::Mutex lock_;
    std::condition_variable cond_;
    DevResponse response_ TL_GUARDED_BY(lock_);
    bool done_ TL_GUARDED_BY(lock_) = false;
};

class RequestChannel {
public:
    // responseMs: how long Request waits for the answer. Both must outlive the channel.
    RequestChannel(PacketSink& sink, const uint32_t& responseMs) : sink_(sink), responseMs_(responseMs) {}

    enum class SendResult : uint8_t { kSent, kNoMemory, kSendFailed };
    // Gives the request a fresh seq and tid (written into request), registers it and
    // sends it. The pending request while kSent; the caller waits on it and ends it with
    // Finish. Nothing stays registered when it was not sent.
    std::shared_ptr<PendingRequest> Send(DevRequest& request, SendResult& result);
    // Removes the request's entry unless a later request has taken its key meanwhile.
    void Finish(const std::shared_ptr<PendingRequest>& pending);

    // Sends the request and waits for the answer; true when one arrived in time,
    // whatever its result.
    bool Request(DevRequest& request, DevResponse& response);
    // An answer with a result other than 0 (the only kind any service accepts).
    bool RequestAnswered(uint8_t command, std::vector<uint8_t> body, DevResponse& response);
    // As RequestAnswered, giving the answer's text.
    bool RequestText(uint8_t command, std::vector<uint8_t> body, std::string& text);
    // As RequestText, giving the text parsed; null when it failed or is not JSON.
    JsonPtr RequestJson(uint8_t command, std::vector<uint8_t> body);

    // The device's response: completes the pending request with the same pair, or logs
    // it as dropped (processing thread).
    void Complete(uint8_t seq, const DevResponse& response);
    // Forgets every pending request (a stop); their callers end by their deadline and
    // late answers are dropped as unknown.
    void DropAll();

private:
    PacketSink& sink_;
    const uint32_t& responseMs_;

    // seq runs 1..7, 0, ...; tid 1..255, 0, ...; neither is ever reset. A pending
    // request is keyed (seq << 8) | tid.
    platform::Mutex seqMutex_;
    uint8_t nextSeq_ TL_GUARDED_BY(seqMutex_) = 0;
    platform::Mutex tidMutex_;
    uint8_t nextTid_ TL_GUARDED_BY(tidMutex_) = 0;
    platform::Mutex pendingMutex_;  // the map, not the requests
    std::map<int32_t, std::shared_ptr<PendingRequest>> pending_ TL_GUARDED_BY(pendingMutex_);
};

}  // namespace ternlink
