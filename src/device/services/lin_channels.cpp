// LIN channels: the per-channel configuration sent to the device when a channel
// starts or resets, header requests and the publish and subscribe tables sent as LIN
// packets, and the device's size and remain values of a channel.
#include <cstdio>

#include "device/device.h"
#include "device/requests/json_body.h"
#include "device/requests/request_commands.h"
#include "device/services/reference_value.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

namespace {
constexpr uint64_t kLinBit0 = 1ull << 32;
constexpr uint8_t kChecksumEnhanced = 2;
}  // namespace

bool Device::InitLIN(uint32_t linChannel, const tagYCANLinInit* config) {
    if (linChannel >= kMaxLinChannels || config == nullptr) {
        return false;
    }
    std::scoped_lock lock(linConfigMutex_);
    LinChannelConfig& entry = linConfig_[linChannel];
    entry.IsMaster = config->master;
    entry.Enable = 0;
    entry.Feature = config->checksumMode == kChecksumEnhanced ? 1 : 0;
    entry.Baudrate = config->baudRate;
    return true;
}

Device::LinChannelConfig Device::SetLinEnable(uint32_t linChannel, uint32_t enable) {
    std::scoped_lock lock(linConfigMutex_);
    linConfig_[linChannel].Enable = enable;
    return linConfig_[linChannel];
}

// The configuration request runs under the device lock, so a concurrent reset of the
// last CAN channel cannot stop the device between its start and the channel's bit.
int32_t Device::StartLIN(uint32_t linChannel) {
    if (linChannel >= linChannelCount_ || linChannel >= kMaxLinChannels) {
        return 0;
    }
    const uint64_t bit = kLinBit0 << linChannel;
    std::scoped_lock lock(deviceMutex_);
    if (startedChannels_ & bit) {
        return 1;
    }
    if (!StartDevice()) {
        startedChannels_ &= ~bit;
        return 0;
    }
    if (!(isTcp_ == 1 && workMode_ == YCAN_WORK_MODE_SERVER)) {
        QueryDeviceInf();
    }
    const bool ok = SendLinConfig(linChannel, SetLinEnable(linChannel, 1));
    if (ok) {
        startedChannels_ |= bit;
        TL_LOG("%s Device::StartLIN<%d> : Device LIN :%d start success!\n", static_cast<int>(linChannel));
    } else {
        TL_LOG("%s Device::StartLIN<%d> : Device LIN :%d start failed!\n", static_cast<int>(linChannel));
    }
    return ok ? 1 : 0;
}

int32_t Device::ResetLIN(uint32_t linChannel) {
    if (linChannel >= linChannelCount_ || linChannel >= kMaxLinChannels) {
        return 0;
    }
    std::scoped_lock lock(deviceMutex_);
    const bool ok = SendLinConfig(linChannel, SetLinEnable(linChannel, 0));
    TL_LOG("%s Device::ResetLIN<%d> : Device LIN :%d Reset result:%d!\n", static_cast<int>(linChannel), ok ? 1 : 0);
    startedChannels_ &= ~(kLinBit0 << linChannel);
    if (startedChannels_ != 0) {
        return 1;
    }
    return _StopAndClear() ? 1 : 0;
}

// {"LIN":{"LIN<l>":{"Enable":e,"IsMaster":m,"Baudrate":b,"Feature":f}}}, printed
// with indentation and sent without a terminating zero.
bool Device::SendLinConfig(uint32_t linChannel, const LinChannelConfig& config) {
    if (linChannel >= linChannelCount_) {
        return false;
    }
    char name[10];
    std::snprintf(name, sizeof name, "LIN%d", static_cast<int>(linChannel));
    JsonPtr root(cJSON_CreateObject());
    cJSON* channel = cJSON_AddObjectToObject(cJSON_AddObjectToObject(root.get(), "LIN"), name);
    if (channel == nullptr) {
        return false;
    }
    cJSON_AddNumberToObject(channel, "Enable", config.Enable);
    cJSON_AddNumberToObject(channel, "IsMaster", config.IsMaster);
    cJSON_AddNumberToObject(channel, "Baudrate", config.Baudrate);
    cJSON_AddNumberToObject(channel, "Feature", config.Feature);
    const std::string text = PrintJson(root.get(), true);
    if (text.empty()) {
        return false;
    }
    DevResponse response;
    return requests_.RequestAnswered(kCommandConfig, TextBody(text, false), response);
}

uint32_t Device::TransmitLIN(uint32_t linChannel, const tagYCANLinMsg* msgs, uint32_t count) {
    if (linChannel >= linChannelCount_ || linChannel >= kMaxLinChannels || msgs == nullptr || count == 0) {
        return 0;
    }
    {
        // Only a master channel sends header requests.
        std::scoped_lock lock(linConfigMutex_);
        if (linConfig_[linChannel].IsMaster == 0) {
            return 0;
        }
    }
    return SendPackets(CPacketEncoder::BuildPacketLIN(static_cast<uint8_t>(linChannel), msgs, count));
}

uint32_t Device::SetLINPublish(uint32_t linChannel, const tagYCANLinPublish* entries, uint32_t count) {
    if (linChannel >= linChannelCount_ || entries == nullptr || count == 0) {
        return 0;
    }
    return SendPackets(CPacketEncoder::BuildPacketLINPublish(static_cast<uint8_t>(linChannel), entries, count));
}

uint32_t Device::SetLINSubscribe(uint32_t linChannel, const tagYCANLinSubscribe* entries, uint32_t count) {
    if (linChannel >= linChannelCount_ || entries == nullptr || count == 0) {
        return 0;
    }
    return SendPackets(CPacketEncoder::BuildPacketLINSubscribe(static_cast<uint8_t>(linChannel), entries, count));
}

bool Device::GetLinChannelInfo(uint32_t linChannel, uint32_t& channel, uint32_t& size, uint32_t& remain) {
    if (linChannel >= linChannelCount_) {
        return false;
    }
    const JsonPtr root = requests_.RequestJson(kCommandLinInfo, ChannelBody(linChannel));
    if (!root) {
        return false;
    }
    channel = static_cast<uint32_t>(JsonNumber(root.get(), "Chn"));
    size = static_cast<uint32_t>(JsonNumber(root.get(), "Size"));
    remain = static_cast<uint32_t>(JsonNumber(root.get(), "Remain"));
    return true;
}

bool Device::GetLinSize(uint32_t linChannel, void* data) {
    uint32_t channel = 0, size = 0, remain = 0;
    return GetLinChannelInfo(linChannel, channel, size, remain) && StoreValue(data, size);
}

bool Device::GetLinRemain(uint32_t linChannel, void* data) {
    uint32_t channel = 0, size = 0, remain = 0;
    return GetLinChannelInfo(linChannel, channel, size, remain) && StoreValue(data, remain);
}

}  // namespace ternlink
