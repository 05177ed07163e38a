// The settings channel: a reference code selects a setting or a query, a channel
// number the CAN or LIN channel where one is meant, and one data pointer carries the
// value or record. The two tables below are the whole code map.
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
    std::scoped_lock lock(deviceMutex_);
    destIp_ = static_cast<const char*>(data);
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

bool Device::SetRecvMerge(uint32_t, void* data) {
    recvMerge_.store(ReadValue<uint32_t>(data) > 0);
    return true;
}

bool Device::GetDestIp(uint32_t, void* data) {
    std::scoped_lock lock(deviceMutex_);
    std::memcpy(data, destIp_.c_str(), destIp_.size() + 1);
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

bool Device::GetGpsCount(uint32_t, void* data) {
    std::scoped_lock lock(gpsQueue_.Mutex());
    WriteValue<uint32_t>(data, static_cast<uint32_t>(gpsQueue_.Size()));
    return true;
}

bool Device::GetRecvMerge(uint32_t, void* data) {
    WriteValue<uint32_t>(data, recvMerge_.load() ? 1 : 0);
    return true;
}

bool Device::GetTxEchoAll(uint32_t, void* data) {
    WriteValue<uint32_t>(data, txEchoAll_.load() ? 1 : 0);
    return true;
}

}  // namespace ternlink
