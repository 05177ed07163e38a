// The receive side of one device: a queue per CAN channel for classic frames, for CAN FD
// frames and for error reports, a queue per LIN channel, the GPS queue, and the merged
// queue that takes every kind in arrival order while the merged mode is on; beside
// them the channel status and the bus-usage reports that received packets fill.
//
// Threads: the processing thread files items (Stage*, File*, FileStagedFrames,
// WakePushedReaders); application threads read (Receive*, Get*, Read*, ClearChannel)
// and set the merged mode; the stop and close of the device call WakeReaders, Close
// and Clear. Each queue guards itself with its own lock (CanDataQueue); the channel
// status and the bus-usage slots have one lock each. No call holds two of these locks
// at once or any of them across a device request; a reader waits on its queue's
// condition, which releases the queue's lock. The staging buffers and the pending
// wakes belong to the processing thread alone and have no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/can_data_queue.h"
#include "device/device_link.h"
#include "device/device_stats.h"
#include "protocol/packet_items.h"
#include "protocol/packet_util.h"
#include "ternlink.h"

namespace ternlink {

class ReceiveQueues {
public:
    static constexpr uint32_t kMaxCanChannels = 32;
    static constexpr uint32_t kMaxLinChannels = 4;

    // The link tells the channel counts; stats takes the receive counters.
    ReceiveQueues(DeviceLink& link, DeviceStats& stats);
    ReceiveQueues(const ReceiveQueues&) = delete;
    ReceiveQueues& operator=(const ReceiveQueues&) = delete;

    // ---- Reads (application threads): records written; waitTime in ms, 0xFFFFFFFF
    // without limit. A stop or close of the device ends every wait.
    uint32_t Receive(uint32_t channel, tagYCANRxFrame* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveFD(uint32_t channel, tagYCANRxFrameFD* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveData(tagYCANDataObj* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveLIN(uint32_t linChannel, tagYCANLinMsg* buffer, uint32_t count, uint32_t waitTime);
    // type 0: classic, 1: CAN FD, 2 (or the merged mode on): the merged queue.
    uint32_t GetReceiveNum(uint32_t channel, uint8_t type);
    uint32_t GetLINReceiveNum(uint32_t linChannel);
    // Empties the channel's queues and its status; false for a channel out of range.
    bool ClearChannel(uint32_t channel);
    bool ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info);
    bool ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status);
    // The channel's last bus-usage report, once: false when none came since the last read.
    bool GetBusUsage(uint32_t channel, tagYCANBusUsage& record);
    // waitTime in ms; negative: without limit. Polls the queue every 10 ms.
    uint32_t ReadGpsData(tagYCANGpsData* records, uint32_t count, int32_t waitTime);
    uint32_t GpsCount();

    // The merged mode: every received item goes to the merged queue instead of its own.
    void SetMerged(bool on) { recvMerge_.store(on); }
    bool Merged() const { return recvMerge_.load(); }

    // ---- Stop and close ----
    // Ends the waits of every reader waiting now (their queues' and the GPS wait).
    void WakeReaders();
    // The device is closing: every reader waiting now or later returns at once.
    void Close();
    bool Closing() const { return closing_.load(); }
    // Empties every queue and every channel status (the device stopped; the
    // processing thread has ended).
    void Clear();

    // ---- Filing (processing thread only) ----
    // Frames bound for the CAN and CAN FD queues are staged per channel during a batch
    // of packets and pushed a channel at a time by FileStagedFrames, so frames of many
    // channels interleaved cost one queue lock per channel and batch, not one per frame.
    void StageFrame(uint32_t ch, const _tagPacketDataCAN& item) {
        staged_.can[ch].push_back(item);
        staged_.canMask |= 1u << ch;
        if (++staged_.count >= kMaxStagedFrames) {
            FileStagedFrames();
        }
    }
    void StageFrame(uint32_t ch, const _tagPacketDataCANFD& item) {
        staged_.canfd[ch].push_back(item);
        staged_.canfdMask |= 1u << ch;
        if (++staged_.count >= kMaxStagedFrames) {
            FileStagedFrames();
        }
    }
    // An error item goes to the channel's error queue and status, any item in merged
    // mode to the merged queue.
    template <typename Item>
    void FileErrorOrMerged(uint32_t ch, const Item& item);
    void FileBusUsage(const BusUsageItem& report);
    void FileGps(const std::vector<_tagPacketDataGPS>& items);
    void FileLin(const std::vector<_tagPacketDataLIN>& items);
    // Pushes the staged frames into their queues.
    void FileStagedFrames();
    // Wakes, once each, the readers of the queues filled since their last wake-up, or
    // holds a wake-up back for at most about a millisecond while a stream fills the
    // queue (see WakeOrHold). nowUs is a steady clock in microseconds; returns when
    // the next held-back wake-up is due (same clock), 0 when none is held back.
    uint64_t WakePushedReaders(uint64_t nowUs);

private:
    template <typename Item, typename Record, typename Convert>
    uint32_t ReadQueue(CanDataQueue<Item>& queue, Record* buffer, uint32_t count, uint32_t waitTime, Convert convert);
    // The readers' cancellation: the device closed, or stopped since the wait began.
    uint64_t ReadersGeneration() const { return readersGeneration_.load(); }
    bool ReaderWoken(uint64_t generation) const { return closing_.load() || readersGeneration_.load() != generation; }
    // Items for the merged queue are staged like frames, in arrival order.
    void StageMerged(const tagYCANDataObj& object) {
        staged_.merged.push_back(object);
        if (++staged_.count >= kMaxStagedFrames) {
            FileStagedFrames();
        }
    }
    template <typename Item>
    void StageAllMerged(const std::vector<Item>& items);

    DeviceLink& link_;
    DeviceStats& stats_;

    std::vector<std::unique_ptr<CanDataQueue<_tagPacketDataCAN>>> canQueues_;
    std::vector<std::unique_ptr<CanDataQueue<_tagPacketDataCANFD>>> canfdQueues_;
    std::vector<std::unique_ptr<CanDataQueue<tagYCAN_CHANNEL_ERR_INFO>>> errQueues_;
    std::vector<std::unique_ptr<CanDataQueue<_tagPacketDataLIN>>> linQueues_;
    CanDataQueue<_tagPacketDataGPS> gpsQueue_;
    CanDataQueue<tagYCANDataObj> dataObjQueue_;
    std::atomic<bool> recvMerge_{false};

    platform::Mutex channelStatusMutex_;
    std::array<tagYCAN_CHANNEL_STATUS, kMaxCanChannels> channelStatus_ TL_GUARDED_BY(channelStatusMutex_){};

    struct BusUsageSlot {
        tagYCANBusUsage report{};
        bool fresh = false;
    };
    platform::Mutex busUsageMutex_;
    std::array<BusUsageSlot, kMaxCanChannels> busUsage_ TL_GUARDED_BY(busUsageMutex_){};

    // Readers' waits end when closing_ is set or readersGeneration_ moves on (a stop).
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> readersGeneration_{0};

    // Frames staged for their queues (processing thread only), in arrival order per
    // channel; bit ch of the masks marks a channel with staged frames. At most
    // kMaxStagedFrames wait before they are filed. Written for every frame, so it starts
    // a cache line of its own: the readers' flags above stay off the lines it dirties.
    static constexpr size_t kMaxStagedFrames = 8192;
    struct alignas(64) StagedFrames {
        std::array<std::vector<_tagPacketDataCAN>, kMaxCanChannels> can;
        std::array<std::vector<_tagPacketDataCANFD>, kMaxCanChannels> canfd;
        std::vector<tagYCANDataObj> merged;
        uint32_t canMask = 0;
        uint32_t canfdMask = 0;
        size_t count = 0;
    } staged_;

    // Queues pushed to since the readers were last woken (processing thread only): bit
    // ch of can, canfd and err for channel ch's queues, bit l of lin for LIN channel l;
    // for a wake-up held back, when the queue's first unwoken items were seen.
    struct PendingWakes {
        uint32_t can = 0;
        uint32_t canfd = 0;
        uint32_t err = 0;
        uint8_t lin = 0;
        bool gps = false;
        bool merged = false;
        std::array<uint64_t, kMaxCanChannels> canSince{};
        std::array<uint64_t, kMaxCanChannels> canfdSince{};
        uint64_t mergedSince = 0;
    } pendingWakes_;
};

template <typename Item>
void ReceiveQueues::FileErrorOrMerged(uint32_t ch, const Item& item) {
    if (recvMerge_.load()) {
        tagYCANDataObj object;
        if (CPacketUtil::ToDataObj(item, object)) {
            StageMerged(object);
        }
        return;
    }
    tagYCAN_CHANNEL_ERR_INFO info;
    if (!CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info)) {
        return;
    }
    {
        platform::MutexLock lock(channelStatusMutex_);
        channelStatus_[ch].rxErrorCounter = info.rxErrorCount;
        channelStatus_[ch].txErrorCounter = info.txErrorCount;
    }
    errQueues_[ch]->PushMany(&info, 1, [&](uint64_t filed, uint64_t) { Add(stats_.channels[ch].Err, filed); });
    pendingWakes_.err |= 1u << ch;
}

}  // namespace ternlink
