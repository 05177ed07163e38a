// The request channel: a request packet goes out with a fresh (seq, tid) pair, the
// caller waits on its pending record, and the processing thread completes the record
// when the device's response with the same pair arrives.
#include <new>

#include "device/device.h"
#include "device/requests/json_body.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

namespace {
int32_t PendingKey(uint8_t seq, uint8_t tid) { return (static_cast<int32_t>(seq & 7) << 8) | tid; }
}  // namespace

void Device::SetRequestTimingsForTesting(const RequestTimings& timings) {
    responseTimeoutMs_.store(timings.responseMs);
    udsPeriodMs_.store(timings.udsPeriodMs);
    udsPeriods_.store(timings.udsPeriods);
    autoSendFreshMs_.store(timings.autoSendFreshMs);
}

std::shared_ptr<DevRequestResponse> Device::NewPendingRequest(DevRequest& request) {
    uint8_t seq = 0;
    {
        std::scoped_lock lock(seqMutex_);
        seq = static_cast<uint8_t>((nextSeq_ + 1) & 7);
        nextSeq_ = seq;
    }
    {
        std::scoped_lock lock(tidMutex_);
        request.tid = ++nextTid_;
    }
    try {
        auto record = std::make_shared<DevRequestResponse>();
        record->seq = seq;
        record->tid = request.tid;
        record->request = request;
        return record;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Device::AddPending(const std::shared_ptr<DevRequestResponse>& record) {
    std::scoped_lock lock(pendingMutex_);
    pendingRequests_[PendingKey(record->seq, record->tid)] = record;
}

void Device::RemovePending(const std::shared_ptr<DevRequestResponse>& record) {
    std::scoped_lock lock(pendingMutex_);
    auto it = pendingRequests_.find(PendingKey(record->seq, record->tid));
    if (it != pendingRequests_.end() && it->second == record) {
        pendingRequests_.erase(it);
    }
}

void Device::DropPendingExchanges() {
    {
        std::scoped_lock lock(pendingMutex_);
        pendingRequests_.clear();
    }
    std::scoped_lock lock(authMutex_);
    authExchanges_.clear();
}

bool Device::RequestDevData(DevRequest& request, DevResponse& response) {
    const std::shared_ptr<DevRequestResponse> record = NewPendingRequest(request);
    if (!record) {
        return false;
    }
    const PacketBytes packet = CPacketEncoder::BuildPacketRequest(record->seq, record->request);
    AddPending(record);
    bool ok = false;
    if (!SendPacket(packet)) {
        TL_LOG("%s [ERR] Device::RequestDevData<%d> : RequestDevData send data error\n");
    } else if (WaitDone(*record, responseTimeoutMs_.load())) {
        std::scoped_lock lock(record->lock);
        response = record->response;
        ok = true;
    } else {
        TL_LOG("%s [ERR] Device::RequestDevData<%d> : Response Data Response Timeout\n");
    }
    RemovePending(record);
    return ok;
}

bool Device::RequestAnswered(uint8_t command, std::vector<uint8_t> body, DevResponse& response) {
    DevRequest request;
    request.command = command;
    request.body = std::move(body);
    return RequestDevData(request, response) && response.result != 0;
}

bool Device::RequestText(uint8_t command, std::vector<uint8_t> body, std::string& text) {
    DevResponse response;
    if (!RequestAnswered(command, std::move(body), response)) {
        return false;
    }
    text = ResponseText(response.body);
    return true;
}

JsonPtr Device::RequestJson(uint8_t command, std::vector<uint8_t> body) {
    std::string text;
    if (!RequestText(command, std::move(body), text)) {
        return nullptr;
    }
    return ParseJson(text);
}

void Device::HandleResponseData(uint8_t seq, const DevResponse& response) {
    std::shared_ptr<DevRequestResponse> record;
    {
        std::scoped_lock lock(pendingMutex_);
        auto it = pendingRequests_.find(PendingKey(seq, response.tid));
        if (it != pendingRequests_.end()) {
            record = it->second;
        }
    }
    if (!record) {
        TL_LOG("%s [ERR] Device::HandleResponseData<%d> : Dev Request Response Dropped, seq:%d tid:%d \n",
               static_cast<int>(seq), static_cast<int>(response.tid));
        return;
    }
    {
        std::scoped_lock lock(record->lock);
        record->response = response;
        record->done = true;
    }
    record->cond.notify_all();
}

}  // namespace ternlink
