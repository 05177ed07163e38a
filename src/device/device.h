// One opened interface device: its model data and connection settings, its lifecycle
// (the started channels, the transport that carries its byte stream, the start and the
// stop) and its services: the stream processing that decodes what arrives
// (StreamProcessor), the receive queues, the statistics and the state the device
// services keep.
//
// Lifetime: created by the registry on open, destroyed by whichever thread drops the
// last shared reference. Every public operation may be called from any application
// thread, concurrently, also while another thread closes the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/config/dynamic_config.h"
#include "device/device_environment.h"
#include "device/device_link.h"
#include "device/device_stats.h"
#include "device/processing/stream_processor.h"
#include "device/receive_queues.h"
#include "device/requests/auth_exchange.h"
#include "device/requests/request_channel.h"
#include "device/services/auto_send.h"
#include "device/services/device_info.h"
#include "device/services/lin_channels.h"
#include "device/services/uds.h"
#include "platform/mutex.h"
#include "protocol/packet_items.h"
#include "protocol/packet_types.h"
#include "ternlink.h"
#include "transport/service.h"

namespace ternlink {

class Device final : public DeviceLink {
public:
    static constexpr uint32_t kMaxCanChannels = 32;
    static constexpr uint32_t kMaxLinChannels = 4;

    Device(uint32_t type, uint32_t index, uint16_t localPort, DeviceEnvironment environment = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Start and stop. The first started channel creates and starts the transport and
    // the processing thread; resetting the last started channel stops and clears all.
    bool StartCAN(uint32_t channel);
    bool ResetCAN(uint32_t channel);
    // The device is being closed (or the library unloaded): every reader waiting now or
    // later returns at once with what its queue holds, and the device stops. The
    // registry calls it before it drops its reference, so calls still in flight end
    // promptly and the last of them destroys the device.
    void Close();

    // Reference settings (the settings channel of YCAN_SetReference/GetReference).
    bool SetReference(uint32_t channel, uint32_t refCode, void* data);
    bool GetReference(uint32_t channel, uint32_t refCode, void* data);

    // Sends one finished packet; its length when the service took it whole, else 0.
    // Any thread, also the processing thread.
    uint32_t SendRaw(const uint8_t* buffer, uint32_t length);

    // What the services ask of the device.
    bool SendPacket(const PacketBytes& packet) override;
    uint32_t SendPackets(const std::vector<PacketBytes>& packets) override;
    RequestChannel& Requests() override { return requests_; }
    uint32_t CanChannelCount() const override { return canChannelCount_; }
    uint32_t LinChannelCount() const override { return linChannelCount_; }
    bool TxEchoAll() const override { return txEchoAll_.load(); }
    uint64_t StartedChannels() const override { return startedChannels_.load(); }
    uint64_t StartTicks() const override { return startTicks_.load(); }

    // Transmit paths: frames sent (counted in whole packets).
    uint32_t Transmit(uint32_t channel, const tagYCANTxFrame* frames, uint32_t count);
    uint32_t TransmitFD(uint32_t channel, const tagYCANTxFrameFD* frames, uint32_t count);
    uint32_t TransmitData(const tagYCANDataObj* objects, uint32_t count);

    // Receive paths: records written; waitTime in ms, 0xFFFFFFFF without limit.
    uint32_t Receive(uint32_t channel, tagYCANRxFrame* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveFD(uint32_t channel, tagYCANRxFrameFD* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveData(tagYCANDataObj* buffer, uint32_t count, uint32_t waitTime);
    uint32_t ReceiveLIN(uint32_t linChannel, tagYCANLinMsg* buffer, uint32_t count, uint32_t waitTime);
    uint32_t GetReceiveNum(uint32_t channel, uint8_t type);
    uint32_t GetLINReceiveNum(uint32_t linChannel);
    void ClearBuffer(uint32_t channel);
    bool ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info);
    bool ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status);

    // Device services.
    bool GetDeviceInf(tagYCAN_DEVICE_INF* info);
    bool InitLIN(uint32_t linChannel, const tagYCANLinInit* config);
    int32_t StartLIN(uint32_t linChannel);
    int32_t ResetLIN(uint32_t linChannel);
    uint32_t TransmitLIN(uint32_t linChannel, const tagYCANLinMsg* msgs, uint32_t count);
    uint32_t SetLINPublish(uint32_t linChannel, const tagYCANLinPublish* entries, uint32_t count);
    uint32_t SetLINSubscribe(uint32_t linChannel, const tagYCANLinSubscribe* entries, uint32_t count);
    uint32_t UDS_Request(const tagYCANUdsRequest* request, tagYCANUdsResponse* response, uint8_t* dataBuffer,
                         uint32_t dataBufferSize);
    uint32_t UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response);

    // The receive callback of the service (its receive thread).
    void DealReceivedData(const char* sender, const uint8_t* data, int32_t length) {
        stream_.DealReceivedData(sender, data, length);
    }

    // Decoders that still serve a stream.
    size_t DecoderCount() { return stream_.DecoderCount(); }
    // Ring storage of all decoders, retired ones included.
    uint64_t DecoderStorageBytes() { return stream_.DecoderStorageBytes(); }

    // Read-only views for tests and statistics.
    uint32_t DevType() const { return devType_; }
    uint32_t DevIndex() const { return devIndex_; }
    bool IsTcp() const { return isTcp_ != 0; }
    const std::string& DevTypeName() const { return devTypeName_; }
    const DeviceStats& Stats() const { return stats_; }
    bool IsRunning() const;

    // Test seam: shorter waits for the services that ask the device; only the four
    // request timings are taken. Before the device starts.
    using RequestTimings = DeviceTimings;
    void SetRequestTimingsForTesting(const RequestTimings& timings);

private:
    // The reference-code tables and their handlers (device_reference.cpp).
    struct References;

    bool SendBytes(const uint8_t* buffer, uint32_t length);

    // Lifecycle (device lock held).
    bool StartDevice() TL_REQUIRES(deviceMutex_);
    bool StopAndClear() TL_REQUIRES(deviceMutex_);
    // The service as the start and the stop use it: service_ changes only under
    // deviceMutex_, which they hold, so they need not take serviceMutex_ to read it.
    IService* OwnService() TL_REQUIRES(deviceMutex_) TL_NO_THREAD_SAFETY_ANALYSIS { return service_.get(); }
    void StartProcessThread() TL_REQUIRES(deviceMutex_);
    void LogStopStatistics();

    // Drops every pending request and authentication exchange (a stop); their callers
    // end by their deadline.
    void DropPendingExchanges();

    // Identity and model.
    const uint32_t devType_;
    const uint32_t devIndex_;
    uint32_t canChannelCount_ = 2;
    uint32_t linChannelCount_ = 4;
    uint32_t isTcp_ = 1;
    std::string devTypeName_ = "TERNLINK";

    // Start/stop lock: guards the connection settings, startedChannels_ and every
    // change of service_. Held while a start creates the service from the settings
    // and while a stop joins the processing thread, so the processing thread never
    // takes it. Not re-entrant: nothing that runs under it takes it again.
    mutable platform::Mutex deviceMutex_;
    std::atomic<uint32_t> workMode_{0};  // changed under deviceMutex_, also read by the processing thread
    std::string destIp_ TL_GUARDED_BY(deviceMutex_);
    uint16_t destPort_ TL_GUARDED_BY(deviceMutex_) = 0;
    uint16_t srcPort_ TL_GUARDED_BY(deviceMutex_);
    uint32_t multicastLoopback_ TL_GUARDED_BY(deviceMutex_) = 1;
    // Bit n: CAN channel n; bit 32 + n: LIN channel n. Changed under deviceMutex_;
    // the processing thread reads it without the lock.
    std::atomic<uint64_t> startedChannels_{0};

    // Guards the service_ pointer against a send that runs while a stop destroys the
    // service: senders hold it shared, the stop takes it exclusively only to destroy
    // the service, after the service is stopped and the processing thread joined.
    platform::SharedMutex serviceMutex_;
    std::unique_ptr<IService> service_ TL_GUARDED_BY(serviceMutex_);
    // The environment's system time when the transport had started; kStartUnderWay
    // from before the transport starts until then, so that a frame dispatched meanwhile
    // falls inside the start grace. Written under deviceMutex_, read by the processing
    // thread.
    static constexpr uint64_t kStartUnderWay = PacketDispatcher::kStartUnderWay;
    std::atomic<uint64_t> startTicks_{0};

    DeviceStats stats_;
    ReceiveQueues receive_{*this, stats_};
    std::atomic<bool> txEchoAll_{false};

    // Per-channel state that survives between packets.
    LinChannels linChannels_{*this};

    DynamicConfig dynamicConfig_{*this};

    DeviceInfo deviceInfo_;

    // ---- State of the services that ask the device ----
    // The service factory and clock; the timings are written only before the device
    // starts (the environment, or a test's timings).
    const DeviceEnvironment environment_;
    DeviceTimings timings_;
    RequestChannel requests_{*this, timings_.responseMs};
    AuthExchange auth_{*this, timings_};
    UdsService uds_{*this, timings_};

    AutoSendLists autoSend_{*this, timings_};

    // Stream decoding and the processing thread; started and stopped under deviceMutex_.
    StreamProcessor stream_{
        *this, receive_, stats_, environment_,
        [this](const std::vector<uint8_t>& block, uint8_t tag) { auth_.HandleAuthDataResponse(block, tag); }};
};

}  // namespace ternlink
