// Stream decoding and the processing thread of one device: the stream decoders (one
// per sender), the thread that takes whole packets out of them and hands them to the
// dispatcher, the receive threads' back-pressure, and the pacing of the readers'
// wake-ups. The device starts and stops it with its transport and gives it, through
// DeviceLink, what the dispatcher needs of the device.
//
// Threads:
// - the transport's receive thread calls DealReceivedData and DropDecoder (a TCP
//   server's receive thread also from inside its delivery lock);
// - the processing thread, started by Start and joined by Stop, runs everything
//   else here: the decoders' packets, the dispatcher, the filing and the wake-ups;
// - the device's start and stop (under its device lock) call Start, Stop and Clear;
//   Stop runs after the transport stopped, so no block arrives after the join, and
//   never on the processing thread;
// - any thread may ask DecoderCount and DecoderStorageBytes.
// Locks: decodersMutex_ guards the list of decoders (not the decoders, which lock
// themselves); it is never held while a decoder's lock is taken. The events have
// their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "device/device_environment.h"
#include "device/device_link.h"
#include "device/device_stats.h"
#include "device/processing/packet_dispatcher.h"
#include "device/receive_queues.h"
#include "platform/event.h"
#include "platform/mutex.h"

namespace ternlink {

class CPacketDecoder;

class StreamProcessor {
public:
    // What the thread is started with: how the loop's first line names it (a TCP
    // server's, or a client's), whether senders are datagram peers whose decoders
    // retire when idle, and how long idle is.
    struct StartSettings {
        bool server = false;
        bool datagrams = false;
        uint64_t idleStreamMs = 0;
    };

    StreamProcessor(DeviceLink& link, ReceiveQueues& queues, DeviceStats& stats, const DeviceEnvironment& environment,
                    PacketDispatcher::AuthResponseHandler onAuthResponse);
    ~StreamProcessor();
    StreamProcessor(const StreamProcessor&) = delete;
    StreamProcessor& operator=(const StreamProcessor&) = delete;

    // The device's start, once its transport started: launches the processing thread.
    void Start(const StartSettings& settings);
    // The device's stop, after its transport stopped: ends and joins the thread.
    void Stop();
    // After Stop: destroys every decoder with what it still held.
    void Clear();

    // The receive callback (the transport's receive thread): the block goes to its
    // sender's decoder and the processing thread is woken.
    void DealReceivedData(const char* sender, const uint8_t* data, int32_t length);
    // The transport's word that a sender is gone for good.
    void DropDecoder(const char* sender);

    // Decoders that still serve a stream.
    size_t DecoderCount();
    // Ring storage of all decoders, retired ones included.
    uint64_t DecoderStorageBytes();

private:
    void DataProcessThdLoop();
    std::shared_ptr<CPacketDecoder> GetDecoder(const char* sender);
    void RemoveRetiredDecoder(const CPacketDecoder* decoder);
    // Once a second: retires the decoders of datagram senders idle for idleStreamMs and
    // gives the storage of drained rings back.
    void SweepDecoders();

    ReceiveQueues& queues_;
    DeviceStats& stats_;
    StartSettings settings_;  // written by Start before the thread runs

    // Stream decoders, one per stream: a TCP connection, or a UDP sender. A stream
    // that ended (the service reports it, for a TCP client after its last block)
    // retires its decoder, so a new connection under the same sender text starts
    // with an empty one; a UDP sender's decoder is retired once it has been idle for
    // idleStreamMs. A retired decoder is no longer found by its sender; the
    // processing thread drains its whole packets and then removes it. There is no
    // count cap: a decoder's ring storage grows only with what it holds.
    static constexpr uint64_t kIdleSweepMs = 1000;
    struct DecoderSlot {
        std::shared_ptr<CPacketDecoder> decoder;
        uint64_t lastUseMs;
        bool retired;
    };
    platform::Mutex decodersMutex_;  // the list, not the decoders
    std::vector<DecoderSlot> decoders_ TL_GUARDED_BY(decodersMutex_);
    platform::Event dataEvent_{false, false};
    // Set by the processing thread whenever it took packets out of a decoder; a
    // receive thread whose block did not fit waits on it.
    platform::Event roomEvent_{false, false};
    static constexpr uint64_t kRoomWaitMs = 1000;

    std::atomic<bool> threadRun_{false};
    std::thread processThread_;

    // Received packets to their handlers (processing thread).
    PacketDispatcher dispatcher_;
};

}  // namespace ternlink
