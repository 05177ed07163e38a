// Prints packets of every type, built by the simulator's codec and answered by its
// device model, for the dissector tests to wrap in capture files. One packet a line:
//   NAME SIDE HEX
// SIDE is "d" for a packet the device sends and "l" for one the library sends.
//
//   wire_samples            the fixed set, one or more packets of every type
//   wire_samples library    the packets the library's own encoder builds
//   wire_samples traffic N  N packets of the traffic generator, every kind, on two
//                           channels, with several items per packet, alternately
//                           plain and compressed
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_model.h"
#include "samples.h"
#include "sim_codec.h"
#include "traffic.h"

void PrintPacket(const std::string& name, char side, const std::vector<uint8_t>& packet) {
    std::printf("%s %c ", name.c_str(), side);
    for (uint8_t b : packet) std::printf("%02x", b);
    std::printf("\n");
}

namespace {

using namespace ternlink::sim;

FrameItem Frame(uint32_t id, uint16_t flags, uint8_t channel, std::vector<uint8_t> data, uint8_t len) {
    FrameItem item;
    item.timestamp = 1000000 + id;
    item.id = id;
    item.flags = flags;
    item.channel = channel;
    item.len = len;
    std::copy(data.begin(), data.end(), item.data.begin());
    return item;
}

FrameItem ErrorItem(uint8_t channel, uint8_t code, uint8_t detail, uint8_t sub, uint8_t rx, uint8_t tx) {
    return Frame(0, kFlagError, channel, {code, detail, sub, rx, tx}, 5);
}

// A request and the device model's answer to it, with the same seq and tid.
void Exchange(const std::string& name, DeviceModel& model, uint8_t seq, uint8_t tid, uint8_t command,
              const Bytes& body) {
    RequestMessage request{seq, false, tid, command, body};
    PrintPacket(name + "_request", 'l', BuildRequestPacket(request));
    RequestMessage response{seq, true, tid, 0, {}};
    if (command == kCmdUdsRequest) {
        UdsJob job;
        response.code = model.StartUds(request, &job) ? 1 : 0;
        response.body = job.answerBody;
    } else {
        const ModelAnswer answer = model.Answer(request);
        response.code = answer.result;
        response.body = answer.body;
    }
    PrintPacket(name + "_response", 'd', BuildRequestPacket(response));
}

void FixedSet() {
    const std::vector<FrameItem> can = {
        Frame(0x123, 0, 0, {0x11, 0x22, 0x33}, 3),
        Frame(0x18DAF110, kFlagExtended | kFlagEchoRequest, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 8),
        Frame(0x7FF, kFlagRemote, 0, {}, 0),
    };
    PrintPacket("can", 'd', BuildFramePacket(PACKET_TYPE_CAN, can));
    PrintPacket("can_echo", 'd', BuildFramePacket(PACKET_TYPE_CAN, std::vector{Frame(0x55, kFlagEcho, 0, {9}, 1)}));

    std::vector<uint8_t> fdData(12);
    for (size_t i = 0; i < fdData.size(); ++i) fdData[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<FrameItem> canfd = {
        Frame(0x456, kFlagFd | kFlagBrs | kFlagEsi, 2, fdData, 12),
        Frame(0x321, 0, 3, {8, 7, 6, 5, 4, 3, 2, 1}, 8),  // a classic frame in an FD packet
    };
    PrintPacket("canfd", 'd', BuildFramePacket(PACKET_TYPE_CANFD, canfd));

    std::vector<FrameItem> many;
    for (uint32_t i = 0; i < 100; ++i) many.push_back(Frame(0x200 + i, 0, 0, {static_cast<uint8_t>(i)}, 1));
    PrintPacket("can_compressed", 'd', BuildFramePacket(PACKET_TYPE_CAN, many, true));
    PrintPacket("canfd_compressed", 'd', BuildFramePacket(PACKET_TYPE_CANFD, canfd, true));

    std::vector<FrameItem> errors;
    for (const ErrorCase& c : kErrorCases) errors.push_back(ErrorItem(3, c.code, c.detail, c.sub, 10, 20));
    errors.push_back(ErrorItem(0, 0xE1, 0x01, 0, 0, 255));  // bus off by the transmit counter
    errors.push_back(ErrorItem(0, 0xE8, 0, 0, 0, 0));       // a code outside the table
    FrameItem shortError = ErrorItem(1, 0xE1, 0x04, 0, 0, 0);
    shortError.len = 1;  // bytes 1 to 4 read as 0
    errors.push_back(shortError);
    PrintPacket("errors", 'd', BuildFramePacket(PACKET_TYPE_CAN, errors));

    AutoSendItem classic;
    classic.index = 0;
    classic.enable = 1;
    classic.intervalLow = 100;
    classic.itemFlags = 0x0002;
    classic.frame = Frame(0x300, 0, 0, {1, 2}, 2);
    classic.frame.timestamp = 1000;
    AutoSendItem fd = classic;
    fd.index = 1;
    fd.frame = Frame(0x301, kFlagFd, 1, fdData, 12);
    fd.frame.timestamp = 1000;
    PrintPacket("auto_send", 'l', BuildAutoSendPacket(std::vector{classic, fd}));

    const BusUsageItem usage{5000, 105000, 1, 0, 4321, 77};
    PrintPacket("bus_usage", 'd', BuildBusUsagePacket({&usage, 1}));

    PrintPacket("dev_state", 'd', BuildDevStatePacket(2, TextWithNul("CAN0 running")));

    GpsItem gps;
    gps.time = (1ull << 63) + 1700000000123456ull;
    gps.coordinate1 = 0x80000000u | 0x40000000u | 123000000u;
    gps.coordinate2 = 0x80000000u | 11576124u;
    gps.speed = 0x80000000u | 555;
    gps.course = 0x80000000u | 90000000u;
    gps.height = 0x80000000u | 1100;
    gps.spare = 7;
    PrintPacket("gps", 'd', BuildGpsPacket({&gps, 1}));

    LinItem linFrame;
    linFrame.timestamp = 123456;
    linFrame.channel = 1;
    linFrame.pid = 0x15;
    linFrame.len = 2;
    linFrame.data = {0xAB, 0xCD};
    linFrame.checksum = 0x5A;
    LinItem linError = linFrame;
    linError.flags = static_cast<uint16_t>(kLinFlagError | (0x10 << kLinErrorShift));
    PrintPacket("lin", 'd', BuildLinPacket(std::vector{linFrame, linError}));

    LinItem header;  // what the library sends: no time stamp, no checksum
    header.channel = 2;
    header.pid = 0x21;
    header.flags = kLinFlagError;  // bit 1 on a sent item: header request
    LinItem publish;
    publish.channel = 2;
    publish.pid = 0x22;
    publish.flags = static_cast<uint16_t>(kLinFlagDirection | (1 << 2));
    publish.len = 2;
    publish.data = {0x01, 0x02};
    PrintPacket("lin_sent", 'l', BuildLinPacket(std::vector{header, publish}));

    DeviceModel model;
    AuthBlock block{};
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    PrintPacket("auth_req", 'l', BuildAuthPacket(PACKET_TYPE_AUTH_REQ, 1, block));
    PrintPacket("auth_res", 'd', BuildAuthPacket(PACKET_TYPE_AUTH_RES, 1, model.AuthAnswer(1, block)));

    Exchange("identity", model, 1, 1, kCmdIdentity, {});
    Exchange("state", model, 2, 2, kCmdStateText, TextWithNul("{\r\n\"Type\":1\r\n}"));
    Bytes uds = TextWithNul("{\"ReqID\":7,\"SID\":34}");
    for (uint8_t b : {0x22, 0xF1, 0x90}) uds.push_back(b);
    Exchange("uds", model, 3, 3, kCmdUdsRequest, uds);

    PrintPacket("keepalive_request", 'd', BuildDevReqPacket(0, 1700000000000000ull));
    PrintPacket("keepalive_response", 'l', BuildDevResPacket(0));
}

void Traffic(int count) {
    TrafficPlan plan;
    plan.kinds.clear();
    for (const TrafficKindInfo& info : kTrafficKinds) plan.kinds.push_back(info.kind);
    plan.channels = {0, 1};
    plan.itemsPerPacket = 3;
    plan.count = static_cast<uint64_t>(count);
    const std::array<std::string, 4> texts = {"state one", "state two", "state three", "state four"};
    TrafficGenerator plain(plan, texts);
    plan.compress = true;
    TrafficGenerator compressed(plan, texts);
    for (int i = 0; i < count; ++i) {
        const uint64_t now = 1000000 + 1000ull * static_cast<uint64_t>(i);
        TrafficGenerator& generator = (i / 16) % 2 == 0 ? plain : compressed;
        PrintPacket("traffic" + std::to_string(i), 'd', generator.Next(now, 1700000000000000ull + now));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "traffic") {
        Traffic(std::atoi(argv[2]));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "library") {
        PrintLibrarySends();
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: wire_samples [library | traffic COUNT]\n");
        return 2;
    }
    FixedSet();
    return 0;
}
