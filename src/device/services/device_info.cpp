// What the application asks about a device: its identity and versions, the state
// texts, a channel's remain value and channel command.
#include "device/services/device_info.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/config/decimal.h"
#include "device/device.h"
#include "device/device_link.h"
#include "device/device_models.h"
#include "device/requests/json_body.h"
#include "device/requests/request_channel.h"
#include "device/requests/request_commands.h"
#include "platform/thread.h"
#include "protocol/packet_util.h"

namespace ternlink {

namespace {
// Stands in both version3 and version4 of every record built here; neither is read from the
// device's answer.
constexpr uint16_t kVersionWord = 0x0100;

// Decimal digits as an int; an overflowing text reads as INT_MAX.
int DecimalPart(const std::string& digits) { return static_cast<int>(ReadDecimalPrefix(digits, 0, INT_MAX)); }

// The first size bytes of text into a zeroed field; not terminated when it fills it.
template <size_t N>
void CopyTextField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}
}  // namespace

uint16_t ParseVersion(const char* text) {
    std::string kept;
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        // Kept characters close up across whatever is dropped, so "V2 1.0" reads as 21.0. The cast
        // matters because isdigit is undefined for negative char values.
        if (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.') {
            kept.push_back(*p);
        }
    }
    std::string major = kept;
    std::string minor = "00";
    std::string patch = "00";
    // Without a dot the whole text is the major part, and the other two keep their "00".
    if (const size_t dot = kept.find('.'); dot != std::string::npos) {
        major = kept.substr(0, dot);
        const std::string rest = kept.substr(dot + 1);
        minor = rest;
        if (const size_t second = rest.find('.'); second != std::string::npos) {
            minor = rest.substr(0, second);
            patch = rest.substr(second + 1);
        }
    }
    // Further dots stay inside the patch text, whose conversion stops at the first one.
    patch = patch.substr(0, patch.find('.'));
    // "V1.02.03" gives 0x8000 | 0x1000 | 0x0200 | 0x03 = 0x9203. Parts too large for their field
    // lose their high bits: a major of 12 is stored as 4.
    return static_cast<uint16_t>(0x8000 | ((DecimalPart(major) & 7) << 12) | ((DecimalPart(minor) & 0xF) << 8) |
                                 (DecimalPart(patch) & 0xFF));
}

DeviceInfo::DeviceInfo(DeviceLink& link, const DeviceModel* model, const std::string& defaultName)
    : link_(link), modelName_(model != nullptr ? model->name : defaultName) {
    deviceInf_.version3 = kVersionWord;
    deviceInf_.version4 = kVersionWord;
    if (model != nullptr) {
        deviceInf_.canChannels = static_cast<uint8_t>(model->canChannels);
        CopyTextField(deviceInf_.modelName, modelName_);
    }
}

bool DeviceInfo::GetDeviceInf(tagYCAN_DEVICE_INF* info) {
    if (info == nullptr) {
        return false;
    }
    bool valid = false;
    {
        // The flag is read in a block of its own because QueryDeviceInf takes the same mutex and
        // must not find it held.
        platform::MutexLock lock(deviceInfMutex_);
        valid = deviceInfValid_;
    }
    if (!valid) {
        // The result is dropped on purpose of the contract: after a failure the record kept so far
        // is copied out, and the flag stays false, so the next call asks again.
        QueryDeviceInf();
    }
    platform::MutexLock lock(deviceInfMutex_);
    *info = deviceInf_;
    return true;
}

bool DeviceInfo::QueryDeviceInf() {
    std::string text;
    // A failed request leaves both the kept record and its valid flag as they were. An answer that
    // does not parse also leaves the record, but clears the flag below, so GetDeviceInf will ask
    // again.
    if (!RequestDeviceInfText(text)) {
        return false;
    }
    tagYCAN_DEVICE_INF record{};
    const bool ok = ParseDeviceInf(text, record);
    platform::MutexLock lock(deviceInfMutex_);
    if (ok) {
        deviceInf_ = record;
    }
    deviceInfValid_ = ok;
    return ok;
}

// The channel count and the two fixed version words are left alone, since they do not depend on an
// answer; what a query filled in is wiped or set back.
void DeviceInfo::Reset() {
    platform::MutexLock lock(deviceInfMutex_);
    deviceInfValid_ = false;
    deviceInf_.hwVersion = 0;
    deviceInf_.fwVersion = 0;
    std::memset(deviceInf_.serialNumber, 0, sizeof deviceInf_.serialNumber);
    CopyTextField(deviceInf_.modelName, modelName_);
}

bool DeviceInfo::RequestDeviceInfText(std::string& text) {
    return link_.Requests().RequestText(kCommandDeviceInf, {}, text);
}

bool DeviceInfo::ParseDeviceInf(const std::string& text, tagYCAN_DEVICE_INF& record) const {
    const JsonPtr root = ParseJson(text);
    if (!root) {
        return false;
    }
    record = tagYCAN_DEVICE_INF{};
    record.hwVersion = ParseVersion(JsonString(root.get(), "Hardware").c_str());
    record.fwVersion = ParseVersion(JsonString(root.get(), "Firmware").c_str());
    record.version3 = kVersionWord;
    record.version4 = kVersionWord;
    // The channel count comes from the link, not from the JSON, so the answer cannot change it.
    record.canChannels = static_cast<uint8_t>(link_.CanChannelCount());
    CopyTextField(record.serialNumber, JsonString(root.get(), "SN"));
    CopyTextField(record.modelName, JsonString(root.get(), "Model"));
    return true;
}

bool DeviceInfo::RequestStateText(uint8_t kind, std::string& text) {
    char body[64];
    std::snprintf(body, sizeof body, "{\r\n\"Type\":%d\r\n}", static_cast<int>(kind));
    return link_.Requests().RequestText(kCommandStateText, TextBody(body, true), text);
}

bool DeviceInfo::GetStateText(uint8_t kind, tagYCANTextBuffer& record) {
    std::string text;
    if (!RequestStateText(kind, text)) {
        return false;
    }
    // The length counts the terminating zero and is set even without a buffer, so a caller can
    // learn the size first. For the text "OK" it is 3; a bufferSize of 2 then receives both
    // letters and no zero, which the caller can tell by comparing length with bufferSize.
    const size_t length = text.size() + 1;
    record.length = static_cast<uint32_t>(length);
    if (record.buffer != nullptr) {
        std::memcpy(record.buffer, text.c_str(), std::min<size_t>(length, record.bufferSize));
    }
    return true;
}

bool DeviceInfo::GetChannelRemain(uint32_t channel, uint32_t& remain) {
    // remain is written only after a parsed answer; on failure the caller's value stays.
    const JsonPtr root = link_.Requests().RequestJson(kCommandChannelRemain, ChannelBody(channel));
    if (!root) {
        return false;
    }
    remain = static_cast<uint32_t>(JsonNumber(root.get(), "Remain"));
    return true;
}

bool DeviceInfo::SendChannelCommand(uint32_t channel) {
    DevResponse response;
    // The response is needed for the call but its content is not read; the caller learns only the
    // result.
    return link_.Requests().RequestAnswered(kCommandChannel, ChannelBody(channel), response);
}

bool DeviceInfo::SetChannelCommand(uint32_t channel) {
    return !link_.IsCanChannel(channel) || SendChannelCommand(channel);
}

}  // namespace ternlink
