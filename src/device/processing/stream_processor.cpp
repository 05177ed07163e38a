// The receive callback and the processing thread: blocks are appended to the stream
// decoder of their sender on the transport's thread; whole packets are taken out and
// dispatched on the device's own thread. The log lines keep the device's names
// ("Device::DealReceivedData", "Device::DataProcessThdLoop"): their texts are part of
// the log format.
#include "device/processing/stream_processor.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/packet_decoder.h"

namespace ternlink {

namespace {
// The readers' wake-ups are paced in microseconds.
uint64_t SteadyUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

StreamProcessor::StreamProcessor(DeviceLink& link, ReceiveQueues& queues, DeviceStats& stats,
                                 const DeviceEnvironment& environment,
                                 PacketDispatcher::AuthResponseHandler onAuthResponse)
    : queues_(queues), stats_(stats), dispatcher_(link, queues, stats, environment, std::move(onAuthResponse)) {}

StreamProcessor::~StreamProcessor() { Stop(); }

void StreamProcessor::Start(const StartSettings& settings) {
    settings_ = settings;
    threadRun_.store(true);
    processThread_ = std::thread(&StreamProcessor::DataProcessThdLoop, this);
    platform::SetTimeCriticalPriority(processThread_);
}

void StreamProcessor::Stop() {
    threadRun_.store(false);
    dataEvent_.Set();  // the thread may be in its long wait
    if (processThread_.joinable()) {
        processThread_.join();
    }
}

void StreamProcessor::Clear() {
    platform::MutexLock lock(decodersMutex_);
    decoders_.clear();
}

void StreamProcessor::DealReceivedData(const char* sender, const uint8_t* data, int32_t length) {
    Add(stats_.RxBytes, static_cast<uint64_t>(length));
    std::shared_ptr<CPacketDecoder> decoder = GetDecoder(sender);
    if (decoder == nullptr) {
        TL_LOG("%s [ERR] Device::DealReceivedData<%d> : No valid decoder for %s!\n", sender);
        return;
    }
    const auto count = static_cast<uint32_t>(length);
    uint32_t done = decoder->AppendSome(data, count);
    if (done < count) {
        // The peer sends faster than packets are decoded. Waiting here for the
        // processing thread to make room holds the sender back through the transport's
        // flow control instead of losing bytes; a decoder that stops draining for a
        // whole second gets the rest dropped (and logged) as before.
        dataEvent_.Set();
        const uint64_t deadline = platform::SteadyMs() + kRoomWaitMs;
        while (done < count && threadRun_.load() && platform::SteadyMs() < deadline) {
            roomEvent_.Wait(1);
            done += decoder->AppendSome(data + done, count - done);
        }
        if (done < count) {
            decoder->AppendData(data + done, count - done);
        }
    }
    dataEvent_.Set();
}

std::shared_ptr<CPacketDecoder> StreamProcessor::GetDecoder(const char* sender) {
    const uint64_t now = platform::SteadyMs();
    platform::MutexLock lock(decodersMutex_);
    for (DecoderSlot& slot : decoders_) {
        if (!slot.retired && slot.decoder->Peer() == sender) {
            slot.lastUseMs = now;
            return slot.decoder;
        }
    }
    try {
        decoders_.push_back({std::make_shared<CPacketDecoder>(sender), now, false});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return decoders_.back().decoder;
}

void StreamProcessor::DropDecoder(const char* sender) {
    platform::MutexLock lock(decodersMutex_);
    for (DecoderSlot& slot : decoders_) {
        if (!slot.retired && slot.decoder->Peer() == sender) {
            slot.retired = true;
        }
    }
    dataEvent_.Set();
}

void StreamProcessor::RemoveRetiredDecoder(const CPacketDecoder* decoder) {
    platform::MutexLock lock(decodersMutex_);
    std::erase_if(decoders_, [decoder](const DecoderSlot& slot) { return slot.decoder.get() == decoder; });
}

size_t StreamProcessor::DecoderCount() {
    platform::MutexLock lock(decodersMutex_);
    return static_cast<size_t>(
        std::count_if(decoders_.begin(), decoders_.end(), [](const DecoderSlot& slot) { return !slot.retired; }));
}

// One pass takes a batch of packets from every decoder; each batch is dispatched and
// its frames filed at once (the filing takes no lock a reader waits on), but the
// readers are woken only after the pass, and a reader whose queue fills slowly only
// once its batch is there or its first item waited about a millisecond
// (ReceiveQueues::WakePushedReaders). A backlog is thus handed over a slice at a time
// instead of one futex wake per reader and batch, and the wait below is cut short
// for a wake-up held back.
void StreamProcessor::DataProcessThdLoop() {
    if (settings_.server) {
        TL_LOG("%s Device::DataProcessThdLoop<%d> : Device TcpServer DataProcessThdLoop thread,tid = %u\n",
               platform::CurrentThreadId());
    } else {
        TL_LOG("%s Device::DataProcessThdLoop<%d> : Device TcpClient DataProcessThdLoop thread,tid = %u\n",
               platform::CurrentThreadId());
    }
    std::vector<std::pair<std::shared_ptr<CPacketDecoder>, bool>> snapshot;  // decoder, retired
    std::vector<PacketBytes> packets;
    uint64_t nextSweepMs = platform::SteadyMs() + kIdleSweepMs;
    while (threadRun_.load()) {
        if (platform::SteadyMs() >= nextSweepMs) {
            SweepDecoders();
            nextSweepMs = platform::SteadyMs() + kIdleSweepMs;
        }
        {
            platform::MutexLock lock(decodersMutex_);
            snapshot.clear();
            for (const DecoderSlot& slot : decoders_) {
                snapshot.emplace_back(slot.decoder, slot.retired);
            }
        }
        bool any = false;
        for (const auto& [decoder, retired] : snapshot) {
            StreamDamage damage;
            const int64_t n = decoder->GetPackets(packets, &damage);
            if (damage.skippedBytes != 0 || damage.badCheckPackets != 0) {
                Add(stats_.SkippedBytes, damage.skippedBytes);
                Add(stats_.BadCheckPackets, damage.badCheckPackets);
            }
            if (n != 0) {
                roomEvent_.Set();
                dispatcher_.Dispatch(packets);
                any = any || !packets.empty();
            } else if (retired) {
                // Drained of its whole packets; what is left is half a packet of a
                // stream that ended.
                RemoveRetiredDecoder(decoder.get());
            }
        }
        const uint64_t nowUs = SteadyUs();
        const uint64_t wakeDueUs = queues_.WakePushedReaders(nowUs);
        if (!any) {
            // Every received block, every decoder retired and the stop set the event, and
            // a signal given during the pass is kept for this wait: nothing that came waits
            // here. The time-out paces the sweep, so an idle device wakes once a second
            // instead of once a millisecond, or ends with the first wake-up held back.
            const uint64_t now = platform::SteadyMs();
            uint64_t waitMs = nextSweepMs > now ? nextSweepMs - now : 0;
            if (wakeDueUs != 0) {
                waitMs = std::min<uint64_t>(waitMs, wakeDueUs > nowUs ? (wakeDueUs - nowUs + 999) / 1000 : 0);
            }
            dataEvent_.Wait(static_cast<uint32_t>(waitMs));
        }
    }
}

void StreamProcessor::SweepDecoders() {
    const uint64_t now = platform::SteadyMs();
    const uint64_t idleMs = settings_.idleStreamMs;
    std::vector<std::shared_ptr<CPacketDecoder>> all;
    {
        platform::MutexLock lock(decodersMutex_);
        for (DecoderSlot& slot : decoders_) {
            // Datagram senders never say they are done; an idle one is taken for gone.
            if (settings_.datagrams && !slot.retired && now - slot.lastUseMs >= idleMs) {
                slot.retired = true;
            }
            all.push_back(slot.decoder);
        }
    }
    // Once a second at most, so a busy stream keeps its storage between bursts.
    for (const auto& decoder : all) {
        decoder->Trim();
    }
}

uint64_t StreamProcessor::DecoderStorageBytes() {
    std::vector<std::shared_ptr<CPacketDecoder>> all;
    {
        platform::MutexLock lock(decodersMutex_);
        for (const DecoderSlot& slot : decoders_) {
            all.push_back(slot.decoder);
        }
    }
    uint64_t bytes = 0;
    for (const auto& decoder : all) {
        bytes += decoder->StorageBytes();
    }
    return bytes;
}

}  // namespace ternlink
