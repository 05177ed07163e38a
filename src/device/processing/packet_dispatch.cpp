// Dispatch of decoded packets on the processing thread: frames into their queues (or
// the merged queue), errors, bus usage, GPS and LIN items, answers to the peer's
// keep-alives and requests, and echo replies.
#include <bit>

#include "device/device.h"
#include "log/log.h"
#include "platform/clock.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"

namespace ternlink {

namespace {
// Decodes each packet by type into scratch_ and hands the result to its handler. Ordinary CAN and
// CAN FD frames are staged per channel and filed when the stage is full or the batch ends, while
// other queued items are pushed at once. Pushing only marks pendingWakes_, so filing must come
// before waking: it sets the marks that WakePushedReaders consumes. scratch_, staged_ and
// pendingWakes_ are used without a lock, so a single thread must run the dispatch.
constexpr uint64_t kStartGraceMs = 1000;
// One tick is 100 ns; 20,000,000 ticks therefore divide to 2000 ms.
constexpr uint64_t kTicksPerMs = 10000;
}  // namespace

void Device::CountUndecodedFrames(const PacketBytes& packet) {
    // Reached when a frame packet yielded no item. Only a compressed packet counts as an inflate
    // failure; a plain one that held nothing does not.
    if (CPacketUtil::IsPacketCompressed(packet)) {
        Add(stats_.InflateFailures, 1);
    }
}

void Device::ProcessPackets(const std::vector<PacketBytes>& packets) {
    for (const PacketBytes& packet : packets) {
        switch (CPacketUtil::GetPacketFrameType(packet)) {
            case PACKET_TYPE_CAN:
                // The scratch buffers are used again by later packets, so a handler must copy
                // whatever it keeps before it returns.
                if (CPacketUtil::GetPacketDataCAN(packet, scratch_.can) > 0) {
                    HandleCanFrames(scratch_.can);
                } else {
                    CountUndecodedFrames(packet);
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_CAN No Valid Data!\n");
                }
                break;
            case PACKET_TYPE_CANFD:
                if (CPacketUtil::GetPacketDataCANFD(packet, scratch_.canfd) > 0) {
                    HandleCanFdFrames(scratch_.canfd);
                } else {
                    CountUndecodedFrames(packet);
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_CANFD No Valid Data!");
                }
                break;
            // Has its own case so that it is dropped quietly and not logged as an unknown type.
            case PACKET_TYPE_AUTO_SEND:
                break;
            case PACKET_TYPE_BUS_USAGE: {
                BusUsageItem report{};
                if (CPacketUtil::GetPacketDataBusUsage(packet, report) > 0) {
                    HandleBusUsage(report);
                } else {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_BUS_USAGE No Valid Data!\n");
                }
                break;
            }
            case PACKET_TYPE_DEV_STATE: {
                // State texts are asked of the device afresh; an unasked report is dropped.
                uint8_t kind = 0;
                CPacketUtil::GetPacketDataDevState(packet, scratch_.bytes, kind);
                break;
            }
            case PACKET_TYPE_GPS:
                if (CPacketUtil::GetPacketDataGPS(packet, scratch_.gps) > 0) {
                    HandleGpsData(scratch_.gps);
                } else {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_GPS No Valid Data!\n");
                }
                break;
            case PACKET_TYPE_LIN:
                if (CPacketUtil::GetPacketDataLIN(packet, scratch_.lin) > 0) {
                    HandleLinFrames(scratch_.lin);
                } else {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_LIN No Valid Data!\n");
                }
                break;
            case PACKET_TYPE_AUTH_REQ: {
                uint8_t tag = 0;
                // Decoded just to log a packet without valid data; the content is not used and no
                // answer is sent.
                if (CPacketUtil::GetPacketDataAUTH(packet, scratch_.bytes, tag) <= 0) {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_AUTH_REQ No Valid Data!\n");
                }
                break;
            }
            case PACKET_TYPE_AUTH_RES: {
                uint8_t tag = 0;
                if (CPacketUtil::GetPacketDataAUTH(packet, scratch_.bytes, tag) > 0) {
                    HandleAuthDataResponse(scratch_.bytes, tag);
                } else {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_AUTH_RES No Valid Data!\n");
                }
                break;
            }
            case PACKET_TYPE_REQUEST: {
                const uint8_t param = CPacketUtil::GetPacketParam(packet);
                // Bits 1 to 3 carry the sequence number, 0 to 7. For param 0x0B, the shift gives 5
                // and the mask leaves 5.
                const uint8_t seq = (param >> 1) & 7;
                // The flag separates the two directions: a response completes our request of that
                // sequence number, a request is answered under the peer's number. If either fails
                // to decode, it is dropped without a log line.
                if (param & PACKET_PARAM_RESPONSE) {
                    DevResponse response;
                    if (CPacketUtil::GetPacketDataResponse(packet, response) > 0) {
                        requests_.Complete(seq, response);
                    }
                } else {
                    DevRequest request;
                    if (CPacketUtil::GetPacketDataRequest(packet, request) > 0) {
                        HandleRequestData(seq, request);
                    }
                }
                break;
            }
            case PACKET_TYPE_DEV_REQ: {
                uint8_t code = 0;
                if (CPacketUtil::GetPacketDataDevReq(packet, scratch_.bytes, code) > 0) {
                    HandleDevReq(code);
                } else {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_DEV_REQ No Valid Data!\n");
                }
                break;
            }
            case PACKET_TYPE_DEV_RES: {
                uint8_t code = 0;
                // The code is not used further; decoding serves only to log a packet without valid
                // data.
                if (CPacketUtil::GetPacketDataDevRes(packet, code) <= 0) {
                    TL_LOG("%s [ERR] Device::ProcessPackets<%d> : PACKET_TYPE_DEV_RES No Valid Data!\n");
                }
                break;
            }
            default:
                TL_LOG("%s [ERR] Device::ProcessPackets<%d> : Unkown Packet Type, drop packet!\n");
                break;
        }
    }
    // Frames go into their queues a channel at a time, one lock each for the whole
    // batch; then, with no queue lock held, each reader waiting for one of the queues
    // filled is woken once, for all its items.
    FileStagedFrames();
    WakePushedReaders();
}

void Device::WakePushedReaders() {
    // A reference, not a copy, so the reset at the end clears the member itself.
    PendingWakes& w = pendingWakes_;
    // Each step clears the lowest set bit, so every marked channel is visited once: 0b1010 gives
    // channel 1, then 3, then the loop ends.
    for (uint32_t bits = w.can; bits != 0; bits &= bits - 1) {
        canQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    for (uint32_t bits = w.canfd; bits != 0; bits &= bits - 1) {
        canfdQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    for (uint32_t bits = w.err; bits != 0; bits &= bits - 1) {
        errQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    for (uint32_t bits = w.lin; bits != 0; bits &= bits - 1) {
        linQueues_[std::countr_zero(bits)]->WakeAfterPushes();
    }
    if (w.gps) {
        gpsQueue_.WakeAfterPushes();
    }
    if (w.merged) {
        dataObjQueue_.WakeAfterPushes();
    }
    // Without this reset, the next batch would wake readers of queues it had not filled.
    w = {};
}

bool Device::InsideStartGrace() const {
    const uint64_t now = platform::SystemTimeTicks();
    const uint64_t start = startTicks_.load();
    // The first test covers a start time later than now, where the unsigned subtraction would wrap
    // to a huge value. The division truncates, so 10,009,999 ticks give 1000 and still pass, while
    // 10,010,000 give 1001 and do not.
    return now < start || (now - start) / kTicksPerMs <= kStartGraceMs;
}

// Whether an item of channel ch is filed: the channel exists, and it is started or
// the service started less than a second ago.
bool Device::AdmitsChannel(uint32_t ch, bool grace) const {
    // The second limit keeps ch inside the per-channel tables that callers index with it, whatever
    // count the device has. It also comes before the shift below.
    if (ch >= canChannelCount_ || ch >= kMaxCanChannels) {
        return false;
    }
    return grace || (startedChannels_.load() & (1ull << ch)) != 0;
}

// Lock held or not: the queue's lock is recursive.
void Device::PushMerged(const tagYCANDataObj& object) {
    std::scoped_lock lock(dataObjQueue_.Mutex());
    // A true result counts as one drop. RxMerge rises either way, so it counts pushes, not objects
    // still queued. Both counters change under the lock, so a reader that got the object also sees
    // it counted.
    if (dataObjQueue_.Push(object)) {
        Add(stats_.RxMergeDropped, 1);
    }
    Add(stats_.RxMerge, 1);
    pendingWakes_.merged = true;
}

// An error frame or, in merged mode, any frame.
template <typename Item>
void Device::FileErrorOrMerged(uint32_t ch, const Item& item) {
    // Merged mode wins over error handling: an error frame then goes to the merged queue alone,
    // and neither the channel's error counters nor its error queue changes.
    if (recvMerge_.load()) {
        tagYCANDataObj object;
        if (CPacketUtil::ToDataObj(item, object)) {
            PushMerged(object);
        }
        return;
    }
    tagYCAN_CHANNEL_ERR_INFO info;
    // A frame that cannot be turned into error information is dropped before any status is
    // touched.
    if (!CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info)) {
        return;
    }
    {
        // The inner block releases the status lock before the queue lock is taken, so the two are
        // never nested here.
        std::scoped_lock lock(channelStatusMutex_);
        channelStatus_[ch].rxErrorCounter = info.rxErrorCount;
        channelStatus_[ch].txErrorCounter = info.txErrorCount;
    }
    std::scoped_lock lock(errQueues_[ch]->Mutex());
    errQueues_[ch]->Push(info);
    Add(stats_.channels[ch].Err, 1);
    pendingWakes_.err |= 1u << ch;
}

namespace {

// Pushes the staged items into their queue under one lock and counts them there: a
// reader that got an item also sees it counted.
template <typename T>
void PushStaged(std::vector<T>& staged, CanDataQueue<T>& queue, Counter& received, Counter& dropped) {
    {
        std::scoped_lock lock(queue.Mutex());
        const uint64_t drops = queue.PushMany(staged.data(), staged.size());
        // Counts the whole batch, dropped items included: 10 staged items with 3 drops add 10 to
        // received and 3 to dropped.
        Add(received, staged.size());
        if (drops != 0) {
            Add(dropped, drops);
        }
    }
    // Must happen before more frames are staged, or the same items would be pushed again at the
    // next filing.
    staged.clear();
}

}  // namespace

void Device::FileStagedFrames() {
    // Walks only the channels marked since the last filing, using the same bit loop as
    // WakePushedReaders.
    for (uint32_t bits = staged_.canMask; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        PushStaged(staged_.can[ch], *canQueues_[ch], stats_.channels[ch].RxCAN, stats_.channels[ch].RxCANDropped);
    }
    for (uint32_t bits = staged_.canfdMask; bits != 0; bits &= bits - 1) {
        const auto ch = static_cast<uint32_t>(std::countr_zero(bits));
        PushStaged(staged_.canfd[ch], *canfdQueues_[ch], stats_.channels[ch].RxCANFD,
                   stats_.channels[ch].RxCANFDDropped);
    }
    // Merged into the marks with OR, because StageFrame may file several times within one batch
    // and the earlier channels still have to be woken at its end.
    pendingWakes_.can |= staged_.canMask;
    pendingWakes_.canfd |= staged_.canfdMask;
    staged_.canMask = 0;
    staged_.canfdMask = 0;
    staged_.count = 0;
}

void Device::StageFrame(uint32_t ch, const _tagPacketDataCAN& item) {
    staged_.can[ch].push_back(item);
    staged_.canMask |= 1u << ch;
    // The count spans all channels and both frame kinds, so 5 CAN and 3 CAN FD frames make 8.
    // Reaching the limit files everything staged, not just this channel, but the wake still waits
    // for the end of the batch.
    if (++staged_.count >= kMaxStagedFrames) {
        FileStagedFrames();
    }
}

void Device::StageFrame(uint32_t ch, const _tagPacketDataCANFD& item) {
    staged_.canfd[ch].push_back(item);
    staged_.canfdMask |= 1u << ch;
    if (++staged_.count >= kMaxStagedFrames) {
        FileStagedFrames();
    }
}

void Device::HandleCanFrames(const std::vector<_tagPacketDataCAN>& items) {
    // Taken once, so that all frames of the packet are judged by the same grace decision.
    const bool grace = InsideStartGrace();
    for (const _tagPacketDataCAN& item : items) {
        const uint32_t ch = item.channel;
        if (!AdmitsChannel(ch, grace)) {
            continue;
        }
        ChannelStats& counters = stats_.channels[ch];
        if (item.flags & CAN_FLAG_ECHO_REQUEST) {
            SendCanEcho(item);  // before the item is filed; no queue lock is held
        }
        // Counting does not consume the frame; an echo goes on to be filed like any other.
        if (item.flags & CAN_FLAG_ECHO) {
            Add(counters.TxEcho, 1);
        }
        // These frames bypass the stage and are queued now, not at the end of the batch.
        if (recvMerge_.load() || (item.flags & CAN_FLAG_ERROR)) {
            FileErrorOrMerged(ch, item);
            continue;
        }
        StageFrame(ch, item);
    }
}

void Device::HandleCanFdFrames(const std::vector<_tagPacketDataCANFD>& items) {
    const bool grace = InsideStartGrace();
    for (const _tagPacketDataCANFD& item : items) {
        const uint32_t ch = item.channel;
        if (!AdmitsChannel(ch, grace)) {
            continue;
        }
        ChannelStats& counters = stats_.channels[ch];
        if (item.flags & CAN_FLAG_ECHO_REQUEST) {
            SendCanFdEcho(item);  // before the item is filed; no queue lock is held
        }
        if (item.flags & CAN_FLAG_ECHO) {
            Add(counters.TxEcho, 1);
        }
        if (recvMerge_.load() || (item.flags & CAN_FLAG_ERROR)) {
            FileErrorOrMerged(ch, item);
        } else if (item.flags & CAN_FLAG_FD) {
            StageFrame(ch, item);
        } else {
            _tagPacketDataCAN classic;
            CPacketUtil::CanFdToCan(item, classic);
            StageFrame(ch, classic);
        }
    }
}

void Device::SendCanEcho(const _tagPacketDataCAN& item) {
    if (!(item.flags & CAN_FLAG_ECHO_REQUEST)) {
        return;
    }
    const PacketBytes packet = CPacketEncoder::BuildPacketEchoCAN(item);
    // Only an echo that SendPacket reports as sent is counted. The channel indexes the counters
    // unchecked, so callers must have admitted it first, as HandleCanFrames does.
    if (SendPacket(packet)) {
        Add(stats_.channels[item.channel].TxCANS, 1);
    }
}

void Device::SendCanFdEcho(const _tagPacketDataCANFD& item) {
    if (!(item.flags & CAN_FLAG_ECHO_REQUEST)) {
        return;
    }
    const PacketBytes packet = CPacketEncoder::BuildPacketEchoCANFD(item);
    if (SendPacket(packet)) {
        ChannelStats& c = stats_.channels[item.channel];
        // The counter follows the frame's own kind, so a classic frame that came in a CAN FD
        // packet counts as TxCANS.
        Add((item.flags & CAN_FLAG_FD) ? c.TxCANFDS : c.TxCANS, 1);
    }
}

void Device::HandleBusUsage(const BusUsageItem& report) {
    const uint32_t ch = report.channel;
    // Unlike frames, a report is kept even if the channel is not started. It replaces the previous
    // one, and fresh marks it as new.
    if (ch < canChannelCount_ && ch < kMaxCanChannels) {
        std::scoped_lock lock(busUsageMutex_);
        busUsage_[ch].report = report;
        busUsage_[ch].fresh = true;
    }
    // Merged mode adds to the store above and does not replace it: the report then goes both ways.
    if (recvMerge_.load()) {
        tagYCANDataObj object;
        if (CPacketUtil::ToDataObj(report, object)) {
            PushMerged(object);
        }
    }
}

void Device::HandleGpsData(const std::vector<_tagPacketDataGPS>& items) {
    if (recvMerge_.load()) {
        // Held over the whole loop so that the items stay together in the queue. PushMerged locks
        // again for each item, which works because the lock is recursive.
        std::scoped_lock lock(dataObjQueue_.Mutex());
        tagYCANDataObj object;
        for (const _tagPacketDataGPS& item : items) {
            if (CPacketUtil::ToDataObj(item, object)) {
                PushMerged(object);
            }
        }
        return;
    }
    std::scoped_lock lock(gpsQueue_.Mutex());
    for (const _tagPacketDataGPS& item : items) {
        gpsQueue_.Push(item);
    }
    pendingWakes_.gps = true;
}

void Device::HandleLinFrames(const std::vector<_tagPacketDataLIN>& items) {
    if (recvMerge_.load()) {
        std::scoped_lock lock(dataObjQueue_.Mutex());
        tagYCANDataObj object;
        for (const _tagPacketDataLIN& item : items) {
            if (CPacketUtil::ToDataObj(item, object)) {
                PushMerged(object);
            }
        }
        return;
    }
    for (const _tagPacketDataLIN& item : items) {
        // The bound protects linQueues_, so a frame of a higher channel is skipped without a log
        // line. Whether a channel is started is not asked for LIN.
        if (item.channel < kMaxLinChannels) {
            std::scoped_lock lock(linQueues_[item.channel]->Mutex());
            linQueues_[item.channel]->Push(item);
            pendingWakes_.lin |= static_cast<uint8_t>(1u << item.channel);
        }
    }
}

void Device::HandleDevReq(uint8_t code) {
    // The low seven bits must be 0, so just 0x00 and 0x80 are answered, each with its own value;
    // 0x01 and 0x81 are ignored.
    if ((code & 0x7F) != 0) {
        return;
    }
    const PacketBytes packet = CPacketEncoder::BuildPacketDev(false, nullptr, 0, code);
    SendPacket(packet);
}

void Device::HandleRequestData(uint8_t seq, const DevRequest& request) {
    // The peer's sequence number goes back unchanged, so that it can match the answer to its
    // request.
    const PacketBytes packet = CPacketEncoder::BuildPacketResponse(seq, request);
    SendPacket(packet);
}

}  // namespace ternlink
