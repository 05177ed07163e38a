// Reads of the receive queues. Items are filed by the processing thread and
// converted into the public records here, when the application reads them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "protocol/packet_util.h"

namespace ternlink {

// Waits for the queue's first item (or a stop or close of the device), then removes up to count of the oldest items and
// converts them into the caller's buffer, whose other records are left zero. Returns
// at most what was there when the lock was first taken, never waiting for more.
// Items are moved out under the lock in bulk, a chunk at a time, and converted after
// it, so the processing thread, which pushes under the same lock, is held up as
// briefly as possible and the scratch space stays small: 32 KiB on the caller's stack
// (a thread_local buffer would keep a Windows DLL loaded while the thread lives).
template <typename Item, typename Record, typename Convert>
uint32_t Device::ReadQueue(CanDataQueue<Item>& queue, Record* buffer, uint32_t count, uint32_t waitTime,
                           Convert convert) {
    constexpr uint32_t kChunk = std::max<uint32_t>(1, 32768 / sizeof(Item));
    Item taken[kChunk];
    const uint64_t generation = ReadersGeneration();
    queue.WaitNotEmpty(waitTime, [&] { return ReaderWoken(generation); });
    uint32_t wanted = count;
    uint32_t n = 0;
    while (n < wanted) {
        uint32_t k;
        {
            std::scoped_lock lock(queue.Mutex());
            if (n == 0) {
                wanted = static_cast<uint32_t>(std::min<uint64_t>(queue.Size(), count));
            }
            k = static_cast<uint32_t>(std::min<uint64_t>({queue.Size(), wanted - n, kChunk}));
            queue.PopMany(taken, k);
        }
        if (k == 0) {
            break;  // another reader took the rest
        }
        for (uint32_t i = 0; i < k; ++i) {
            convert(taken[i], buffer[n + i]);  // every conversion fills the whole record
        }
        n += k;
    }
    // The records past the last one written read as zero, as if the whole buffer had
    // been cleared first; clearing only those keeps large batches cheap.
    std::memset(static_cast<void*>(buffer + n), 0, sizeof(Record) * (count - n));
    return n;
}

uint32_t Device::Receive(uint32_t channel, tagYCANRxFrame* buffer, uint32_t count, uint32_t waitTime) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *canQueues_[channel], buffer, count, waitTime,
        [](const _tagPacketDataCAN& item, tagYCANRxFrame& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t Device::ReceiveFD(uint32_t channel, tagYCANRxFrameFD* buffer, uint32_t count, uint32_t waitTime) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *canfdQueues_[channel], buffer, count, waitTime,
        [](const _tagPacketDataCANFD& item, tagYCANRxFrameFD& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t Device::ReceiveLIN(uint32_t linChannel, tagYCANLinMsg* buffer, uint32_t count, uint32_t waitTime) {
    if (linChannel >= linChannelCount_ || linChannel >= kMaxLinChannels || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *linQueues_[linChannel], buffer, count, waitTime,
        [](const _tagPacketDataLIN& item, tagYCANLinMsg& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t Device::ReceiveData(tagYCANDataObj* buffer, uint32_t count, uint32_t waitTime) {
    if (buffer == nullptr || count == 0) {
        return 0;
    }
    const uint32_t n = ReadQueue(dataObjQueue_, buffer, count, waitTime,
                                 [](const tagYCANDataObj& item, tagYCANDataObj& out) { out = item; });
    Add(stats_.AppRxMerge, n);
    return n;
}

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
    autoSend_.ClearReadBack(channel);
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
