/*
 * Turns decoded requests into answers: Answer picks a branch by command code, reads fields from
 * the JSON body where the command needs them, and prints a new JSON body. A UDS request takes a
 * separate path: StartUds builds the whole answer at once and registers the job, and once the
 * job's delay has passed FinishUds decides whether that answer may still go out. Entries stored
 * for periodic sending and LIN publishing are kept in maps that the read-back and header methods
 * consult later. Nothing here waits or sends; delays and payloads are handed to the caller as
 * data.
 */
#include "device_model.h"

#include <algorithm>

#include "sim_json.h"

namespace ternlink::sim {

DeviceModel::DeviceModel() {
    for (size_t i = 0; i < stateTexts.size(); ++i) {
        // Kinds count from 1 while the array counts from 0, so index 0 holds the text of type 1;
        // Answer subtracts the 1 again.
        stateTexts[i] = "{\"Type\":" + std::to_string(i + 1) + ",\"State\":\"OK\"}";
    }
    for (size_t i = 0; i < authKey.size(); ++i) authKey[i] = static_cast<uint8_t>(0xA5 ^ (i * 0x11));
}

static Bytes JsonBody(const cJSON* json, bool formatted = false) { return TextWithNul(PrintJson(json, formatted)); }

static ModelAnswer Refuse() { return {0, {}}; }

Bytes DeviceModel::IdentityText() const {
    JsonPtr json(cJSON_CreateObject());
    cJSON_AddStringToObject(json.get(), "Model", identity.model.c_str());
    cJSON_AddStringToObject(json.get(), "Firmware", identity.firmware.c_str());
    cJSON_AddStringToObject(json.get(), "Hardware", identity.hardware.c_str());
    cJSON_AddStringToObject(json.get(), "SN", identity.sn.c_str());
    return JsonBody(json.get(), true);
}

// The caller owns the returned node; AutoSendPage passes it to the page object, which then frees
// it.
static cJSON* AutoSendEntryJson(const AutoSendItem& item) {
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddNumberToObject(entry, "Enable", item.enable);
    cJSON_AddNumberToObject(entry, "PeriodUnit", (item.itemFlags & kAutoSendTenths) != 0 ? 1 : 0);
    // Keeps the low 32 bits of the time stamp and prints them as a signed number, so 0xFFFFFFFF
    // appears as -1.
    cJSON_AddNumberToObject(entry, "Period", static_cast<int32_t>(static_cast<uint32_t>(item.frame.timestamp)));
    cJSON_AddNumberToObject(entry, "MsgID", item.frame.id);
    cJSON_AddNumberToObject(entry, "MsgFlag", item.frame.flags);
    cJSON* data = cJSON_AddArrayToObject(entry, "MsgData");
    // The stored length may exceed the data array, so it is capped before the bytes are read.
    const size_t len = std::min<size_t>(item.frame.len, item.frame.data.size());
    for (size_t i = 0; i < len; ++i) cJSON_AddItemToArray(data, cJSON_CreateNumber(item.frame.data[i]));
    return entry;
}

// Builds the full listing first and then cuts the requested window out of it. With only slots 3
// and 7 in use, the compact listing names them Msg0 and Msg1, the full one Msg3 and Msg7.
Bytes DeviceModel::AutoSendPage(uint8_t channel, int offset, int num) const {
    std::vector<AutoSendItem> listing;
    const auto table = autoSend_.find(channel);
    for (int slot = 0; slot < kAutoSendSlots; ++slot) {
        const bool used = table != autoSend_.end() && table->second[slot].has_value();
        if (used) {
            listing.push_back(*table->second[slot]);
        } else if (!compactAutoSendListing) {
            // A default entry fills the gap, which keeps the position in the listing equal to the
            // slot number.
            AutoSendItem empty;
            empty.index = static_cast<uint8_t>(slot);
            listing.push_back(empty);
        }
    }
    JsonPtr page(cJSON_CreateObject());
    // A negative offset moves the start to 0 but not the end: offset -2 with num 5 yields Msg0 to
    // Msg2. An offset past the listing yields an empty object.
    for (int k = std::max(offset, 0); k < offset + num && k < static_cast<int>(listing.size()); ++k) {
        cJSON_AddItemToObject(page.get(), ("Msg" + std::to_string(k)).c_str(), AutoSendEntryJson(listing[k]));
    }
    return JsonBody(page.get());
}

ModelAnswer DeviceModel::Answer(const RequestMessage& request) {
    if (request.code == kCmdIdentity) return {1, IdentityText()};
    if (request.code == kCmdChannelCommand) return {1, {}};
    if (request.code == kCmdConfig || request.code == kCmdConfigAlt) {
        lastConfig_ = BodyText(request.body);
        return {1, {}};
    }

    // The commands above are answered whatever their body holds; from here on a body that does not
    // parse is refused.
    const JsonPtr json = ParseBodyJson(request.body);
    if (!json) return Refuse();
    switch (request.code) {
        case kCmdStateText: {
            const long long kind = JsonInt(json.get(), "Type");
            if (kind < 1 || kind > static_cast<long long>(stateTexts.size())) return Refuse();
            return {1, TextWithNul(stateTexts[kind - 1])};
        }
        case kCmdAutoSendPage:
            return {1, AutoSendPage(static_cast<uint8_t>(JsonInt(json.get(), "Chn")),
                                    static_cast<int>(JsonInt(json.get(), "Offset")),
                                    static_cast<int>(JsonInt(json.get(), "Num")))};
        case kCmdChannelRemain: {
            // Indexing the map inserts a default entry for a channel not seen before, so this
            // lookup can change the model. The number is cut to eight bits first: 256 reads
            // channel 0.
            const ChannelNumbers n = canChannels[static_cast<uint8_t>(JsonInt(json.get(), "Chn"))];
            JsonPtr out(cJSON_CreateObject());
            cJSON_AddNumberToObject(out.get(), "Size", n.size);
            cJSON_AddNumberToObject(out.get(), "Remain", n.remain);
            return {1, JsonBody(out.get())};
        }
        case kCmdLinChannelInfo: {
            const auto l = static_cast<uint8_t>(JsonInt(json.get(), "Chn"));
            const ChannelNumbers n = linChannels[l];
            JsonPtr out(cJSON_CreateObject());
            cJSON_AddNumberToObject(out.get(), "Chn", l);
            cJSON_AddNumberToObject(out.get(), "Size", n.size);
            cJSON_AddNumberToObject(out.get(), "Remain", n.remain);
            return {1, JsonBody(out.get())};
        }
        case kCmdUdsStatus: {
            JsonPtr out(cJSON_CreateObject());
            cJSON_AddNumberToObject(out.get(), "Status",
                                    UdsStatus(static_cast<uint32_t>(JsonInt(json.get(), "ReqID"))));
            return {1, JsonBody(out.get())};
        }
        case kCmdUdsControl: {
            const auto reqId = static_cast<uint32_t>(JsonInt(json.get(), "ReqID"));
            const uint32_t state = UdsStatus(reqId);
            // Erasing the entry is what cancels the answer: FinishUds no longer finds the job, and
            // a later status request reports kUdsUnknown.
            if (state == kUdsRunning && JsonInt(json.get(), "CtrlType") == kUdsCtrlAbort) udsJobs_.erase(reqId);
            JsonPtr out(cJSON_CreateObject());
            // Uses the state read before the erase, so a successful abort reports kUdsDone rather
            // than kUdsUnknown.
            cJSON_AddNumberToObject(out.get(), "Status", state == kUdsUnknown ? kUdsUnknown : kUdsDone);
            return {1, JsonBody(out.get())};
        }
        default:
            return Refuse();
    }
}

// The answer is fixed from the current uds settings, so changing them later does not affect a job
// already started. On false, neither the job nor the table has been touched.
bool DeviceModel::StartUds(const RequestMessage& request, UdsJob* job) {
    const JsonPtr json = ParseBodyJson(request.body);
    if (!json || !cJSON_GetObjectItemCaseSensitive(json.get(), "ReqID")) return false;
    const auto sid = static_cast<uint8_t>(JsonInt(json.get(), "SID"));
    const Bytes requestData = BodyTail(request.body);

    JsonPtr answer(cJSON_CreateObject());
    cJSON_AddNumberToObject(answer.get(), "Status", uds.status);
    Bytes data;
    // With a nonzero status the answer carries that status alone, with no raw bytes after it.
    if (uds.status == 0) {
        cJSON_AddNumberToObject(answer.get(), "RespType", uds.respType);
        if (uds.respType == 1) {
            const auto positiveSid = static_cast<uint8_t>(sid + 0x40);
            // Configured data goes out unchanged; only an echo gets its first byte replaced. For
            // service 0x22, request data 22 F1 90 becomes 62 F1 90, and empty request data becomes
            // the single byte 62.
            data = uds.data.value_or(requestData.empty() ? Bytes{positiveSid} : requestData);
            if (!uds.data && !data.empty()) data[0] = positiveSid;
            cJSON_AddNumberToObject(answer.get(), "SID", positiveSid);
            cJSON_AddNumberToObject(answer.get(), "DateLen", static_cast<double>(data.size()));
        } else {
            // With the default codes, a refusal of service 0x22 is 7F 22 31.
            data = uds.data.value_or(Bytes{uds.negCode, sid, uds.negErr});
            cJSON_AddNumberToObject(answer.get(), "NegCode", uds.negCode);
            cJSON_AddNumberToObject(answer.get(), "SID", sid);
            cJSON_AddNumberToObject(answer.get(), "NegErr", uds.negErr);
        }
    }
    job->reqId = static_cast<uint32_t>(JsonInt(json.get(), "ReqID"));
    // Reusing a ReqID overwrites its table entry with a higher generation, which makes the earlier
    // job stale.
    job->generation = ++udsGeneration_;
    job->delayMs = uds.delayMs;
    job->answerBody = JsonBody(answer.get());
    job->answerBody.insert(job->answerBody.end(), data.begin(), data.end());
    udsJobs_[job->reqId] = {job->generation, true};
    return true;
}

// If ReqID 7 is started twice, as generations 1 and 2, the first job gets false and the second
// true. A repeated call for the second gets false, as it no longer runs. The finished entry stays
// in the table so that UdsStatus can report kUdsDone.
bool DeviceModel::FinishUds(const UdsJob& job) {
    const auto it = udsJobs_.find(job.reqId);
    if (it == udsJobs_.end() || it->second.generation != job.generation || !it->second.running) return false;
    it->second.running = false;
    return true;
}

uint32_t DeviceModel::UdsStatus(uint32_t reqId) const {
    const auto it = udsJobs_.find(reqId);
    if (it == udsJobs_.end()) return kUdsUnknown;
    return it->second.running ? kUdsRunning : kUdsDone;
}

// The tag matters only to authTransform; the built-in XOR gives the same result for every tag, and
// applying it twice restores the request.
AuthBlock DeviceModel::AuthAnswer(uint8_t tag, const AuthBlock& request) const {
    if (authTransform) return authTransform(tag, request);
    AuthBlock out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = request[i] ^ authKey[i];
    return out;
}

void DeviceModel::StoreAutoSend(const std::vector<AutoSendItem>& items) {
    for (const AutoSendItem& item : items) {
        // An index of 32 or more is dropped silently, which keeps the array access in bounds. A
        // later entry for the same slot replaces the earlier one, and disabled entries occupy a
        // slot too.
        if (item.index < kAutoSendSlots) autoSend_[item.frame.channel][item.index] = item;
    }
}

uint32_t AutoSendIntervalMs(const AutoSendItem& item) {
    const auto period = static_cast<uint32_t>(item.frame.timestamp);
    // Whole division drops the remainder: 25 tenths give 2, and anything below 10 tenths gives 0.
    return (item.itemFlags & kAutoSendTenths) != 0 ? period / 10 : period;
}

std::vector<AutoSendItem> DeviceModel::AutoSendTable(uint8_t channel) const {
    std::vector<AutoSendItem> out;
    // Uses find so that asking about an unknown channel does not create a table for it.
    const auto table = autoSend_.find(channel);
    if (table == autoSend_.end()) return out;
    for (const auto& slot : table->second) {
        if (slot) out.push_back(*slot);
    }
    return out;
}

void DeviceModel::StoreLinPublish(const LinItem& item) {
    // Channel 1 with PID 0x3C gets key 0x013C. AnswerLinHeader must form the key the same way, and
    // a second entry for the same pair replaces the first.
    linPublish_[static_cast<uint16_t>((item.channel << 8) | item.pid)] = item;
}

// Inverted sum with carry over the data bytes; the enhanced form (checksum mode other
// than 0) starts the sum with the identifier.
static uint8_t LinChecksum(const LinItem& item, bool enhanced) {
    unsigned sum = enhanced ? item.pid : 0;
    for (size_t i = 0; i < std::min<size_t>(item.len, item.data.size()); ++i) {
        sum += item.data[i];
        // Subtracting 0xFF drops the carry out of bit 8 and adds it back at the bottom: 0xF0 +
        // 0x20 = 0x110 becomes 0x11, and the inverted result is 0xEE.
        if (sum > 0xFF) sum -= 0xFF;
    }
    return static_cast<uint8_t>(~sum);
}

std::optional<LinItem> DeviceModel::AnswerLinHeader(const LinItem& header) const {
    const auto it = linPublish_.find(static_cast<uint16_t>((header.channel << 8) | header.pid));
    if (it == linPublish_.end()) return std::nullopt;
    LinItem frame;
    frame.channel = header.channel;
    frame.pid = header.pid;
    frame.len = it->second.len;
    frame.data = it->second.data;
    // Bits 2 and 3 of the stored flags hold the checksum mode: 0x04 gives mode 1, the enhanced
    // form. PID, length and data must be set before this call, since the sum is taken over them.
    frame.checksum = LinChecksum(frame, ((it->second.flags >> 2) & 3) != 0);
    return frame;
}

Bytes MalformJsonBody(const Bytes& body) {
    const std::string text = BodyText(body);
    // Half of the text, or a lone "{" when there is none: neither parses.
    Bytes out(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
    if (out.empty()) {
        out.push_back('{');
    }
    // The separator and tail return only if the body had a zero byte. {"a":1} followed by 0 AA BB
    // becomes {"a followed by 0 AA BB.
    if (std::find(body.begin(), body.end(), uint8_t{0}) != body.end()) {
        out.push_back(0);
        const Bytes tail = BodyTail(body);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

}  // namespace ternlink::sim
