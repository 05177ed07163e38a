/*
 * Keeps a small configuration per LIN channel and carries LIN traffic and queries to the device.
 * InitLIN only stores values; SetLinEnable changes the enable state and hands back a copy in the
 * form SendLinConfig prints as JSON and sends. Frames and the publish and subscribe tables go out
 * as packets instead, and the stored master setting decides whether TransmitLIN sends at all. Size
 * and remain values are asked of the device on each call and not kept.
 */
#include "device/services/lin_channels.h"

#include <cstdio>

#include "device/device_link.h"
#include "device/requests/json_body.h"
#include "device/requests/request_channel.h"
#include "device/requests/request_commands.h"
#include "device/services/reference_value.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

namespace {
constexpr uint8_t kChecksumEnhanced = 2;
}  // namespace

bool LinChannels::InitLIN(uint32_t linChannel, const tagYCANLinInit* config) {
    // The table's bound, not the model's channels: a configuration may be kept for a
    // channel the model lacks, whose start then fails.
    if (linChannel >= kMaxChannels || config == nullptr) {
        return false;
    }
    platform::MutexLock lock(linConfigMutex_);
    LinChannelConfig& entry = linConfig_[linChannel];
    entry.IsMaster = config->master;
    // Storing a configuration resets the kept enable state and sends nothing, so SetLinEnable has
    // to follow before a copy with the channel enabled exists.
    entry.Enable = 0;
    // Just checksumMode 2 sets Feature to 1; every other mode gives 0.
    entry.Feature = config->checksumMode == kChecksumEnhanced ? 1 : 0;
    entry.Baudrate = config->baudRate;
    return true;
}

// Change and copy happen under one lock, so the result is consistent and can be sent without
// holding the mutex. The index is not checked here: linChannel must be below kMaxChannels.
LinChannels::LinChannelConfig LinChannels::SetLinEnable(uint32_t linChannel, uint32_t enable) {
    platform::MutexLock lock(linConfigMutex_);
    linConfig_[linChannel].Enable = enable;
    return linConfig_[linChannel];
}

// {"LIN":{"LIN<l>":{"Enable":e,"IsMaster":m,"Baudrate":b,"Feature":f}}}, printed
// with indentation and sent without a terminating zero.
bool LinChannels::SendLinConfig(uint32_t linChannel, const LinChannelConfig& config) {
    if (!link_.IsLinChannel(linChannel)) {
        return false;
    }
    char name[10];
    std::snprintf(name, sizeof name, "LIN%d", static_cast<int>(linChannel));
    JsonPtr root(cJSON_CreateObject());
    cJSON* channel = cJSON_AddObjectToObject(cJSON_AddObjectToObject(root.get(), "LIN"), name);
    // One check covers each step above: cJSON returns null when the parent is null, so a failed
    // root or "LIN" object ends up here as well.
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
    return link_.Requests().RequestAnswered(kCommandConfig, TextBody(text, false), response);
}

uint32_t LinChannels::TransmitLIN(uint32_t linChannel, const tagYCANLinMsg* msgs, uint32_t count) {
    if (!link_.IsLinChannel(linChannel) || msgs == nullptr || count == 0) {
        return 0;
    }
    {
        // Only a master channel sends header requests.
        platform::MutexLock lock(linConfigMutex_);
        // The lock covers just this look at the role and is released before the packets are built
        // and sent.
        if (linConfig_[linChannel].IsMaster == 0) {
            return 0;
        }
    }
    return link_.SendPackets(CPacketEncoder::BuildPacketLIN(static_cast<uint8_t>(linChannel), msgs, count));
}

// Unlike TransmitLIN, this does not look at the stored role, so entries can be set for a master or
// a slave channel; the same holds for SetLINSubscribe.
uint32_t LinChannels::SetLINPublish(uint32_t linChannel, const tagYCANLinPublish* entries, uint32_t count) {
    if (!link_.IsLinChannel(linChannel) || entries == nullptr || count == 0) {
        return 0;
    }
    return link_.SendPackets(CPacketEncoder::BuildPacketLINPublish(static_cast<uint8_t>(linChannel), entries, count));
}

uint32_t LinChannels::SetLINSubscribe(uint32_t linChannel, const tagYCANLinSubscribe* entries, uint32_t count) {
    if (!link_.IsLinChannel(linChannel) || entries == nullptr || count == 0) {
        return 0;
    }
    return link_.SendPackets(CPacketEncoder::BuildPacketLINSubscribe(static_cast<uint8_t>(linChannel), entries, count));
}

bool LinChannels::GetLinChannelInfo(uint32_t linChannel, uint32_t& channel, uint32_t& size, uint32_t& remain) {
    if (!link_.IsLinChannel(linChannel)) {
        return false;
    }
    // The three outputs are written together after a parsed answer, and none of them on failure.
    const JsonPtr root = link_.Requests().RequestJson(kCommandLinInfo, ChannelBody(linChannel));
    if (!root) {
        return false;
    }
    channel = static_cast<uint32_t>(JsonNumber(root.get(), "Chn"));
    size = static_cast<uint32_t>(JsonNumber(root.get(), "Size"));
    remain = static_cast<uint32_t>(JsonNumber(root.get(), "Remain"));
    return true;
}

bool LinChannels::GetLinSize(uint32_t linChannel, void* data) {
    uint32_t channel = 0, size = 0, remain = 0;
    // StoreValue runs only when the device answered, so data is untouched otherwise. The answer
    // also carries the remain value, but it is dropped: asking for both costs two requests.
    return GetLinChannelInfo(linChannel, channel, size, remain) && StoreValue(data, size);
}

bool LinChannels::GetLinRemain(uint32_t linChannel, void* data) {
    uint32_t channel = 0, size = 0, remain = 0;
    return GetLinChannelInfo(linChannel, channel, size, remain) && StoreValue(data, remain);
}

}  // namespace ternlink
