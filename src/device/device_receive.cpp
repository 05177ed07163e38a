// Reads of the receive queues. Items are filed by the processing thread and
// converted into the public records here, when the application reads them.
#include <cstring>

#include "device/device.h"

namespace ternlink {

uint32_t Device::GetReceiveNum(uint32_t channel, uint8_t type) {
    if (recvMerge_.load() || type == 2) {
        std::scoped_lock lock(dataObjQueue_.Mutex());
        return static_cast<uint32_t>(dataObjQueue_.Size());
    }
    if (channel >= canChannelCount_) {
        return 0;
    }
    if (type == 0) {
        std::scoped_lock lock(canQueues_[channel]->Mutex());
        return static_cast<uint32_t>(canQueues_[channel]->Size());
    }
    if (type == 1) {
        std::scoped_lock lock(canfdQueues_[channel]->Mutex());
        return static_cast<uint32_t>(canfdQueues_[channel]->Size());
    }
    return 0;
}

uint32_t Device::GetLINReceiveNum(uint32_t linChannel) {
    if (linChannel >= linChannelCount_ || linChannel >= kMaxLinChannels) {
        return 0;
    }
    std::scoped_lock lock(linQueues_[linChannel]->Mutex());
    return static_cast<uint32_t>(linQueues_[linChannel]->Size());
}

void Device::ClearBuffer(uint32_t channel) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels) {
        return;
    }
    {
        std::scoped_lock lock(canQueues_[channel]->Mutex());
        canQueues_[channel]->Clear();
    }
    {
        std::scoped_lock lock(canfdQueues_[channel]->Mutex());
        canfdQueues_[channel]->Clear();
    }
    {
        std::scoped_lock lock(errQueues_[channel]->Mutex());
        errQueues_[channel]->Clear();
    }
    {
        std::scoped_lock lock(channelStatusMutex_);
        channelStatus_[channel] = tagYCAN_CHANNEL_STATUS{};
    }
    std::scoped_lock lock(autoSendMutex_);
    autoSendReadBack_[channel].can.clear();
    autoSendReadBack_[channel].canfd.clear();
}

bool Device::ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || info == nullptr) {
        return false;
    }
    *info = tagYCAN_CHANNEL_ERR_INFO{};
    auto& queue = *errQueues_[channel];
    std::scoped_lock lock(queue.Mutex());
    if (queue.Size() > 0) {
        queue.Pop(info);
    }
    return true;
}

bool Device::ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || status == nullptr) {
        return false;
    }
    std::scoped_lock lock(channelStatusMutex_);
    *status = channelStatus_[channel];
    return true;
}

}  // namespace ternlink
