// Items are filed by the processing thread and converted into the public records here,
// when the application reads them.
#include "device/receive_queues.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/thread.h"

namespace ternlink {

namespace {
constexpr uint64_t kQueueCapMax = 1024000;
constexpr uint64_t kDataObjQueueCapMax = 2048000;
constexpr uint32_t kGpsPollMs = 10;

// Files the staged items into their queue and counts them before they become visible:
// a reader that got an item also sees it counted.
template <typename T>
void PushStaged(std::vector<T>& staged, CanDataQueue<T>& queue, Counter& received, Counter& dropped) {
    queue.PushMany(staged.data(), staged.size(), [&](uint64_t filed, uint64_t discarded) {
        Add(received, filed);
        if (discarded != 0) {
            Add(dropped, discarded);
        }
    });
    staged.clear();
}

template <typename T>
void ClearQueue(CanDataQueue<T>& queue) {
    platform::MutexLock lock(queue.Mutex());
    queue.Clear();
}

template <typename T>
uint32_t QueueSize(const CanDataQueue<T>& queue) {
    return static_cast<uint32_t>(queue.Held());
}
}  // namespace

ReceiveQueues::ReceiveQueues(DeviceLink& link, DeviceStats& stats)
    : link_(link),
      stats_(stats),
      gpsQueue_(kQueueCapMax, "CanDataQueue<struct _tagPacketDataGPS>"),
      dataObjQueue_(kDataObjQueueCapMax, "CanDataQueue<struct tagYCANDataObj>") {
    for (uint32_t i = 0; i < kMaxCanChannels; ++i) {
        canQueues_.push_back(
            std::make_unique<CanDataQueue<_tagPacketDataCAN>>(kQueueCapMax, "CanDataQueue<struct _tagPacketDataCAN>"));
        canfdQueues_.push_back(std::make_unique<CanDataQueue<_tagPacketDataCANFD>>(
            kQueueCapMax, "CanDataQueue<struct _tagPacketDataCANFD>"));
        errQueues_.push_back(std::make_unique<CanDataQueue<tagYCAN_CHANNEL_ERR_INFO>>(
            kQueueCapMax, "CanDataQueue<struct tagYCAN_CHANNEL_ERR_INFO>"));
    }
    for (uint32_t i = 0; i < kMaxLinChannels; ++i) {
        linQueues_.push_back(
            std::make_unique<CanDataQueue<_tagPacketDataLIN>>(kQueueCapMax, "CanDataQueue<struct _tagPacketDataLIN>"));
    }
}

// Waits for the queue's first item (or a stop or close of the device), then removes up
// to count of the oldest items and converts them into the caller's buffer, whose other
// records are left zero. Returns at most what was there when the lock was first taken,
// never waiting for more. Items are converted where they lie in the ring, under the
// lock, at most kChunk at a time: the processing thread files without this lock, so
// the lock only keeps other readers of the queue and a discard or growth of a full
// queue waiting, each for one chunk's conversion at most.
template <typename Item, typename Record, typename Convert>
uint32_t ReceiveQueues::ReadQueue(CanDataQueue<Item>& queue, Record* buffer, uint32_t count, uint32_t waitTime,
                                  Convert convert) {
    constexpr uint32_t kChunk = 1024;
    const uint64_t generation = ReadersGeneration();
    queue.WaitNotEmpty(waitTime, count, [&] { return ReaderWoken(generation); });
    uint32_t wanted = count;
    uint32_t n = 0;
    while (n < wanted) {
        uint32_t k;
        {
            platform::MutexLock lock(queue.Mutex());
            if (n == 0) {
                wanted = static_cast<uint32_t>(std::min<uint64_t>(queue.Size(), count));
            }
            k = static_cast<uint32_t>(std::min<uint64_t>({queue.Size(), wanted - n, kChunk}));
            queue.ConsumeMany(k, [&](const Item* items, uint64_t run) {
                for (uint64_t i = 0; i < run; ++i) {
                    convert(items[i], buffer[n + i]);  // every conversion fills the whole record
                }
                n += static_cast<uint32_t>(run);
            });
        }
        if (k == 0) {
            break;  // another reader took the rest
        }
    }
    // The records past the last one written read as zero, as if the whole buffer had
    // been cleared first; clearing only those keeps large batches cheap.
    std::memset(static_cast<void*>(buffer + n), 0, sizeof(Record) * (count - n));
    return n;
}

uint32_t ReceiveQueues::Receive(uint32_t channel, tagYCANRxFrame* buffer, uint32_t count, uint32_t waitTime) {
    if (!link_.IsCanChannel(channel) || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *canQueues_[channel], buffer, count, waitTime,
        [](const _tagPacketDataCAN& item, tagYCANRxFrame& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t ReceiveQueues::ReceiveFD(uint32_t channel, tagYCANRxFrameFD* buffer, uint32_t count, uint32_t waitTime) {
    if (!link_.IsCanChannel(channel) || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *canfdQueues_[channel], buffer, count, waitTime,
        [](const _tagPacketDataCANFD& item, tagYCANRxFrameFD& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t ReceiveQueues::ReceiveLIN(uint32_t linChannel, tagYCANLinMsg* buffer, uint32_t count, uint32_t waitTime) {
    if (!link_.IsLinChannel(linChannel) || buffer == nullptr || count == 0) {
        return 0;
    }
    return ReadQueue(
        *linQueues_[linChannel], buffer, count, waitTime,
        [](const _tagPacketDataLIN& item, tagYCANLinMsg& out) { CPacketUtil::ToReceiveRecord(item, out); });
}

uint32_t ReceiveQueues::ReceiveData(tagYCANDataObj* buffer, uint32_t count, uint32_t waitTime) {
    if (buffer == nullptr || count == 0) {
        return 0;
    }
    const uint32_t n = ReadQueue(dataObjQueue_, buffer, count, waitTime,
                                 [](const tagYCANDataObj& item, tagYCANDataObj& out) { out = item; });
    Add(stats_.AppRxMerge, n);
    return n;
}

uint32_t ReceiveQueues::GetReceiveNum(uint32_t channel, uint8_t type) {
    if (recvMerge_.load() || type == 2) {
        return QueueSize(dataObjQueue_);
    }
    if (!link_.IsCanChannel(channel)) {
        return 0;
    }
    if (type == 0) {
        return QueueSize(*canQueues_[channel]);
    }
    if (type == 1) {
        return QueueSize(*canfdQueues_[channel]);
    }
    return 0;
}

uint32_t ReceiveQueues::GetLINReceiveNum(uint32_t linChannel) {
    if (!link_.IsLinChannel(linChannel)) {
        return 0;
    }
    return QueueSize(*linQueues_[linChannel]);
}

bool ReceiveQueues::ClearChannel(uint32_t channel) {
    if (!link_.IsCanChannel(channel)) {
        return false;
    }
    ClearQueue(*canQueues_[channel]);
    ClearQueue(*canfdQueues_[channel]);
    ClearQueue(*errQueues_[channel]);
    platform::MutexLock lock(channelStatusMutex_);
    channelStatus_[channel] = tagYCAN_CHANNEL_STATUS{};
    return true;
}

bool ReceiveQueues::ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info) {
    if (!link_.IsCanChannel(channel) || info == nullptr) {
        return false;
    }
    *info = tagYCAN_CHANNEL_ERR_INFO{};
    auto& queue = *errQueues_[channel];
    platform::MutexLock lock(queue.Mutex());
    if (queue.Size() > 0) {
        queue.Pop(info);
    }
    return true;
}

bool ReceiveQueues::ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status) {
    if (!link_.IsCanChannel(channel) || status == nullptr) {
        return false;
    }
    platform::MutexLock lock(channelStatusMutex_);
    *status = channelStatus_[channel];
    return true;
}

bool ReceiveQueues::GetBusUsage(uint32_t channel, tagYCANBusUsage& record) {
    if (channel >= kMaxCanChannels) {
        return false;
    }
    platform::MutexLock lock(busUsageMutex_);
    BusUsageSlot& slot = busUsage_[channel];
    if (!slot.fresh) {
        return false;
    }
    record = slot.report;
    slot.fresh = false;
    return true;
}

uint32_t ReceiveQueues::ReadGpsData(tagYCANGpsData* records, uint32_t count, int32_t waitTime) {
    if (records == nullptr || count == 0) {
        return 0;
    }
    // A stop or close of the device ends the wait, however long it was asked to be.
    const uint64_t generation = ReadersGeneration();
    const auto empty = [this, generation] { return !ReaderWoken(generation) && QueueSize(gpsQueue_) == 0; };
    if (waitTime > 0) {
        const auto passes = static_cast<int32_t>(std::ceil(static_cast<float>(waitTime) / kGpsPollMs));
        for (int32_t i = 0; i < passes && empty(); ++i) {
            platform::SleepMs(kGpsPollMs);
        }
    } else if (waitTime < 0) {
        while (empty()) {
            platform::SleepMs(kGpsPollMs);
        }
    }
    platform::MutexLock lock(gpsQueue_.Mutex());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(gpsQueue_.Size(), count));
    for (uint32_t i = 0; i < n; ++i) {
        _tagPacketDataGPS item;
        gpsQueue_.Pop(&item);
        CPacketUtil::ToGpsRecord(item, records[i]);
    }
    return n;
}

uint32_t ReceiveQueues::GpsCount() { return QueueSize(gpsQueue_); }

void ReceiveQueues::WakeReaders() {
    readersGeneration_.fetch_add(1);
    for (uint32_t ch = 0; ch < kMaxCanChannels; ++ch) {
        canQueues_[ch]->WakeWaiters();
        canfdQueues_[ch]->WakeWaiters();
        errQueues_[ch]->WakeWaiters();
    }
    for (auto& queue : linQueues_) {
        queue->WakeWaiters();
    }
    gpsQueue_.WakeWaiters();
    dataObjQueue_.WakeWaiters();
}

void ReceiveQueues::Close() {
    closing_.store(true);
    WakeReaders();
}

void ReceiveQueues::Clear() {
    for (uint32_t ch = 0; ch < kMaxCanChannels; ++ch) {
        ClearQueue(*canQueues_[ch]);
        ClearQueue(*canfdQueues_[ch]);
        ClearQueue(*errQueues_[ch]);
    }
    {
        platform::MutexLock lock(channelStatusMutex_);
        channelStatus_.fill(tagYCAN_CHANNEL_STATUS{});
    }
    for (auto& queue : linQueues_) {
        ClearQueue(*queue);
    }
    ClearQueue(gpsQueue_);
    ClearQueue(dataObjQueue_);
}

// The items that convert, staged for the merged queue in arrival order.
template <typename Item>
void ReceiveQueues::StageAllMerged(const std::vector<Item>& items) {
    tagYCANDataObj object;
    for (const Item& item : items) {
        if (CPacketUtil::ToDataObj(item, object)) {
            StageMerged(object);
        }
    }
}

void ReceiveQueues::FileBusUsage(const BusUsageItem& report) {
    const uint32_t ch = report.channel;
    if (link_.IsCanChannel(ch)) {
        platform::MutexLock lock(busUsageMutex_);
        busUsage_[ch].report = report;
        busUsage_[ch].fresh = true;
    }
    if (recvMerge_.load()) {
        tagYCANDataObj object;
        if (CPacketUtil::ToDataObj(report, object)) {
            StageMerged(object);
        }
    }
}

void ReceiveQueues::FileGps(const std::vector<_tagPacketDataGPS>& items) {
    if (recvMerge_.load()) {
        StageAllMerged(items);
        return;
    }
    gpsQueue_.PushMany(items.data(), items.size());
    pendingWakes_.gps = true;
}

void ReceiveQueues::FileLin(const std::vector<_tagPacketDataLIN>& items) {
    if (recvMerge_.load()) {
        StageAllMerged(items);
        return;
    }
    for (const _tagPacketDataLIN& item : items) {
        if (item.channel < kMaxLinChannels) {
            linQueues_[item.channel]->Push(item);
            pendingWakes_.lin |= static_cast<uint8_t>(1u << item.channel);
        }
    }
}

void ReceiveQueues::FileStagedFrames() {
    for (uint32_t bits = staged_.canMask; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        PushStaged(staged_.can[ch], *canQueues_[ch], stats_.channels[ch].RxCAN, stats_.channels[ch].RxCANDropped);
    }
    for (uint32_t bits = staged_.canfdMask; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        PushStaged(staged_.canfd[ch], *canfdQueues_[ch], stats_.channels[ch].RxCANFD,
                   stats_.channels[ch].RxCANFDDropped);
    }
    if (!staged_.merged.empty()) {
        PushStaged(staged_.merged, dataObjQueue_, stats_.RxMerge, stats_.RxMergeDropped);
        pendingWakes_.merged = true;
    }
    pendingWakes_.can |= staged_.canMask;
    pendingWakes_.canfd |= staged_.canfdMask;
    staged_.canMask = 0;
    staged_.canfdMask = 0;
    staged_.count = 0;
}

namespace {
// Whether the readers of a queue that got items are woken now: a lone item (a frame
// that came by itself, an echo awaited) at once, and so is a reader whose batch is
// there; otherwise once the first of the items waited kWakeHoldUs. Holding the
// wake-up back lets a reader take a slice of a stream in one call instead of being
// woken for every packet's few frames. *since is when the queue's first unwoken
// items were seen (0: not yet); true when the queue needs no more attention.
template <typename T>
bool WakeOrHold(CanDataQueue<T>& queue, uint64_t nowUs, uint64_t& since, uint64_t& dueUs) {
    constexpr uint64_t kWakeHoldUs = 1000;
    if (!queue.HasWaiters()) {
        since = 0;
        return true;  // a reader that comes later finds the items at once
    }
    const uint64_t held = queue.Held();
    if (since == 0) {
        since = nowUs;
    }
    if (held <= 1 || held >= queue.WaitWanted() || nowUs >= since + kWakeHoldUs) {
        queue.WakeAfterPushes();
        since = 0;
        return true;
    }
    dueUs = dueUs == 0 ? since + kWakeHoldUs : std::min(dueUs, since + kWakeHoldUs);
    return false;
}
}  // namespace

uint64_t ReceiveQueues::WakePushedReaders(uint64_t nowUs) {
    PendingWakes& w = pendingWakes_;
    uint64_t dueUs = 0;
    for (uint32_t bits = w.can; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        if (WakeOrHold(*canQueues_[ch], nowUs, w.canSince[ch], dueUs)) {
            w.can &= ~(1u << ch);
        }
    }
    for (uint32_t bits = w.canfd; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        if (WakeOrHold(*canfdQueues_[ch], nowUs, w.canfdSince[ch], dueUs)) {
            w.canfd &= ~(1u << ch);
        }
    }
    if (w.merged && WakeOrHold(dataObjQueue_, nowUs, w.mergedSince, dueUs)) {
        w.merged = false;
    }
    // Errors, LIN and GPS items are few: their readers are woken at once.
    for (uint32_t bits = w.err; bits != 0; bits &= bits - 1) {
        errQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    for (uint32_t bits = w.lin; bits != 0; bits &= bits - 1) {
        linQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    if (w.gps) {
        gpsQueue_.WakeAfterPushes();
    }
    w.err = 0;
    w.lin = 0;
    w.gps = false;
    return dueUs;
}

}  // namespace ternlink
