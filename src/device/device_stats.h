// Transfer counters of one device. Updated from several threads with relaxed atomic
// adds; read for the statistics lines once the threads that write them have ended.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace ternlink {

using Counter = std::atomic<uint64_t>;

inline void Add(Counter& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
inline uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Each channel's counters, and the device totals, sit on cache lines of their own: the
// receive thread adds to RxBytes for every block while the processing thread adds to
// a channel's counters for every frame, and sharing a line would make them contend.
struct alignas(64) ChannelStats {
    Counter RxCAN{0}, RxCANDropped{0}, RxCANFD{0}, RxCANFDDropped{0};
    Counter TxCAN{0}, TxCANFD{0}, TxCANS{0}, TxCANFDS{0};
    Counter Err{0}, TxEcho{0};

    void Reset() {
        for (Counter* c :
             {&RxCAN, &RxCANDropped, &RxCANFD, &RxCANFDDropped, &TxCAN, &TxCANFD, &TxCANS, &TxCANFDS, &Err, &TxEcho}) {
            c->store(0, std::memory_order_relaxed);
        }
    }
};

struct DeviceStats {
    alignas(64) Counter TxBytes{0}, TxFailedBytes{0};
    alignas(64) Counter RxBytes{0};
    alignas(64) Counter RxMerge{0}, RxMergeDropped{0}, AppRxMerge{0};
    // What the stream decoding threw away (processing thread): bytes skipped while
    // resynchronising, packets with a bad check byte; and of frame packets: compressed
    // ones that did not inflate, those (inflated or plain) without a whole frame, and
    // those ending inside a frame.
    Counter SkippedBytes{0}, BadCheckPackets{0}, InflateFailures{0};
    Counter NoWholeFramePackets{0}, PartialFramePackets{0};
    std::array<ChannelStats, 32> channels;

    void Reset() {
        for (Counter* c : {&TxBytes, &TxFailedBytes, &RxBytes, &RxMerge, &RxMergeDropped, &AppRxMerge, &SkippedBytes,
                           &BadCheckPackets, &InflateFailures, &NoWholeFramePackets, &PartialFramePackets}) {
            c->store(0, std::memory_order_relaxed);
        }
        for (ChannelStats& ch : channels) {
            ch.Reset();
        }
    }
};

}  // namespace ternlink
