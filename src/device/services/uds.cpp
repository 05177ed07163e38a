/*
 * Turns the caller's UDS records into requests on the device link's request channel and decodes
 * the answers back into the caller's structures. UDS_Request builds the JSON, UDSRequest sends it
 * with the raw bytes behind it and waits, calling GetUdsStatus between waits, and the answer is
 * split again into text and data. UDS_Control takes a shorter path: UDSControl makes one blocking
 * request and gets text only. Working data lives in locals, so calls share nothing here but the
 * link and the timings.
 */
#include "device/services/uds.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "device/device_link.h"
#include "device/requests/json_body.h"
#include "device/requests/request_channel.h"
#include "device/requests/request_commands.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

// The log texts of this file name the methods of Device that once did this work
// ("Device::GetUdsStatus", "Device::UDSControl", "Device::UDSRequest"): they are part
// of the log format, which readers of the log file match, and stay as they are.

namespace {
// The one status that keeps UDSRequest waiting; any other value ends the wait.
constexpr uint32_t kStatusRunning = 1;
constexpr uint8_t kRespPositive = 1;
// Only these leading bytes of the caller's response are zeroed; bytes beyond them keep the
// caller's contents unless a field is assigned.
constexpr size_t kResponseClearedBytes = 8;

// A double holds every 32-bit integer exactly, so IDs, addresses and lengths of that width lose
// nothing on the way into JSON.
void AddNumber(cJSON* object, const char* name, double value) { cJSON_AddNumberToObject(object, name, value); }

// The request record as the device's JSON; the empty text when it cannot be built.
std::string UdsRequestJson(const tagYCANUdsRequest& request) {
    // Owns the whole tree: the nested objects added below belong to the root and are freed with
    // it, so they must not be deleted separately.
    JsonPtr root(cJSON_CreateObject());
    AddNumber(root.get(), "ReqID", request.ReqID);
    AddNumber(root.get(), "Chn", request.Chn);
    AddNumber(root.get(), "FrameType", request.FrameType);
    AddNumber(root.get(), "SrcAddr", request.SrcAddr);
    AddNumber(root.get(), "DstAddr", request.DstAddr);
    AddNumber(root.get(), "SuppressResp", request.SuppressResp);
    AddNumber(root.get(), "SID", request.SID);
    AddNumber(root.get(), "DateLen", request.DateLen);
    cJSON* session = cJSON_AddObjectToObject(root.get(), "SessionParam");
    AddNumber(session, "Timeout", request.Timeout);
    AddNumber(session, "EnhancedTimeout", request.EnhancedTimeout);
    // SessionFlags packs two switches: bit 0 here, bit 1 on the next line. A value of 2 gives
    // ChkAnyNegResp 0 and WaitIfSuppressResp 1; higher bits are not sent.
    AddNumber(session, "ChkAnyNegResp", request.SessionFlags & 1);
    AddNumber(session, "WaitIfSuppressResp", (request.SessionFlags >> 1) & 1);
    cJSON* iso = cJSON_AddObjectToObject(root.get(), "ISO15765Param");
    AddNumber(iso, "Version", request.Version);
    AddNumber(iso, "MaxDataLen", request.MaxDataLen);
    AddNumber(iso, "LocalStMin", request.LocalStMin);
    AddNumber(iso, "BlockSize", request.BlockSize);
    AddNumber(iso, "FillByte", request.FillByte);
    AddNumber(iso, "Ext", request.Ext);
    AddNumber(iso, "IsModifyEcuStMin", request.IsModifyEcuStMin);
    AddNumber(iso, "RemoteStMin", request.RemoteStMin);
    AddNumber(iso, "FCTimeout", request.FCTimeout);
    // Also catches a root that could not be created: cJSON's add calls accept a null object and
    // return null, so the failure surfaces here. The empty text then makes UDSRequest refuse to
    // send.
    if (session == nullptr || iso == nullptr) {
        return {};
    }
    return PrintJson(root.get(), false);
}

// A null ctrlType leaves the field out, as the status query needs; passing a pointer lets a
// control type of 0 still be sent.
std::string ReqIdJson(uint32_t reqId, const uint32_t* ctrlType) {
    JsonPtr root(cJSON_CreateObject());
    AddNumber(root.get(), "ReqID", reqId);
    if (ctrlType != nullptr) {
        AddNumber(root.get(), "CtrlType", *ctrlType);
    }
    return PrintJson(root.get(), false);
}
}  // namespace

// Success means that an answer was received and decoded, not that it was positive: a nonzero
// Status or a negative response also returns 1, so callers must look at Status and RespType.
uint32_t UdsService::UDS_Request(const tagYCANUdsRequest* request, tagYCANUdsResponse* response, uint8_t* dataBuffer,
                                 uint32_t dataBufferSize) {
    if (request == nullptr) {
        return 0;
    }
    std::string answerText;
    std::vector<uint8_t> answerData;
    if (!UDSRequest(request->ReqID, UdsRequestJson(*request), request->Data, request->DateLen, answerText,
                    answerData)) {
        return 0;
    }
    // Without a response record the answer is not parsed, and its data is dropped even when
    // dataBuffer was given.
    if (response == nullptr) {
        return 1;
    }
    const JsonPtr root = ParseJson(answerText);
    if (!root) {
        TL_LOG("%s [ERR] Device::UDS_Request<%d> : response json parse error\n");
        return 0;
    }
    uint32_t result = 1;
    std::memset(response, 0, kResponseClearedBytes);
    response->Status = static_cast<uint8_t>(JsonNumber(root.get(), "Status"));
    response->RespType = static_cast<uint8_t>(JsonNumber(root.get(), "RespType"));
    // The union is filled only for Status 0, and RespType selects which member is valid: pos for
    // 1, neg for any other value.
    if (response->Status == 0) {
        if (response->RespType == kRespPositive) {
            response->u.pos.SID = static_cast<uint8_t>(JsonNumber(root.get(), "SID"));
            response->u.pos.DateLen = static_cast<uint32_t>(JsonNumber(root.get(), "DateLen"));
            if (!answerData.empty() && dataBuffer != nullptr) {
                // Data is copied whole or not at all. With 20 answer bytes and a 16-byte buffer
                // nothing is written and the result is 5, while DateLen still carries the length
                // the device reported. A null dataBuffer skips the copy and leaves the result at
                // 1.
                if (dataBufferSize >= answerData.size()) {
                    std::memcpy(dataBuffer, answerData.data(), answerData.size());
                } else {
                    result = 5;
                }
            }
        } else {
            response->u.neg.NegCode = static_cast<uint8_t>(JsonNumber(root.get(), "NegCode"));
            response->u.neg.SID = static_cast<uint8_t>(JsonNumber(root.get(), "SID"));
            response->u.neg.NegErr = static_cast<uint8_t>(JsonNumber(root.get(), "NegErr"));
        }
    }
    return result;
}

// The size check adds in 64 bits, so a length near the 32-bit limit cannot wrap round and pass; a
// 300-character text with 8 data bytes counts as 309. outText and outData are written only on
// success.
bool UdsService::UDSRequest(uint32_t reqId, const std::string& text, const uint8_t* data, uint32_t length,
                            std::string& outText, std::vector<uint8_t>& outData) {
    // A body the packet cannot carry is refused before the caller's data is read.
    if (text.empty() || text.size() + 1 + static_cast<uint64_t>(length) > REQUEST_BODY_MAX) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : send data error! \n");
        return false;
    }
    DevRequest request;
    request.command = kCommandUdsRequest;
    try {
        request.body = TextBody(text, true);
        if (length != 0) {
            if (data != nullptr) {
                request.body.insert(request.body.end(), data, data + length);
            } else {
                // A length without data sends that many zero bytes, so the body still matches the
                // DateLen stated in the JSON.
                request.body.resize(request.body.size() + length, 0);
            }
        }
    } catch (const std::bad_alloc&) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : memory is full! \n");
        return false;
    }
    RequestChannel& requests = link_.Requests();
    RequestChannel::SendResult sent = RequestChannel::SendResult::kSent;
    // From here on a non-null record must be handed to Finish on every way out, including the
    // early returns inside the loop.
    const std::shared_ptr<PendingRequest> record = requests.Send(request, sent);
    if (sent == RequestChannel::SendResult::kNoMemory) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : memory is full! \n");
        return false;
    }
    if (!record) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : send data error! \n");
        return false;
    }

    const uint32_t periods = timings_.udsPeriods;
    // With 3 periods of 1000 ms, the caller waits at most three times and asks for the status
    // after each wait that brought no answer.
    for (uint32_t period = 0; period < periods; ++period) {
        if (record->Wait(timings_.udsPeriodMs)) {
            break;
        }
        uint32_t status = 0;
        if (!GetUdsStatus(reqId, status)) {
            TL_LOG("%s [ERR] Device::UDSRequest<%d> : GetUdsStatus failed\n");
            requests.Finish(record);
            return false;
        }
        // Leaves the loop rather than failing, because the device may have finished and answered
        // between the wait and the status reply; the Answer check below decides.
        if (status != kStatusRunning) {
            TL_LOG("%s [ERR] Device::UDSRequest<%d> : GetUdsStatus status=%d \n", static_cast<int>(status));
            break;
        }
        if (period + 1 == periods) {
            requests.Finish(record);
            return false;
        }
    }
    // The shared pointer keeps the record alive, so its answer can still be read after this call.
    requests.Finish(record);

    // An answer that came in while the status was asked still counts.
    DevResponse response;
    if (!record->Answer(response)) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : not receive response\n");
        return false;
    }
    if (response.result == 0) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : UDSRequest response result error\n");
        return false;
    }
    if (response.body.empty()) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : UDSRequest response data empty\n");
        return false;
    }
    // The first zero byte separates JSON from data; later zeros belong to the data. A body of 40
    // text bytes, a zero and 6 bytes gives 40 characters and 6 data bytes; a zero in last place
    // gives empty data.
    const auto zero = std::find(response.body.begin(), response.body.end(), 0);
    if (zero == response.body.end()) {
        TL_LOG("%s [ERR] Device::UDSRequest<%d> : UDSRequest response data format error\n");
        return false;
    }
    outText.assign(response.body.begin(), zero);
    outData.assign(zero + 1, response.body.end());
    return true;
}

// Runs as a request of its own while the UDS request it asks about is still pending. status is
// left untouched on failure.
bool UdsService::GetUdsStatus(uint32_t reqId, uint32_t& status) {
    std::string text;
    if (!link_.Requests().RequestText(kCommandUdsStatus, TextBody(ReqIdJson(reqId, nullptr), true), text)) {
        TL_LOG("%s [ERR] Device::GetUdsStatus<%d> : GetUdsStatus result error\n");
        return false;
    }
    const JsonPtr root = ParseJson(text);
    if (!root) {
        TL_LOG("%s [ERR] Device::GetUdsStatus<%d> : GetUdsStatus response json parse error\n");
        return false;
    }
    status = static_cast<uint32_t>(JsonNumber(root.get(), "Status"));
    return true;
}

uint32_t UdsService::UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response) {
    if (request == nullptr) {
        return 0;
    }
    const uint32_t ctrlType = request->CtrlType;
    std::string answer;
    if (!UDSControl(ReqIdJson(request->ReqID, &ctrlType), answer)) {
        return 0;
    }
    if (response == nullptr) {
        return 1;
    }
    const JsonPtr root = ParseJson(answer);
    if (!root) {
        TL_LOG("%s [ERR] Device::UDS_Control<%d> : response json parse error\n");
        return 0;
    }
    *response = tagYCANUdsCtrlResponse{};
    response->Status = static_cast<uint32_t>(JsonNumber(root.get(), "Status"));
    return 1;
}

// A failed request returns without a log line here; only a device result of 0 is logged. out
// changes only on success.
bool UdsService::UDSControl(const std::string& text, std::string& out) {
    DevResponse response;
    DevRequest request;
    request.command = kCommandUdsControl;
    request.body = TextBody(text, true);
    if (!link_.Requests().Request(request, response)) {
        return false;
    }
    if (response.result == 0) {
        TL_LOG("%s [ERR] Device::UDSControl<%d> : UDS_Control response result error\n");
        return false;
    }
    out = ResponseText(response.body);
    return true;
}

}  // namespace ternlink
