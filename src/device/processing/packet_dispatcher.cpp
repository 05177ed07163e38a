#include "device/processing/packet_dispatcher.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "device/requests/request_channel.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"

namespace ternlink {

// The log texts of this file name the method of Device that once did this work
// ("Device::ProcessPackets"): they are part of the log format, which readers of the
// log file match, and stay as they are.

namespace {
constexpr uint64_t kTicksPerMs = 10000;

// The part of a packet a decoder fills: the second parameter of the decoder.
template <typename Decoder>
struct DecodedOf;
template <typename Out>
struct DecodedOf<int32_t (*)(const PacketBytes&, Out&)> {
    using type = Out;
};
template <typename Out>
struct DecodedOf<int32_t (*)(const PacketBytes&, Out&, FrameDamage*)> {
    using type = Out;
};

using TaggedBytes = PacketDispatcher::TaggedBytes;
using RequestPacket = PacketDispatcher::RequestPacket;

// Decoders of the types whose protocol decoder takes more than one output, or none
// that can be reused between packets.
int32_t DecodeBusUsage(const PacketBytes& packet, BusUsageItem& report) {
    report = BusUsageItem{};
    return CPacketUtil::GetPacketDataBusUsage(packet, report);
}

int32_t DecodeAuth(const PacketBytes& packet, TaggedBytes& out) {
    out.tag = 0;
    return CPacketUtil::GetPacketDataAUTH(packet, out.bytes, out.tag);
}

// State texts are asked of the device afresh; an unasked report is decoded and dropped.
int32_t DecodeDevState(const PacketBytes& packet, TaggedBytes& out) {
    out.tag = 0;
    return CPacketUtil::GetPacketDataDevState(packet, out.bytes, out.tag);
}

int32_t DecodeDevReq(const PacketBytes& packet, TaggedBytes& out) {
    out.tag = 0;
    return CPacketUtil::GetPacketDataDevReq(packet, out.bytes, out.tag);
}

int32_t DecodeDevRes(const PacketBytes& packet, uint8_t& code) {
    code = 0;
    return CPacketUtil::GetPacketDataDevRes(packet, code);
}

int32_t DecodeRequest(const PacketBytes& packet, RequestPacket& out) {
    const uint8_t param = CPacketUtil::GetPacketParam(packet);
    out.seq = (param >> 1) & 7;
    out.isResponse = (param & PACKET_PARAM_RESPONSE) != 0;
    if (out.isResponse) {
        out.response = DevResponse{};
        return CPacketUtil::GetPacketDataResponse(packet, out.response);
    }
    out.request = DevRequest{};
    return CPacketUtil::GetPacketDataRequest(packet, out.request);
}
}  // namespace

// The frame decoders also report what was wrong with the payload, which is counted.
template <auto Decode, auto Handle>
bool PacketDispatcher::Run(PacketDispatcher& self, const PacketBytes& packet) {
    using Out = typename DecodedOf<decltype(Decode)>::type;
    Out& out = std::get<Out>(self.scratch_);
    int32_t count = 0;
    if constexpr (std::is_invocable_v<decltype(Decode), const PacketBytes&, Out&, FrameDamage*>) {
        FrameDamage damage;
        count = Decode(packet, out, &damage);
        Add(self.stats_.InflateFailures, damage.inflateFailures);
        Add(self.stats_.NoWholeFramePackets, damage.noWholeFramePackets);
        Add(self.stats_.PartialFramePackets, damage.partialFramePackets);
    } else {
        count = Decode(packet, out);
    }
    if (count <= 0) {
        return false;
    }
    if constexpr (!std::is_null_pointer_v<decltype(Handle)>) {
        (self.*Handle)(out);
    }
    return true;
}

// clang-format off
const PacketDispatcher::Row PacketDispatcher::kRows[] = {
    // type                 decoder and its handler                                                       logged as                line end
    {PACKET_TYPE_CAN,       &Run<&CPacketUtil::GetPacketDataCAN, &PacketDispatcher::HandleCanFrames>,     "PACKET_TYPE_CAN",       "\n"},
    {PACKET_TYPE_CANFD,     &Run<&CPacketUtil::GetPacketDataCANFD, &PacketDispatcher::HandleCanFdFrames>, "PACKET_TYPE_CANFD",     ""},
    {PACKET_TYPE_AUTO_SEND, nullptr,                                                                      nullptr,                 nullptr},
    {PACKET_TYPE_BUS_USAGE, &Run<&DecodeBusUsage, &PacketDispatcher::HandleBusUsage>,                     "PACKET_TYPE_BUS_USAGE", "\n"},
    {PACKET_TYPE_DEV_STATE, &Run<&DecodeDevState, nullptr>,                                               nullptr,                 nullptr},
    {PACKET_TYPE_GPS,       &Run<&CPacketUtil::GetPacketDataGPS, &PacketDispatcher::HandleGps>,           "PACKET_TYPE_GPS",       "\n"},
    {PACKET_TYPE_LIN,       &Run<&CPacketUtil::GetPacketDataLIN, &PacketDispatcher::HandleLin>,           "PACKET_TYPE_LIN",       "\n"},
    {PACKET_TYPE_AUTH_REQ,  &Run<&DecodeAuth, nullptr>,                                                   "PACKET_TYPE_AUTH_REQ",  "\n"},
    {PACKET_TYPE_AUTH_RES,  &Run<&DecodeAuth, &PacketDispatcher::HandleAuthResponse>,                     "PACKET_TYPE_AUTH_RES",  "\n"},
    {PACKET_TYPE_REQUEST,   &Run<&DecodeRequest, &PacketDispatcher::HandleRequest>,                       nullptr,                 nullptr},
    {PACKET_TYPE_DEV_REQ,   &Run<&DecodeDevReq, &PacketDispatcher::HandleDevReq>,                         "PACKET_TYPE_DEV_REQ",   "\n"},
    {PACKET_TYPE_DEV_RES,   &Run<&DecodeDevRes, nullptr>,                                                 "PACKET_TYPE_DEV_RES",   "\n"},
};
// clang-format on

PacketDispatcher::PacketDispatcher(DeviceLink& link, ReceiveQueues& queues, DeviceStats& stats,
                                   const DeviceEnvironment& environment, AuthResponseHandler onAuthResponse)
    : link_(link),
      queues_(queues),
      stats_(stats),
      environment_(environment),
      onAuthResponse_(std::move(onAuthResponse)) {
    for (const Row& row : kRows) {
        rowOfType_[row.type] = &row;
    }
}

bool PacketDispatcher::Handles(uint8_t type) {
    return std::any_of(std::begin(kRows), std::end(kRows), [type](const Row& row) { return row.type == type; });
}

void PacketDispatcher::Dispatch(const std::vector<PacketBytes>& packets) {
    for (const PacketBytes& packet : packets) {
        const Row* row = rowOfType_[CPacketUtil::GetPacketFrameType(packet)];
        if (row == nullptr) {
            TL_LOG("%s [ERR] Device::ProcessPackets<%d> : Unkown Packet Type, drop packet!\n");
            continue;
        }
        if (row->run == nullptr || row->run(*this, packet)) {
            continue;
        }
        if (row->name != nullptr) {
            TL_LOG("%s [ERR] Device::ProcessPackets<%d> : %s No Valid Data!%s", row->name, row->lineEnd);
        }
    }
    // Frames go into their queues a channel at a time, one block copy each for the
    // whole batch.
    queues_.FileStagedFrames();
}

uint64_t PacketDispatcher::AdmittedChannels() const {
    const uint64_t now = environment_.SystemTicks();
    const uint64_t start = link_.StartTicks();
    const bool grace = now < start || (now - start) / kTicksPerMs <= environment_.timings.startGraceMs;
    return grace ? ~uint64_t{0} : link_.StartedChannels();
}

// Whether a frame of channel ch goes on to its queue: the channel exists, and it is
// started or the service started less than the start grace ago. An echo request is
// answered first, an echo counted, and an error frame (or any frame in merged mode)
// filed here instead.
template <typename Item>
bool PacketDispatcher::TakeFrame(const Item& item, uint32_t channels, uint64_t admitted) {
    const uint32_t ch = item.channel;
    if (ch >= channels || (admitted & (1ull << ch)) == 0) {
        return false;
    }
    if (item.flags & CAN_FLAG_ECHO_REQUEST) {
        SendEcho(item);  // before the item is filed; no queue lock is held
    }
    if (item.flags & CAN_FLAG_ECHO) {
        Add(stats_.channels[ch].TxEcho, 1);
    }
    if (queues_.Merged() || (item.flags & CAN_FLAG_ERROR)) {
        queues_.FileErrorOrMerged(ch, item);
        return false;
    }
    return true;
}

void PacketDispatcher::HandleCanFrames(const std::vector<_tagPacketDataCAN>& items) {
    const uint64_t admitted = AdmittedChannels();
    const uint32_t channels = link_.CanChannelCount();  // within the queue tables, see DeviceLink
    for (const _tagPacketDataCAN& item : items) {
        if (TakeFrame(item, channels, admitted)) {
            queues_.StageFrame(item.channel, item);
        }
    }
}

void PacketDispatcher::HandleCanFdFrames(const std::vector<_tagPacketDataCANFD>& items) {
    const uint64_t admitted = AdmittedChannels();
    const uint32_t channels = link_.CanChannelCount();  // within the queue tables, see DeviceLink
    for (const _tagPacketDataCANFD& item : items) {
        if (!TakeFrame(item, channels, admitted)) {
            continue;
        }
        if (item.flags & CAN_FLAG_FD) {
            queues_.StageFrame(item.channel, item);
        } else {
            _tagPacketDataCAN classic;
            CPacketUtil::CanFdToCan(item, classic);
            queues_.StageFrame(item.channel, classic);
        }
    }
}

void PacketDispatcher::SendEcho(const _tagPacketDataCAN& item) {
    const PacketBytes packet = CPacketEncoder::BuildPacketEchoCAN(item);
    if (link_.SendPacket(packet)) {
        Add(stats_.channels[item.channel].TxCANS, 1);
    }
}

void PacketDispatcher::SendEcho(const _tagPacketDataCANFD& item) {
    const PacketBytes packet = CPacketEncoder::BuildPacketEchoCANFD(item);
    if (link_.SendPacket(packet)) {
        ChannelStats& c = stats_.channels[item.channel];
        Add((item.flags & CAN_FLAG_FD) ? c.TxCANFDS : c.TxCANS, 1);
    }
}

void PacketDispatcher::HandleBusUsage(const BusUsageItem& report) { queues_.FileBusUsage(report); }

void PacketDispatcher::HandleGps(const std::vector<_tagPacketDataGPS>& items) { queues_.FileGps(items); }

void PacketDispatcher::HandleLin(const std::vector<_tagPacketDataLIN>& items) { queues_.FileLin(items); }

void PacketDispatcher::HandleAuthResponse(const TaggedBytes& block) { onAuthResponse_(block.bytes, block.tag); }

void PacketDispatcher::HandleRequest(const RequestPacket& packet) {
    if (packet.isResponse) {
        link_.Requests().Complete(packet.seq, packet.response);
        return;
    }
    link_.SendPacket(CPacketEncoder::BuildPacketResponse(packet.seq, packet.request));
}

// Code 0, with either value of the top bit, is answered with the same code; other
// codes are not answered.
void PacketDispatcher::HandleDevReq(const TaggedBytes& packet) {
    const uint8_t code = packet.tag;
    if ((code & 0x7F) != 0) {
        return;
    }
    link_.SendPacket(CPacketEncoder::BuildPacketDev(false, nullptr, 0, code));
}

}  // namespace ternlink
