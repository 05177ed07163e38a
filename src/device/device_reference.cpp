// The settings channel: a reference code selects a setting or a query, a channel
// number the CAN or LIN channel where one is meant, and one data pointer carries the
// value or record. The two tables below are the whole code map.
#include <algorithm>
#include <cstring>

#include "device/device.h"
#include "log/log.h"

namespace ternlink {

namespace {
template <typename T>
T ReadValue(const void* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <typename T>
void WriteValue(void* data, T value) {
    std::memcpy(data, &value, sizeof value);
}

// The most characters of a destination address, so that get code 0 writes at most
// kDestIpBufferSize bytes (the text and its NUL).
constexpr size_t kDestIpMaxChars = 15;
constexpr size_t kDestIpBufferSize = kDestIpMaxChars + 1;

// Four decimal parts of one to three digits, each at most 255, joined by dots.
bool IsDottedIpv4(const char* text, size_t length) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.') {
                return false;
            }
            ++i;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
    }
    return i == length;
}
}  // namespace

// clang-format off
const Device::ReferenceEntry Device::kSetReferences[] = {
    {0,  RefCheck::kData,           &Device::SetDestIp},
    {1,  RefCheck::kData,           &Device::SetDestPort},
    {2,  RefCheck::kData,           &Device::SetSrcPort},
    {4,  RefCheck::kData,           &Device::SetWorkMode},
    {7,  RefCheck::kData,           &Device::SetCloseClient},
    {9,  RefCheck::kNone,           &Device::SetNothing},
    {10, RefCheck::kData,           &Device::SetMulticastLoopback},
    {11, RefCheck::kDataCanChannel, &Device::SetSendAutoSendCan},
    {12, RefCheck::kDataCanChannel, &Device::SetSendAutoSendCanFd},
    {20, RefCheck::kData,           &Device::SetVerifyDevice},
    {21, RefCheck::kDataCanChannel, &Device::SetAddAutoSendCan},
    {22, RefCheck::kDataCanChannel, &Device::SetAddAutoSendCanFd},
    {23, RefCheck::kCanChannel,     &Device::SetApplyAutoSendList},
    {24, RefCheck::kCanChannel,     &Device::SetClearAutoSendList},
    {25, RefCheck::kData,           &Device::SetDevRequestTime},
    {26, RefCheck::kData,           &Device::SetTxEchoAll},
    {30, RefCheck::kNone,           &Device::SetChannelCommand},
    {43, RefCheck::kData,           &Device::SetRecvMerge},
    {46, RefCheck::kData,           &Device::SetDynamicCfgCode},
    {47, RefCheck::kDataCanChannel, &Device::SetApplyDynamicCfg},
};

const Device::ReferenceEntry Device::kGetReferences[] = {
    {0,  RefCheck::kData,           &Device::GetDestIp},
    {1,  RefCheck::kData,           &Device::GetDestPort},
    {2,  RefCheck::kData,           &Device::GetSrcPort},
    {4,  RefCheck::kData,           &Device::GetWorkMode},
    {5,  RefCheck::kData,           &Device::GetClientCountCode},
    {6,  RefCheck::kData,           &Device::GetClientInfo},
    {9,  RefCheck::kNone,           &Device::GetNothing},
    {10, RefCheck::kData,           &Device::GetMulticastLoopback},
    {20, RefCheck::kData,           &Device::GetVerifyDevice},
    {27, RefCheck::kDataCanChannel, &Device::GetCode27},
    {28, RefCheck::kDataCanChannel, &Device::GetBusUsageCode},
    {29, RefCheck::kDataCanChannel, &Device::GetChannelRemainCode},
    {31, RefCheck::kDataCanChannel, &Device::GetAutoSendCountCan},
    {32, RefCheck::kDataCanChannel, &Device::GetAutoSendRecordsCan},
    {33, RefCheck::kDataCanChannel, &Device::GetAutoSendCountCanFd},
    {34, RefCheck::kDataCanChannel, &Device::GetAutoSendRecordsCanFd},
    {35, RefCheck::kData,           &Device::GetStateText1},
    {36, RefCheck::kData,           &Device::GetStateText2},
    {37, RefCheck::kData,           &Device::GetStateText3},
    {38, RefCheck::kData,           &Device::GetStateText4},
    {39, RefCheck::kData,           &Device::GetGpsCount},
    {40, RefCheck::kData,           &Device::GetGpsRead},
    {41, RefCheck::kDataLinChannel, &Device::GetLinSize},
    {42, RefCheck::kDataLinChannel, &Device::GetLinRemain},
    {44, RefCheck::kData,           &Device::GetRecvMerge},
    {45, RefCheck::kData,           &Device::GetTxEchoAll},
    {YCAN_REF_DEVICE_COUNTERS, RefCheck::kData, &Device::GetDeviceCounters},
};
// clang-format on

bool Device::SetReference(uint32_t channel, uint32_t refCode, void* data) {
    return DispatchReference(kSetReferences, std::size(kSetReferences), channel, refCode, data);
}

bool Device::GetReference(uint32_t channel, uint32_t refCode, void* data) {
    return DispatchReference(kGetReferences, std::size(kGetReferences), channel, refCode, data);
}

bool Device::DispatchReference(const ReferenceEntry* table, size_t rows, uint32_t channel, uint32_t refCode,
                               void* data) {
    for (size_t i = 0; i < rows; ++i) {
        const ReferenceEntry& entry = table[i];
        if (entry.code != refCode) {
            continue;
        }
        switch (entry.check) {
            case RefCheck::kNone:
                break;
            case RefCheck::kData:
                if (data == nullptr) return false;
                break;
            case RefCheck::kDataCanChannel:
                if (data == nullptr || channel >= canChannelCount_) return false;
                break;
            case RefCheck::kCanChannel:
                if (channel >= canChannelCount_) return false;
                break;
            case RefCheck::kDataLinChannel:
                if (data == nullptr || channel >= linChannelCount_) return false;
                break;
        }
        return (this->*entry.handler)(channel, data);
    }
    return false;
}

// ---- connection settings: stored now, used when the service is next created ----

bool Device::SetDestIp(uint32_t, void* data) {
    // Only a dotted IPv4 address or an empty text: get code 0 copies the text into a
    // buffer whose size the caller cannot pass. Nothing past the 16th byte is read.
    const auto* text = static_cast<const char*>(data);
    const size_t length = strnlen(text, kDestIpBufferSize);
    std::scoped_lock lock(deviceMutex_);
    if (length > kDestIpMaxChars || (length > 0 && !IsDottedIpv4(text, length))) {
        TL_LOG("%s [ERR] Device::SetReference<%d> : Set dest ip refused, not a dotted IPv4 address, keep:%s\n",
               destIp_.c_str());
        return false;
    }
    destIp_.assign(text, length);
    TL_LOG("%s Device::SetReference<%d> : Set dest ip:%s\n", destIp_.c_str());
    return true;
}

bool Device::SetDestPort(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    destPort_ = ReadValue<uint16_t>(data);
    TL_LOG("%s Device::SetReference<%d> : Set dest port:%d\n", static_cast<int>(destPort_));
    return true;
}

bool Device::SetSrcPort(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    srcPort_ = ReadValue<uint16_t>(data);
    TL_LOG("%s Device::SetReference<%d> : Set src port:%d\n", static_cast<int>(srcPort_));
    return true;
}

bool Device::SetWorkMode(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    workMode_ = ReadValue<uint32_t>(data);
    TL_LOG("%s Device::SetReference<%d> : Set work mode:%s\n", workMode_.load() == 1 ? "Server" : "Client");
    return true;
}

bool Device::SetMulticastLoopback(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    multicastLoopback_ = ReadValue<uint32_t>(data);
    return true;
}

bool Device::SetNothing(uint32_t, void*) { return true; }

bool Device::SetTxEchoAll(uint32_t, void* data) {
    txEchoAll_.store(ReadValue<uint32_t>(data) > 0);
    return true;
}

bool Device::GetDestIp(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    const size_t length = std::min(destIp_.size(), kDestIpMaxChars);  // set code 0 keeps it shorter
    std::memcpy(data, destIp_.data(), length);
    static_cast<char*>(data)[length] = '\0';
    return true;
}

bool Device::GetDestPort(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    WriteValue<uint32_t>(data, destPort_);
    return true;
}

bool Device::GetSrcPort(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    WriteValue<uint32_t>(data, srcPort_);
    return true;
}

bool Device::GetWorkMode(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    WriteValue<uint32_t>(data, workMode_.load());
    return true;
}

bool Device::GetMulticastLoopback(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    WriteValue<uint32_t>(data, multicastLoopback_);
    return true;
}

bool Device::GetNothing(uint32_t, void*) { return true; }

bool Device::GetCode27(uint32_t, void* data) {
    WriteValue<uint32_t>(static_cast<uint8_t*>(data) + 8, 0);
    return false;
}

bool Device::GetTxEchoAll(uint32_t, void* data) {
    WriteValue<uint32_t>(data, txEchoAll_.load() ? 1 : 0);
    return true;
}

static_assert(sizeof(tagYCANChannelCounters) == 80, "tagYCANChannelCounters is part of the interface");
static_assert(sizeof(tagYCANDeviceCounters) == 2688, "tagYCANDeviceCounters is part of the interface");

bool Device::GetDeviceCounters(uint32_t, void* data) {
    // Filled in a local record and copied once; each counter is read on its own, so
    // counters that move together may be a moment apart.
    tagYCANDeviceCounters out{};
    if (startedChannels_.load() != 0) {
        out.txBytes = Read(stats_.TxBytes);
        out.txFailedBytes = Read(stats_.TxFailedBytes);
        out.rxBytes = Read(stats_.RxBytes);
        out.rxMerge = Read(stats_.RxMerge);
        out.rxMergeDropped = Read(stats_.RxMergeDropped);
        out.appRxMerge = Read(stats_.AppRxMerge);
        out.skippedBytes = Read(stats_.SkippedBytes);
        out.badCheckPackets = Read(stats_.BadCheckPackets);
        out.inflateFailures = Read(stats_.InflateFailures);
        for (uint32_t ch = 0; ch < kMaxCanChannels; ++ch) {
            const ChannelStats& c = stats_.channels[ch];
            tagYCANChannelCounters& o = out.channels[ch];
            o.rxCAN = Read(c.RxCAN);
            o.rxCANDropped = Read(c.RxCANDropped);
            o.rxCANFD = Read(c.RxCANFD);
            o.rxCANFDDropped = Read(c.RxCANFDDropped);
            o.txCAN = Read(c.TxCAN);
            o.txCANFD = Read(c.TxCANFD);
            o.echoCAN = Read(c.TxCANS);
            o.echoCANFD = Read(c.TxCANFDS);
            o.errors = Read(c.Err);
            o.txEcho = Read(c.TxEcho);
        }
    }
    std::memcpy(data, &out, sizeof out);
    return true;
}

}  // namespace ternlink
