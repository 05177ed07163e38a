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

#include "device/device.h"
#include "device/requests/json_body.h"
#include "device/requests/request_commands.h"
#include "device/services/reference_value.h"
#include "platform/thread.h"
#include "protocol/packet_util.h"

namespace ternlink {

namespace {
// Decimal digits as an int; an overflowing text reads as INT_MAX.
int DecimalPart(const std::string& digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(value);
}

template <size_t N>
void CopyTextField(char (&field)[N], const std::string& text) {
    std::memcpy(field, text.data(), std::min(N, text.size()));
}
}  // namespace

uint16_t ParseVersion(const char* text) {
    std::string kept;
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.') {
            kept.push_back(*p);
        }
    }
    std::string major = kept;
    std::string minor = "00";
    std::string patch = "00";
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
    return static_cast<uint16_t>(0x8000 | ((DecimalPart(major) & 7) << 12) | ((DecimalPart(minor) & 0xF) << 8) |
                                 (DecimalPart(patch) & 0xFF));
}

bool Device::GetDeviceInf(tagYCAN_DEVICE_INF* info) {
    if (info == nullptr) {
        return false;
    }
    bool valid = false;
    {
        std::scoped_lock lock(deviceInfMutex_);
        valid = deviceInfValid_;
    }
    if (!valid) {
        QueryDeviceInf();
    }
    std::scoped_lock lock(deviceInfMutex_);
    *info = deviceInf_;
    return true;
}

bool Device::QueryDeviceInf() {
    std::string text;
    if (!RequestDeviceInfText(text)) {
        return false;
    }
    tagYCAN_DEVICE_INF record{};
    const bool ok = ParseDeviceInf(text, record);
    std::scoped_lock lock(deviceInfMutex_);
    if (ok) {
        deviceInf_ = record;
    }
    deviceInfValid_ = ok;
    return ok;
}

bool Device::RequestDeviceInfText(std::string& text) { return requests_.RequestText(kCommandDeviceInf, {}, text); }

bool Device::ParseDeviceInf(const std::string& text, tagYCAN_DEVICE_INF& record) const {
    const JsonPtr root = ParseJson(text);
    if (!root) {
        return false;
    }
    record = tagYCAN_DEVICE_INF{};
    record.hwVersion = ParseVersion(JsonString(root.get(), "Hardware").c_str());
    record.fwVersion = ParseVersion(JsonString(root.get(), "Firmware").c_str());
    record.version3 = 0x0100;
    record.version4 = 0x0100;
    record.canChannels = static_cast<uint8_t>(canChannelCount_);
    CopyTextField(record.serialNumber, JsonString(root.get(), "SN"));
    CopyTextField(record.modelName, JsonString(root.get(), "Model"));
    return true;
}

bool Device::RequestStateText(uint8_t kind, std::string& text) {
    char body[64];
    std::snprintf(body, sizeof body, "{\r\n\"Type\":%d\r\n}", static_cast<int>(kind));
    return requests_.RequestText(kCommandStateText, TextBody(body, true), text);
}

// The caller's buffer gets the text with its zero, cut at bufferSize.
bool Device::GetStateText(uint8_t kind, void* data) {
    auto* record = static_cast<tagYCANTextBuffer*>(data);
    std::string text;
    if (!RequestStateText(kind, text)) {
        return false;
    }
    const size_t length = text.size() + 1;
    record->length = static_cast<uint32_t>(length);
    if (record->buffer != nullptr) {
        std::memcpy(record->buffer, text.c_str(), std::min<size_t>(length, record->bufferSize));
    }
    return true;
}

bool Device::GetStateText1(uint32_t, void* data) { return GetStateText(1, data); }
bool Device::GetStateText2(uint32_t, void* data) { return GetStateText(2, data); }
bool Device::GetStateText3(uint32_t, void* data) { return GetStateText(3, data); }
bool Device::GetStateText4(uint32_t, void* data) { return GetStateText(4, data); }

bool Device::GetChannelRemain(uint32_t channel, uint32_t& remain) {
    const JsonPtr root = requests_.RequestJson(kCommandChannelRemain, ChannelBody(channel));
    if (!root) {
        return false;
    }
    remain = static_cast<uint32_t>(JsonNumber(root.get(), "Remain"));
    return true;
}

bool Device::GetChannelRemainCode(uint32_t channel, void* data) {
    uint32_t remain = 0;
    return GetChannelRemain(channel, remain) && StoreValue(data, remain);
}

bool Device::SendChannelCommand(uint32_t channel) {
    DevResponse response;
    return requests_.RequestAnswered(kCommandChannel, ChannelBody(channel), response);
}

bool Device::SetChannelCommand(uint32_t channel, void*) {
    return channel >= canChannelCount_ || SendChannelCommand(channel);
}

}  // namespace ternlink
