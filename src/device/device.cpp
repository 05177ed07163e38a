#include "device/device.h"

#include <algorithm>
#include <cstring>

#include "device/device_models.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace ternlink {

Device::Device(uint32_t type, uint32_t index, uint16_t localPort, DeviceEnvironment environment)
    : devType_(type),
      devIndex_(index),
      srcPort_(localPort),
      deviceInfo_(*this, FindDeviceModel(type), devTypeName_),
      environment_(std::move(environment)),
      timings_(environment_.timings) {
    if (const DeviceModel* model = FindDeviceModel(type)) {
        // Within the per-channel tables, so a channel the model has always has its slot.
        canChannelCount_ = std::min(model->canChannels, kMaxCanChannels);
        linChannelCount_ = std::min(model->linChannels, kMaxLinChannels);
        isTcp_ = model->isTcp;
        devTypeName_ = model->name;
        TL_LOG("%s Device::Device<%d> : tid = %u Device::Device() devtname:%s chnl:%d TCP:%d RecvMerge:%d\n",
               platform::CurrentThreadId(), devTypeName_.c_str(), static_cast<int>(canChannelCount_),
               static_cast<int>(isTcp_), receive_.Merged() ? 1 : 0);
    }
}

Device::~Device() {
    platform::MutexLock lock(deviceMutex_);
    startedChannels_ = 0;
    StopAndClear();
}

void Device::Close() {
    receive_.Close();
    platform::MutexLock lock(deviceMutex_);
    startedChannels_ = 0;
    StopAndClear();
}

bool Device::IsRunning() const {
    platform::MutexLock lock(deviceMutex_);
    return startedChannels_ != 0;
}

bool Device::StartCAN(uint32_t channel) {
    if (!IsCanChannel(channel)) {
        return false;
    }
    {
        platform::MutexLock lock(deviceMutex_);
        const uint64_t bit = 1ull << channel;
        if (startedChannels_ != 0) {
            startedChannels_ |= bit;
            return true;
        }
        // The channel is marked before the transport starts: a frame for it may arrive
        // and be filed before the start returns.
        startedChannels_ |= bit;
        if (!StartDevice()) {
            startedChannels_ &= ~bit;
            return false;
        }
    }
    // The identity request waits for the device's answer; it runs outside the device
    // lock so that other channels can start or reset meanwhile.
    if (!(isTcp_ == 1 && workMode_ == YCAN_WORK_MODE_SERVER)) {
        deviceInfo_.QueryDeviceInf();
    }
    TL_LOG("%s Device::StartCAN<%d> : Device start success!\n");
    return true;
}

bool Device::ResetCAN(uint32_t channel) {
    if (!IsCanChannel(channel)) {
        return false;
    }
    platform::MutexLock lock(deviceMutex_);
    startedChannels_ &= ~(1ull << channel);
    if (startedChannels_ != 0) {
        return true;
    }
    return StopAndClear();
}

namespace {
constexpr uint64_t kLinBit0 = 1ull << 32;  // bit of LIN channel 0 in startedChannels_
}  // namespace

// The configuration request runs under the device lock, so a concurrent reset of the
// last CAN channel cannot stop the device between its start and the channel's bit.
int32_t Device::StartLIN(uint32_t linChannel) {
    if (!IsLinChannel(linChannel)) {
        return 0;
    }
    const uint64_t bit = kLinBit0 << linChannel;
    platform::MutexLock lock(deviceMutex_);
    if (startedChannels_ & bit) {
        return 1;
    }
    if (!StartDevice()) {
        startedChannels_ &= ~bit;
        return 0;
    }
    if (!(isTcp_ == 1 && workMode_ == YCAN_WORK_MODE_SERVER)) {
        deviceInfo_.QueryDeviceInf();
    }
    const bool ok = linChannels_.SendLinConfig(linChannel, linChannels_.SetLinEnable(linChannel, 1));
    if (ok) {
        startedChannels_ |= bit;
        TL_LOG("%s Device::StartLIN<%d> : Device LIN :%d start success!\n", static_cast<int>(linChannel));
    } else {
        TL_LOG("%s Device::StartLIN<%d> : Device LIN :%d start failed!\n", static_cast<int>(linChannel));
    }
    return ok ? 1 : 0;
}

int32_t Device::ResetLIN(uint32_t linChannel) {
    if (!IsLinChannel(linChannel)) {
        return 0;
    }
    platform::MutexLock lock(deviceMutex_);
    const bool ok = linChannels_.SendLinConfig(linChannel, linChannels_.SetLinEnable(linChannel, 0));
    TL_LOG("%s Device::ResetLIN<%d> : Device LIN :%d Reset result:%d!\n", static_cast<int>(linChannel), ok ? 1 : 0);
    startedChannels_ &= ~(kLinBit0 << linChannel);
    if (startedChannels_ != 0) {
        return 1;
    }
    return StopAndClear() ? 1 : 0;
}

bool Device::StartDevice() {
    if (receive_.Closing()) {
        return false;  // a start in flight while the device closes does not reconnect it
    }
    if (OwnService() == nullptr) {
        ServiceSettings settings;
        settings.isTcp = isTcp_ != 0;
        settings.workMode = workMode_.load();
        settings.destIp = destIp_;
        settings.destPort = destPort_;
        settings.srcPort = srcPort_;
        settings.multicastLoopback = multicastLoopback_;
        settings.reconnectPauseMs = timings_.reconnectPauseMs;
        std::unique_ptr<IService> created = environment_.MakeService(settings);
        if (!created) {
            return false;
        }
        created->SetRecvCallback([this](const char* sender, const uint8_t* data, int32_t length) {
            DealReceivedData(sender, data, length);
        });
        created->SetPeerClosedCallback([this](const char* sender) { stream_.DropDecoder(sender); });
        platform::WriterLock write(serviceMutex_);
        service_ = std::move(created);
    }
    IService* service = OwnService();
    if (service->IsStarted()) {
        return true;
    }
    // The transport may deliver a block, and the processing thread dispatch it, before
    // the start time below is taken; until then the start counts as under way, inside
    // the start grace.
    startTicks_.store(kStartUnderWay);
    if (!service->Start()) {
        return false;
    }
    StartProcessThread();
    startTicks_.store(environment_.SystemTicks());
    return true;
}

void Device::StartProcessThread() {
    stream_.Start({workMode_.load() == YCAN_WORK_MODE_SERVER, isTcp_ == 0, timings_.idleStreamMs});
}

bool Device::StopAndClear() {
    if (OwnService() == nullptr) {
        return false;
    }
    // Readers waiting for data that will no longer come return what they have.
    receive_.WakeReaders();
    OwnService()->Stop();
    stream_.Stop();
    stream_.Clear();
    LogStopStatistics();

    for (uint32_t ch = 0; ch < canChannelCount_; ++ch) {
        ClearBuffer(ch);
    }
    receive_.Clear();
    autoSend_.Clear();
    // Callers still waiting for the device end by their deadline; late answers are
    // dropped as unknown.
    DropPendingExchanges();
    {
        // Sends in flight finish before the service goes.
        platform::WriterLock write(serviceMutex_);
        service_.reset();
    }
    stats_.Reset();
    txEchoAll_.store(false);
    receive_.SetMerged(false);
    deviceInfo_.Reset();
    return true;
}

// The statistics lines keep the stop's former name, "Device::_StopAndClear": they are
// part of the log format, which readers of the log file match, and stay as they are.
void Device::LogStopStatistics() {
    TL_LOG("%s Device::_StopAndClear<%d> : Device TxBytes:%llu TxFailedBytes:%llu RxBytes:%llu\n",
           static_cast<unsigned long long>(Read(stats_.TxBytes)),
           static_cast<unsigned long long>(Read(stats_.TxFailedBytes)),
           static_cast<unsigned long long>(Read(stats_.RxBytes)));
    // Merged receive is counted per device; every channel line shows the device's totals.
    const auto merge = static_cast<unsigned long long>(Read(stats_.RxMerge));
    const auto mergeDropped = static_cast<unsigned long long>(Read(stats_.RxMergeDropped));
    const auto appMerge = static_cast<unsigned long long>(Read(stats_.AppRxMerge));
    for (uint32_t ch = 0; ch < canChannelCount_; ++ch) {
        const ChannelStats& c = stats_.channels[ch];
        TL_LOG(
            "%s Device::_StopAndClear<%d> : Chnl %d: TxCAN:%llu(S:%llu) TxCANFD:%llu(S:%llu) RxCAN:%llu(D:%llu) "
            "RxCANFD:%llu(D:%llu) Err:%llu TxEcho:%llu RxMerge:%llu(D:%llu) AppRxMerge:%llu\n",
            static_cast<int>(ch), static_cast<unsigned long long>(Read(c.TxCAN)),
            static_cast<unsigned long long>(Read(c.TxCANS)), static_cast<unsigned long long>(Read(c.TxCANFD)),
            static_cast<unsigned long long>(Read(c.TxCANFDS)), static_cast<unsigned long long>(Read(c.RxCAN)),
            static_cast<unsigned long long>(Read(c.RxCANDropped)), static_cast<unsigned long long>(Read(c.RxCANFD)),
            static_cast<unsigned long long>(Read(c.RxCANFDDropped)), static_cast<unsigned long long>(Read(c.Err)),
            static_cast<unsigned long long>(Read(c.TxEcho)), merge, mergeDropped, appMerge);
    }
    TL_LOG("%s Device::_StopAndClear<%d> : Stream SkippedBytes:%llu BadCheck:%llu InflateFailed:%llu\n",
           static_cast<unsigned long long>(Read(stats_.SkippedBytes)),
           static_cast<unsigned long long>(Read(stats_.BadCheckPackets)),
           static_cast<unsigned long long>(Read(stats_.InflateFailures)));
    TL_LOG("%s Device::_StopAndClear<%d> : Frame packets NoWholeFrame:%llu PartialFrame:%llu\n",
           static_cast<unsigned long long>(Read(stats_.NoWholeFramePackets)),
           static_cast<unsigned long long>(Read(stats_.PartialFramePackets)));
}

}  // namespace ternlink
