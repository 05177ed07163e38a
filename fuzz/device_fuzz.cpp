#include "device_fuzz.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/service_factory.h"
#include "fuzz_require.h"
#include "protocol/packet_decoder.h"
#include "protocol/packet_util.h"
#include "transport/service.h"

namespace ternlink::fuzz {

namespace {

constexpr uint32_t kModel = 48;  // a TCP model
constexpr const char* kSenders[] = {"127.0.0.1:4001", "127.0.0.1:4002"};
// Beyond this many items a queue may have discarded its oldest; only bounds hold then.
constexpr size_t kExactLimit = 1000000;

// A transport that only passes blocks in and counts what the device sends back.
class FuzzService final : public IService {
public:
    bool Start() override {
        started_ = true;
        return true;
    }
    bool IsStarted() override { return started_; }
    bool Stop() override {
        started_ = false;
        return true;
    }
    bool SendData(const uint8_t*, uint32_t) override {
        // Only the number of sends is kept, to be compared with Expected::replies; the content of
        // an answer is not checked.
        ++sends;
        return true;
    }

    // Runs the device's callback in the calling thread, so blocks enter the device in exactly the
    // order the harness delivers them.
    void Deliver(const char* sender, const uint8_t* data, int32_t length) { callback_(sender, data, length); }
    void Leave(const char* sender) { peerClosed_(sender); }

    std::atomic<uint64_t> sends{0};  // the processing thread sends; the harness reads
};

// What the device should have filed, worked out from the same blocks by decoders of
// the harness's own and the filing rules of the receive path.
struct Expected {
    std::array<std::vector<tagYCANRxFrame>, Device::kMaxCanChannels> can{};
    std::array<std::vector<tagYCANRxFrameFD>, Device::kMaxCanChannels> canfd{};
    std::array<uint64_t, Device::kMaxCanChannels> errors{};
    std::array<uint64_t, Device::kMaxCanChannels> echoes{};  // echoes of own frames received
    std::array<std::vector<tagYCANLinMsg>, Device::kMaxLinChannels> lin{};
    std::vector<tagYCANGpsData> gps;
    // One list for all channels and kinds of item, since ReceiveData reads merged objects without
    // naming a channel.
    std::vector<tagYCANDataObj> merged;
    uint64_t replies = 0;  // packets the device answers: echo requests, keep-alives, requests
    uint64_t skippedBytes = 0;
    uint64_t badCheckPackets = 0;
};

// Files one CAN item as the device should. A frame on a channel the device lacks is dropped before
// anything is counted, even if it asks for an echo. Echo requests and echoes are counted ahead of
// the merged and error branch, so they count in both modes and for error frames too.
template <typename Item>
void FileFrame(const Item& item, bool merged, uint32_t canChannels, Expected& out) {
    const uint32_t ch = item.channel;
    if (ch >= canChannels || ch >= Device::kMaxCanChannels) {
        return;
    }
    if (item.flags & CAN_FLAG_ECHO_REQUEST) {
        ++out.replies;
    }
    if (item.flags & CAN_FLAG_ECHO) {
        ++out.echoes[ch];
    }
    // Nothing from this branch reaches the plain queues. In merged mode an item that ToDataObj
    // turns down leaves no trace; otherwise an error frame counts only when it converts to error
    // information.
    if (merged || (item.flags & CAN_FLAG_ERROR)) {
        tagYCANDataObj object{};
        tagYCAN_CHANNEL_ERR_INFO info{};
        if (merged && CPacketUtil::ToDataObj(item, object)) {
            out.merged.push_back(object);
        } else if (!merged && CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info)) {
            ++out.errors[ch];
        }
        return;
    }
    // The item's size tells which packet type it came from. An FD packet may also carry frames
    // without CAN_FLAG_FD; those are reduced to classic items and belong in the classic queue, in
    // order with the other classic frames.
    if constexpr (sizeof(Item) == sizeof(_tagPacketDataCAN)) {
        tagYCANRxFrame record{};
        CPacketUtil::ToReceiveRecord(item, record);
        out.can[ch].push_back(record);
    } else if (item.flags & CAN_FLAG_FD) {
        tagYCANRxFrameFD record{};
        CPacketUtil::ToReceiveRecord(item, record);
        out.canfd[ch].push_back(record);
    } else {
        _tagPacketDataCAN classic{};
        CPacketUtil::CanFdToCan(item, classic);
        tagYCANRxFrame record{};
        CPacketUtil::ToReceiveRecord(classic, record);
        out.can[ch].push_back(record);
    }
}

// Files items that have no echo or error handling. A null plain means there is no queue for them,
// so outside merged mode they are dropped; in merged mode plain is not looked at.
template <typename Item, typename Record, typename Convert>
void FileSide(const std::vector<Item>& items, bool merged, Expected& out, std::vector<Record>* plain, Convert convert) {
    for (const Item& item : items) {
        if (merged) {
            tagYCANDataObj object{};
            if (CPacketUtil::ToDataObj(item, object)) {
                out.merged.push_back(object);
            }
        } else if (plain != nullptr) {
            Record record{};
            convert(item, record);
            plain->push_back(record);
        }
    }
}

// Decodes one packet by its type and files what it holds. Types without a case add nothing to the
// expectation, so an answer the device sent to one would show up as a surplus send.
void FilePacket(const PacketBytes& packet, bool merged, uint32_t canChannels, Expected& out) {
    std::vector<_tagPacketDataCAN> can;
    std::vector<_tagPacketDataCANFD> canfd;
    std::vector<_tagPacketDataGPS> gps;
    std::vector<_tagPacketDataLIN> lin;
    std::vector<uint8_t> bytes;
    uint8_t code = 0;
    switch (CPacketUtil::GetPacketFrameType(packet)) {
        case PACKET_TYPE_CAN:
            CPacketUtil::GetPacketDataCAN(packet, can);
            for (const auto& item : can) {
                FileFrame(item, merged, canChannels, out);
            }
            break;
        case PACKET_TYPE_CANFD:
            CPacketUtil::GetPacketDataCANFD(packet, canfd);
            for (const auto& item : canfd) {
                FileFrame(item, merged, canChannels, out);
            }
            break;
        case PACKET_TYPE_BUS_USAGE: {
            BusUsageItem report{};
            tagYCANDataObj object{};
            // Bus usage has no plain queue here, so outside merged mode the packet is not even
            // decoded.
            if (merged && CPacketUtil::GetPacketDataBusUsage(packet, report) > 0 &&
                CPacketUtil::ToDataObj(report, object)) {
                out.merged.push_back(object);
            }
            break;
        }
        case PACKET_TYPE_GPS:
            CPacketUtil::GetPacketDataGPS(packet, gps);
            FileSide(gps, merged, out, &out.gps,
                     [](const _tagPacketDataGPS& item, tagYCANGpsData& r) { CPacketUtil::ToGpsRecord(item, r); });
            break;
        case PACKET_TYPE_LIN:
            CPacketUtil::GetPacketDataLIN(packet, lin);
            for (const auto& item : lin) {
                // Wrapped singly because each item's channel selects its own queue. An item on a
                // channel beyond the array gets a null queue, yet still reaches the merged list in
                // merged mode.
                const std::vector<_tagPacketDataLIN> one{item};
                FileSide(one, merged, out, item.channel < Device::kMaxLinChannels ? &out.lin[item.channel] : nullptr,
                         [](const _tagPacketDataLIN& i, tagYCANLinMsg& r) { CPacketUtil::ToReceiveRecord(i, r); });
            }
            break;
        case PACKET_TYPE_DEV_REQ:
            // The top bit of the code is ignored: 0x00 and 0x80 both call for an answer, 0x01 does
            // not.
            if (CPacketUtil::GetPacketDataDevReq(packet, bytes, code) > 0 && (code & 0x7F) == 0) {
                ++out.replies;
            }
            break;
        case PACKET_TYPE_REQUEST:
            // A packet that is itself a response gets no answer; only requests that decode count.
            if ((CPacketUtil::GetPacketParam(packet) & PACKET_PARAM_RESPONSE) == 0) {
                DevRequest request;
                if (CPacketUtil::GetPacketDataRequest(packet, request) > 0) {
                    ++out.replies;
                }
            }
            break;
        default:
            break;
    }
}

// Reads a queue to its end in batches and compares it with what should be there. With
// anyOrder (two senders) only the items must match: the processing thread takes the
// two streams' packets in whatever order they arrive, so their frames interleave in
// a queue as the threads happened to run; each stream's own order is not visible once
// they share a queue.
template <typename Record, typename Read>
void ReadAndCompare(const std::vector<Record>& expected, Read read, bool anyOrder, const char* what) {
    constexpr uint32_t kBatch = 4096;
    const bool exact = expected.size() <= kExactLimit;
    std::vector<Record> got(kBatch);
    std::vector<Record> all;
    size_t total = 0;
    for (;;) {
        const uint32_t n = read(got.data(), kBatch);
        Require(n <= kBatch, what);
        if (n == 0) {
            break;
        }
        // Also ends the loop if a queue kept handing out records without running empty. With
        // 1200000 expected records the bound is 1200000; with 10 it is kExactLimit, and the
        // stricter check below applies.
        Require(total + n <= std::max(expected.size(), kExactLimit), what);
        if (exact) {
            // Must come before the memcmp, which would otherwise read past the end of expected.
            Require(total + n <= expected.size(), what);
            if (anyOrder) {
                all.insert(all.end(), got.begin(), got.begin() + n);
            } else {
                Require(std::memcmp(got.data(), expected.data() + total, n * sizeof(Record)) == 0, what);
            }
        }
        total += n;
    }
    if (exact) {
        Require(total == expected.size(), what);
    }
    // Sorting both sides by their bytes gives equal sequences exactly when the same records occur
    // equally often, so lost and duplicated records are both noticed. The sizes are known to match
    // from the check above.
    if (exact && anyOrder && !expected.empty()) {
        const auto bytesLess = [](const Record& a, const Record& b) { return std::memcmp(&a, &b, sizeof(Record)) < 0; };
        std::vector<Record> want = expected;
        std::sort(want.begin(), want.end(), bytesLess);
        std::sort(all.begin(), all.end(), bytesLess);
        Require(std::memcmp(all.data(), want.data(), want.size() * sizeof(Record)) == 0, what);
    }
}

// The settings drawn from the input's head, and the stream bytes left after it. The data pointer
// refers to the caller's buffer, which has to outlive this.
struct Input {
    bool oneBlock;
    bool merged;
    bool twoSenders;
    uint32_t state;
    const uint8_t* data;
    size_t size;
};

// The first four bytes, lowest first, form the seed; its top bits choose the modes. Bytes 00 00 00
// 03 give 0x03000000: merged mode and two senders, but not one block. An input shorter than four
// bytes has seed 0 and is used whole as stream data.
Input ParseInput(const uint8_t* data, size_t size) {
    uint32_t seed = 0;
    if (size >= 4) {
        seed = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
        data += 4;
        size -= 4;
    }
    // A zero seed is replaced by 1, because the xorshift steps in SplitInput would keep a zero
    // state at zero.
    return Input{(seed & 0x80000000u) != 0,
                 (seed & 0x01000000u) != 0,
                 (seed & 0x02000000u) != 0,
                 seed != 0 ? seed : 1,
                 data,
                 size};
}

// The blocks in delivery order: sender index, offset, length.
struct Block {
    int sender;
    size_t at;
    size_t length;
};

// Cuts the stream into consecutive blocks that cover it without gaps. The input is taken by value,
// so advancing the state here leaves the caller's copy alone, and the same bytes give the same
// blocks each time. Empty data gives no blocks.
std::vector<Block> SplitInput(Input input) {
    std::vector<Block> blocks;
    size_t at = 0;
    while (at < input.size) {
        // A 32-bit xorshift step. From state 1 it yields 270369; modulo 257 that is 5, so the
        // first block has 6 bytes, or fewer if the data ends sooner. Lengths run from 1 to 257 and
        // so split packets at arbitrary places.
        input.state ^= input.state << 13;
        input.state ^= input.state >> 17;
        input.state ^= input.state << 5;
        const size_t length =
            input.oneBlock ? input.size - at : std::min<size_t>(1 + input.state % 257, input.size - at);
        blocks.push_back({input.twoSenders ? static_cast<int>(input.state >> 31) : 0, at, length});
        at += length;
    }
    return blocks;
}

// Gives each sender a decoder of its own, as partial packets from two streams must not be joined.
// All of the first sender's items are filed before the second's, an order the device need not
// follow, which is why two senders are compared without regard to order.
Expected WorkOut(const Input& input, const std::vector<Block>& blocks, uint32_t canChannels) {
    Expected out;
    for (int sender = 0; sender < 2; ++sender) {
        CPacketDecoder decoder(kSenders[sender]);
        for (const Block& block : blocks) {
            if (block.sender == sender) {
                decoder.AppendData(input.data + block.at, static_cast<uint32_t>(block.length));
            }
        }
        std::vector<PacketBytes> packets;
        StreamDamage damage;
        // Each call hands out a limited batch, so it is repeated until nothing is left; the same
        // damage record goes to every call and is read after the last one.
        while (decoder.GetPackets(packets, &damage) > 0) {
            for (const PacketBytes& packet : packets) {
                FilePacket(packet, input.merged, canChannels, out);
            }
        }
        out.skippedBytes += damage.skippedBytes;
        out.badCheckPackets += damage.badCheckPackets;
    }
    return out;
}

}  // namespace

// Runs one input from start to finish; a device and its threads are built afresh for each, so no
// state carries over between inputs.
int FuzzDeviceReceive(const uint8_t* data, size_t size) {
    const Input input = ParseInput(data, size);
    const std::vector<Block> blocks = SplitInput(input);

    // The device owns the transport; this pointer is only borrowed and is valid as long as the
    // device lives, hence its use stays inside the block below.
    FuzzService* service = nullptr;
    DeviceEnvironment environment;
    environment.makeService = [&service](const ServiceSettings&) -> std::unique_ptr<IService> {
        auto made = std::make_unique<FuzzService>();
        service = made.get();
        return made;
    };
    {
        Device device(kModel, 0, 0, environment);
        uint32_t serverMode = 1;  // a server start asks the device nothing
        uint32_t merged = input.merged ? 1 : 0;
        // Set before the channels start: a start that made the device send requests of its own
        // would upset the exact count of answers further down.
        Require(device.SetReference(0, YCAN_REF_WORK_MODE, &serverMode), "work mode refused");
        for (uint32_t ch = 0; ch < device.CanChannelCount(); ++ch) {
            Require(device.StartCAN(ch), "start refused");
        }
        // Set before the first block is delivered, so that no packet is filed under the other
        // mode.
        Require(device.SetReference(0, YCAN_REF_SET_RECV_MERGE, &merged), "merged mode refused");
        Require(service != nullptr, "no service made");

        // Deliver as a receive thread would, then say every sender has left: the device
        // drains their decoders and then removes them, so none left means all is filed.
        for (const Block& block : blocks) {
            service->Deliver(kSenders[block.sender], input.data + block.at, static_cast<int32_t>(block.length));
        }
        for (const char* sender : kSenders) {
            service->Leave(sender);
        }
        // Turns a device that stops processing into a reported failure instead of an endless wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (device.DecoderStorageBytes() != 0) {
            Require(std::chrono::steady_clock::now() < deadline, "the device did not drain its decoders");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }

        const Expected expected = WorkOut(input, blocks, device.CanChannelCount());
        const DeviceStats& stats = device.Stats();
        Require(Read(stats.RxBytes) == input.size, "received bytes counted");
        Require(Read(stats.SkippedBytes) == expected.skippedBytes, "skipped bytes counted");
        Require(Read(stats.BadCheckPackets) == expected.badCheckPackets, "bad check bytes counted");
        Require(service->sends.load() == expected.replies, "answers sent");

        for (uint32_t ch = 0; ch < device.CanChannelCount(); ++ch) {
            const ChannelStats& counters = stats.channels[ch];
            // In merged mode the expected per-channel lists are empty, so these checks also prove
            // that no frame was counted or queued in the plain way as well.
            Require(Read(counters.RxCAN) == expected.can[ch].size(), "CAN frames counted");
            Require(Read(counters.RxCANFD) == expected.canfd[ch].size(), "CAN FD frames counted");
            Require(Read(counters.Err) == expected.errors[ch], "error frames counted");
            Require(Read(counters.TxEcho) == expected.echoes[ch], "echoes counted");
            if (!input.merged && expected.can[ch].size() <= kExactLimit) {
                // Queue sizes have to be checked before the reads below, which empty the queues.
                Require(device.GetReceiveNum(ch, 0) == expected.can[ch].size(), "CAN queue size");
                Require(device.GetReceiveNum(ch, 1) == expected.canfd[ch].size(), "CAN FD queue size");
            }
            ReadAndCompare(
                expected.can[ch], [&](tagYCANRxFrame* b, uint32_t n) { return device.Receive(ch, b, n, 0); },
                input.twoSenders, "CAN records read");
            ReadAndCompare(
                expected.canfd[ch], [&](tagYCANRxFrameFD* b, uint32_t n) { return device.ReceiveFD(ch, b, n, 0); },
                input.twoSenders, "CAN FD records read");
        }
        // The expected lists exist for kMaxLinChannels channels only, so the device's own count is
        // capped to stay inside the array.
        for (uint32_t ch = 0; ch < std::min(device.LinChannelCount(), Device::kMaxLinChannels); ++ch) {
            ReadAndCompare(
                expected.lin[ch], [&](tagYCANLinMsg* b, uint32_t n) { return device.ReceiveLIN(ch, b, n, 0); },
                input.twoSenders, "LIN records read");
        }
        ReadAndCompare(
            expected.gps,
            [&](tagYCANGpsData* b, uint32_t n) {
                // GPS records have no receive call here; they are fetched through a reference
                // whose request carries the buffer and its capacity and brings back the number
                // read.
                tagYCANGpsRead request{b, n, 0, 0, {}};
                Require(device.GetReference(0, YCAN_REF_GPS_READ, &request), "GPS read refused");
                return request.read;
            },
            input.twoSenders, "GPS records read");
        Require(Read(stats.RxMerge) == expected.merged.size(), "merged items counted");
        ReadAndCompare(
            expected.merged, [&](tagYCANDataObj* b, uint32_t n) { return device.ReceiveData(b, n, 0); },
            input.twoSenders, "merged objects read");
        // The reads above ran until the merged queue returned nothing, so its reported size must
        // now agree and be zero.
        Require(device.GetReceiveNum(0, 2) == 0, "merged queue left over");
    }
    return 0;
}

}  // namespace ternlink::fuzz
