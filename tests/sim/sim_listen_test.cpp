// The simulator listening on loopback, driven by a plain TCP client in the library's
// place: echoes, keep-alive, requests and their configurable answers, authentication,
// the record, and traffic with sequence numbers.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "device_sim.h"
#include "sim_json.h"
#include "sim_test_util.h"

namespace ternlink::sim {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::PeerSocket;
using test::Request;
using test::TextBytes;

// Each test gets a simulator of its own and one client it has already accepted, so test bodies can
// send at once. peer_ is declared after sim_ and is therefore destroyed first: the client closes
// before the simulator goes away.
class SimListenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
        // peer_ without checking it again.
        ASSERT_TRUE(sim_.Start(&error)) << error;
        ASSERT_NE(sim_.LocalEndpoint().port, 0);
        peer_ = PeerSocket::Tcp(sim_.LocalEndpoint());
        ASSERT_TRUE(peer_.valid());
        // A TCP connect can succeed while the connection still waits to be accepted. Waiting for
        // the count keeps a test from starting traffic before the simulator has a peer to send it
        // to.
        ASSERT_TRUE(sim_.WaitForConnectionCount(1, 5s));
    }

    // Sends a request and returns the next response the device sends.
    std::optional<RequestMessage> Ask(uint8_t tid, uint8_t command, const Bytes& body, uint8_t seq = 1) {
        // Nullopt stands for a failed send as well as for no answer in time. The response is taken
        // in order of arrival and is not matched to the tid, so a test must check the tid itself
        // where a silent or late answer can shift the order.
        if (!peer_.Send(Request(seq, tid, command, body))) return std::nullopt;
        return NextResponse();
    }

    std::optional<RequestMessage> NextResponse(std::chrono::milliseconds timeout = 5s) {
        auto packet = peer_.NextOfType(PACKET_TYPE_REQUEST, timeout);
        if (!packet) return std::nullopt;
        return packet->request;
    }

    DeviceSim sim_{SimConfig{}};
    PeerSocket peer_;
};

// The fixed payload and timestamp give the tests known content to compare: the echo test checks
// the last byte, the record test the whole item.
FrameItem Frame(uint16_t flags, uint8_t channel, uint32_t id) {
    FrameItem item;
    item.timestamp = 123456;
    item.id = id;
    item.flags = flags;
    item.channel = channel;
    item.len = 4;
    item.data = {0xDE, 0xAD, 0xBE, 0xEF};
    return item;
}

TEST_F(SimListenTest, EchoesOnlyTheFramesThatAskForOne) {
    for (uint8_t type : {PACKET_TYPE_CAN, PACKET_TYPE_CANFD}) {
        SCOPED_TRACE(type);
        // FD frames carry kFlagFd on top of the tested bits. The expected flags below include it
        // too, so the echo has to keep it.
        const uint16_t fd = type == PACKET_TYPE_CANFD ? kFlagFd : 0;
        // Only the second frame asks for an echo. Its flags 0x045C lose 0x0400 and 0x0008 on the
        // way back, which leaves 0x0054; the other bits must survive.
        const FrameItem items[] = {Frame(0x0040 | fd, 0, 0x100), Frame(0x045C | fd, 1, 0x7FF)};
        ASSERT_TRUE(peer_.Send(BuildFramePacket(type, items)));
        const auto echo = peer_.Next();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->type, type);
        // Both frames travel in one packet, so a size of 1 shows that the first frame was left out
        // of the echo, and the id 0x7FF below shows which one came back.
        ASSERT_EQ(echo->frames.size(), 1u);
        const FrameItem& e = echo->frames[0];
        EXPECT_EQ(e.flags, 0x0054 | fd) << "echo set, echo request and delayed send cleared";
        EXPECT_EQ(e.id, 0x7FFu);
        EXPECT_EQ(e.channel, 1);
        EXPECT_EQ(e.len, 4);
        EXPECT_EQ(e.data[3], 0xEF);
    }
}

TEST_F(SimListenTest, RecordsExactBytesAndBodies) {
    const Bytes golden = Hex("55 50 02 00 00 0D 01 02 7B 22 54 79 70 65 22 3A 31 7D 00 3C");
    const FrameItem frame = Frame(0, 2, 0x321);
    const Bytes frames = BuildFramePacket(PACKET_TYPE_CAN, {&frame, 1});
    // The two packets go out in a single send, back to back in the TCP stream. The simulator has
    // to find the boundary itself and record two packets, each with exactly its own bytes.
    Bytes both = golden;
    both.insert(both.end(), frames.begin(), frames.end());
    ASSERT_TRUE(peer_.Send(both));
    ASSERT_TRUE(sim_.WaitForPackets(2, 5s));

    const std::vector<RecordedPacket> record = sim_.Received();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].sender, peer_.local().ToString());
    EXPECT_EQ(record[0].packet.bytes, golden);
    ASSERT_TRUE(record[0].packet.request);
    EXPECT_EQ(BodyText(record[0].packet.request->body), "{\"Type\":1}");
    EXPECT_EQ(record[1].packet.frames.at(0), frame);
    EXPECT_EQ(sim_.ReceivedOfType(PACKET_TYPE_CAN).size(), 1u);
    // A zero timeout turns the wait into a query of what is already recorded. That is enough here,
    // because the wait for two packets above has succeeded: the request is there and no LIN packet
    // is.
    EXPECT_TRUE(sim_.WaitForPackets(PACKET_TYPE_REQUEST, 1, 0ms));
    EXPECT_FALSE(sim_.WaitForPackets(PACKET_TYPE_LIN, 1, 0ms));

    // The state text request above is answered with the same seq and tid.
    const auto answer = NextResponse();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isResponse);
    EXPECT_EQ(answer->seq, 1);
    EXPECT_EQ(answer->tid, 1);
    EXPECT_EQ(answer->code, 1);

    sim_.ClearReceived();
    EXPECT_EQ(sim_.ReceivedCount(), 0u);
}

TEST_F(SimListenTest, AnswersKeepAliveWithCodeZeroOnly) {
    // If this code were answered, its reply would arrive ahead of the other two and fail the first
    // comparison below, so the order of the three sends is part of the check.
    ASSERT_TRUE(peer_.Send(BuildDevReqPacket(1, 5)));     // undefined code: no answer
    ASSERT_TRUE(peer_.Send(BuildDevReqPacket(0x80, 6)));  // bit 7 is repeated
    ASSERT_TRUE(peer_.Send(BuildDevReqPacket(0, 7)));
    // 0x80 has its low seven bits clear, so it still counts as code zero and is answered, with the
    // top bit kept. The plain zero comes second, in the order sent.
    for (uint8_t expected : {0x80, 0x00}) {
        const auto answer = peer_.NextOfType(PACKET_TYPE_DEV_RES);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->param, expected);
        EXPECT_EQ(answer->length, 0);
    }
}

TEST_F(SimListenTest, RequestAnswersFollowTheirRules) {
    // Each case pairs a rule for the simulator with a check of the response it should produce. The
    // request is the same for all cases, sent with seq 7 and tid 40, and the checks rely on those
    // numbers.
    struct Case {
        const char* name;
        Answer answer;
        std::function<void(const RequestMessage&)> check;
    };
    const Case cases[] = {
        {"result zero", Answer::ResultZero(),
         [](const RequestMessage& r) {
             EXPECT_EQ(r.code, 0);
             EXPECT_TRUE(ParseBodyJson(r.body)) << "the body is still the device's";
         }},
        {"malformed json", Answer::Malformed(),
         [](const RequestMessage& r) {
             // The code still reports 1, so a client that looks only at the code would take this
             // answer as good. The damage shows only when the body is parsed.
             EXPECT_EQ(r.code, 1);
             EXPECT_FALSE(ParseBodyJson(r.body));
         }},
        {"wrong seq", Answer::WrongSeq(),
         [](const RequestMessage& r) {
             // Seq wraps at 8, so the highest value, 7, is the one that shows the wrap: (7 + 1) %
             // 8 = 0. The tid stays at 40, so only one of the two fields is wrong.
             EXPECT_EQ(r.seq, 0) << "seq 7 plus one, modulo 8";
             EXPECT_EQ(r.tid, 40);
         }},
        {"wrong tid", Answer::WrongTid(),
         [](const RequestMessage& r) {
             EXPECT_EQ(r.seq, 7);
             EXPECT_EQ(r.tid, 41);
         }},
        {"replaced body", Answer::WithBody(TextWithNul("{\"Model\":\"X\"}")),
         [](const RequestMessage& r) { EXPECT_EQ(BodyText(r.body), "{\"Model\":\"X\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rule set here stands until it is replaced or reset, so each case overwrites the one
        // before it for the same command.
        sim_.SetAnswer(kCmdIdentity, c.answer);
        const auto response = Ask(40, kCmdIdentity, {}, 7);
        ASSERT_TRUE(response);
        c.check(*response);
    }
    // After the reset the simulator's own identity body must be back, not the replaced one of the
    // last case, which named the model X.
    sim_.ResetAnswers();
    const auto normal = Ask(42, kCmdIdentity, {});
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->code, 1);
    EXPECT_EQ(JsonString(ParseBodyJson(normal->body).get(), "Model"), "Simulated Device");
}

TEST_F(SimListenTest, SilentAndLateAnswersAndQueuedOnes) {
    // Silent: the next response seen belongs to the request after it.
    sim_.QueueAnswer(kCmdChannelCommand, Answer::Silent());
    ASSERT_TRUE(peer_.Send(Request(1, 10, kCmdChannelCommand, TextWithNul("{\"Chn\":0}"))));
    ASSERT_TRUE(peer_.Send(Request(2, 11, kCmdChannelCommand, TextWithNul("{\"Chn\":0}"))));
    auto response = NextResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->tid, 11);

    // Late: overtaken by a request sent after it.
    sim_.QueueAnswer(kCmdIdentity, Answer::Late(800));
    ASSERT_TRUE(peer_.Send(Request(3, 12, kCmdIdentity, {})));
    ASSERT_TRUE(peer_.Send(Request(4, 13, kCmdChannelCommand, TextWithNul("{\"Chn\":0}"))));
    response = NextResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->tid, 13);
    response = NextResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->tid, 12);

    // Queued answers are used once, in order, ahead of the standing rule.
    sim_.SetAnswer(kCmdChannelCommand, Answer::ResultZero());
    sim_.QueueAnswer(kCmdChannelCommand, Answer::WrongTid());
    response = Ask(20, kCmdChannelCommand, TextWithNul("{\"Chn\":0}"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->tid, 21);
    EXPECT_EQ(response->code, 1);
    response = Ask(22, kCmdChannelCommand, TextWithNul("{\"Chn\":0}"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->tid, 22);
    EXPECT_EQ(response->code, 0);
}

TEST_F(SimListenTest, AuthenticationAnswers) {
    AuthBlock block;
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
    // With every key byte 0x0F, the expected answer is the block XORed with 0x0F byte by byte;
    // byte 5, for example, comes back as 0x0A.
    sim_.WithModel([](DeviceModel& m) { m.authKey.fill(0x0F); });

    // The two queued answers are spent in order on the first two requests, and the third gets the
    // normal one.
    sim_.QueueAuthAnswer(Answer::Silent());
    sim_.QueueAuthAnswer(Answer::WrongTid());
    ASSERT_TRUE(peer_.Send(BuildAuthPacket(PACKET_TYPE_AUTH_REQ, 1, block)));  // silent
    ASSERT_TRUE(peer_.Send(BuildAuthPacket(PACKET_TYPE_AUTH_REQ, 2, block)));  // tag + 1
    ASSERT_TRUE(peer_.Send(BuildAuthPacket(PACKET_TYPE_AUTH_REQ, 255, block)));
    // Tag 1 gets no answer, tag 2 comes back as 3, and tag 255 comes back unchanged, so two
    // answers are read for three requests. The wrong tag does not affect the block, which is
    // checked for both.
    for (uint8_t tag : {3, 255}) {
        const auto answer = peer_.NextOfType(PACKET_TYPE_AUTH_RES);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->param, tag);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(answer->auth[i], i ^ 0x0F);
    }
}

TEST_F(SimListenTest, AutoSendTableReadBack) {
    AutoSendItem entries[3];
    for (int i = 0; i < 3; ++i) {
        // Indexes run against the order of sending, so the read-back shows whether entries are
        // filed by index or by position. Index 3 holds id 0x200 and index 1 holds id 0x202.
        entries[i].index = static_cast<uint8_t>(3 - i);  // indexes 3, 2, 1
        entries[i].enable = 1;
        entries[i].intervalLow = 100;
        entries[i].itemFlags = 2;
        entries[i].frame.timestamp = 1000;
        entries[i].frame.id = 0x200u + i;
        entries[i].frame.channel = 1;
        entries[i].frame.len = 1;
    }
    ASSERT_TRUE(peer_.Send(BuildAutoSendPacket(entries)));
    // The table can be inspected only after the packet has been taken; the successful send alone
    // does not show that.
    ASSERT_TRUE(sim_.WaitForPackets(PACKET_TYPE_AUTO_SEND, 1, 5s));
    EXPECT_EQ(sim_.WithModel([](DeviceModel& m) { return m.AutoSendTable(1).size(); }), 3u);

    const auto page = Ask(5, kCmdAutoSendPage, TextWithNul("{\r\n\"Chn\":1,\r\n\"Offset\":0,\r\n\"Num\":4\r\n}"));
    ASSERT_TRUE(page);
    const JsonPtr json = ParseBodyJson(page->body);
    ASSERT_TRUE(json);
    // The page covers slots 0 to 3, but slot 0 was never stored. It is still listed, as a disabled
    // entry, so a reader gets as many entries as it asked for.
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(json.get(), "Msg0"), "Enable"), 0);
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(json.get(), "Msg3"), "MsgID"), 0x200);
    // The expected period equals frame.timestamp, which is 1000, and not intervalLow, which is
    // 100.
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(json.get(), "Msg1"), "Period"), 1000);
}

TEST_F(SimListenTest, UdsRequestRunsWhileStatusIsPolled) {
    // The delay keeps the UDS request open long enough for the status query behind it to be
    // answered first.
    sim_.WithModel([](DeviceModel& m) { m.uds.delayMs = 600; });
    Bytes body = TextWithNul("{\"ReqID\":7,\"Chn\":0,\"SID\":16,\"DateLen\":2}");
    // The raw UDS bytes follow the NUL that ends the JSON text, and DateLen must give their
    // number, here 2. The first one repeats the SID: 16 is 0x10.
    body.push_back(0x10);
    body.push_back(0x03);
    ASSERT_TRUE(peer_.Send(Request(1, 1, kCmdUdsRequest, body)));
    ASSERT_TRUE(peer_.Send(Request(2, 2, kCmdUdsStatus, TextWithNul("{\"ReqID\":7}"))));

    auto status = NextResponse();
    ASSERT_TRUE(status);
    // The status answer overtakes the UDS answer although its request was sent second. Both name
    // ReqID 7, which ties the query to the running request.
    EXPECT_EQ(status->tid, 2);
    EXPECT_EQ(JsonInt(ParseBodyJson(status->body).get(), "Status"), kUdsRunning);

    const auto answer = NextResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tid, 1);
    EXPECT_EQ(answer->code, 1);
    const JsonPtr json = ParseBodyJson(answer->body);
    EXPECT_EQ(JsonInt(json.get(), "Status"), 0);
    EXPECT_EQ(JsonInt(json.get(), "RespType"), 1);
    // A positive UDS response carries the service id plus 0x40, so 0x10 is answered with 0x50,
    // followed by the session byte 03.
    EXPECT_EQ(JsonInt(json.get(), "SID"), 0x50);
    EXPECT_EQ(BodyTail(answer->body), Hex("50 03"));

    status = Ask(3, kCmdUdsStatus, TextWithNul("{\"ReqID\":7}"));
    ASSERT_TRUE(status);
    EXPECT_EQ(JsonInt(ParseBodyJson(status->body).get(), "Status"), kUdsDone);
}

TEST_F(SimListenTest, LinHeaderRequestAnsweredFromPublishedData) {
    LinItem publish;
    publish.channel = 0;
    publish.pid = 0x10;
    publish.flags = 0x0001;
    publish.len = 3;
    publish.data = {7, 8, 9};
    LinItem header;
    header.channel = 0;
    header.pid = 0x10;
    header.flags = kLinFlagError;
    // The data has to be published before the header asks for it. TCP keeps the two packets in
    // this order.
    ASSERT_TRUE(peer_.Send(BuildLinPacket({&publish, 1})));
    ASSERT_TRUE(peer_.Send(BuildLinPacket({&header, 1})));
    const auto answer = peer_.NextOfType(PACKET_TYPE_LIN);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->lin.size(), 1u);
    // The header item carried no data of its own, so the length 3 and the bytes come from the item
    // published for the same channel and pid.
    EXPECT_EQ(answer->lin[0].pid, 0x10);
    EXPECT_EQ(answer->lin[0].len, 3);
    EXPECT_EQ(answer->lin[0].data[2], 9);
}

// Reads count packets and checks that every stream's sequence numbers run from 0 without
// a gap; returns the number of items seen per packet type.
std::map<uint8_t, size_t> ReadTraffic(PeerSocket& peer, uint64_t count) {
    std::map<std::pair<uint8_t, uint8_t>, uint32_t> next;  // (stream, channel) -> sequence expected
    auto expect = [&](uint8_t stream, uint8_t channel, uint32_t seq) {
        // A missing key starts at 0, which is the first number expected of a new stream. The map
        // lives for one call, so each traffic plan has to start its numbering again at 0.
        const uint32_t expected = next[{stream, channel}]++;
        EXPECT_EQ(seq, expected) << "stream " << int(stream) << " channel " << int(channel);
    };
    std::map<uint8_t, size_t> items;
    for (uint64_t i = 0; i < count; ++i) {
        const auto p = peer.Next();
        if (!p) {
            // A missing packet ends the read at once instead of waiting out a timeout for each one
            // left. The partial counts are still returned.
            ADD_FAILURE() << "packet " << i << " of " << count << " missing";
            break;
        }
        for (const FrameItem& f : p->frames) {
            const bool error = (f.flags & kFlagError) != 0;
            // Error frames share the packet type with ordinary ones but are numbered apart, with
            // the number in the id. The key 0xEE gives them a counter of their own.
            expect(error ? 0xEE : p->type, f.channel, error ? f.id : FrameSequence(f));
        }
        for (const LinItem& l : p->lin) {
            // LIN errors are told apart by folding the error flag into the stream key.
            expect(static_cast<uint8_t>(0x60 | (l.flags & kLinFlagError)), l.channel, LinSequence(l));
        }
        for (const BusUsageItem& b : p->busUsage) expect(p->type, b.channel, b.frameCount);
        for (const GpsItem& g : p->gps) expect(p->type, 0, g.spare);
        // A packet without items, such as a keep-alive, counts as 1 so that it still shows up in
        // the result.
        items[p->type] += std::max<size_t>({p->frames.size(), p->lin.size(), p->busUsage.size(), p->gps.size(), 1});
    }
    return items;
}

TEST_F(SimListenTest, TrafficArrivesInOrderWithoutGaps) {
    struct Case {
        const char* name;
        TrafficPlan plan;
        std::map<uint8_t, size_t> items;
    };
    auto plan = [](std::vector<TrafficKind> kinds, std::vector<uint8_t> channels, uint32_t items, uint64_t count,
                   bool compress) {
        TrafficPlan p;
        p.kinds = std::move(kinds);
        p.channels = std::move(channels);
        p.itemsPerPacket = items;
        p.count = count;
        p.compress = compress;
        p.durationMs = 30000;
        return p;
    };
    // The kinds take turns packet by packet. In the first case 40 packets split into 20 per kind,
    // and with 3 items each that gives 60. In the last case 8 packets make 2 per kind: GPS carries
    // 2 items each and reaches 4, while bus usage carries one and stays at 2.
    const Case cases[] = {
        {"frames on two channels",
         plan({TrafficKind::kCan, TrafficKind::kCanFd}, {0, 1}, 3, 40, false),
         {{PACKET_TYPE_CAN, 60}, {PACKET_TYPE_CANFD, 60}}},
        {"compressed frames and errors",
         plan({TrafficKind::kCan, TrafficKind::kError}, {2}, 25, 10, true),
         {{PACKET_TYPE_CAN, 250}}},
        {"lin", plan({TrafficKind::kLin, TrafficKind::kLinError}, {0, 3}, 2, 8, false), {{PACKET_TYPE_LIN, 16}}},
        {"side packets",
         plan({TrafficKind::kBusUsage, TrafficKind::kGps, TrafficKind::kDevState, TrafficKind::kKeepAlive}, {0}, 2, 8,
              false),
         {{PACKET_TYPE_BUS_USAGE, 2}, {PACKET_TYPE_GPS, 4}, {PACKET_TYPE_DEV_STATE, 2}, {PACKET_TYPE_DEV_REQ, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(sim_.StartTraffic(c.plan, &error)) << error;
        // Reading exactly the planned number of packets leaves none in the socket for the next
        // case, whose numbering starts over.
        EXPECT_EQ(ReadTraffic(peer_, c.plan.count), c.items);
        ASSERT_TRUE(sim_.WaitTrafficDone(5s));
        EXPECT_EQ(sim_.TrafficPacketsSent(), c.plan.count);
    }
}

TEST_F(SimListenTest, TrafficAtARateAndStoppedEarly) {
    TrafficPlan plan;
    plan.count = 5;
    plan.packetsPerSecond = 100;
    ASSERT_TRUE(sim_.StartTraffic(plan));
    // The plan leaves kinds and items at their defaults, which give one CAN frame per packet.
    EXPECT_EQ(ReadTraffic(peer_, 5), (std::map<uint8_t, size_t>{{PACKET_TYPE_CAN, 5}}));
    ASSERT_TRUE(sim_.WaitTrafficDone(5s));

    plan.count = 1000000;
    plan.durationMs = 60000;
    // At 50 packets per second, 60 seconds allow about 3000 packets, far below the count, so the
    // plan is still running when the second start is tried and when it is stopped.
    plan.packetsPerSecond = 50;
    ASSERT_TRUE(sim_.StartTraffic(plan));
    EXPECT_FALSE(sim_.StartTraffic(plan)) << "one plan at a time";
    sim_.StopTraffic();
    // The zero timeout requires the traffic to have ended by the time StopTraffic returns.
    EXPECT_TRUE(sim_.WaitTrafficDone(0ms));
    EXPECT_LT(sim_.TrafficPacketsSent(), plan.count);

    plan.durationMs = 0;
    plan.count = 0;
    ASSERT_TRUE(sim_.StartTraffic(plan));
    EXPECT_FALSE(sim_.WaitTrafficDone(200ms)) << "without a count or a duration it runs until stopped";
    sim_.StopTraffic();
    EXPECT_TRUE(sim_.WaitTrafficDone(0ms));
}

TEST_F(SimListenTest, NewConnectionReplacesTheOldOne) {
    PeerSocket second = PeerSocket::Tcp(sim_.LocalEndpoint());
    ASSERT_TRUE(second.valid());
    // The count covers connections made so far, not those open now, so it reaches 2 although the
    // first one is dropped.
    ASSERT_TRUE(sim_.WaitForConnectionCount(2, 5s));
    EXPECT_TRUE(peer_.WaitClosed());
    EXPECT_EQ(sim_.Peer(), second.local());
    // The keep-alive exchange shows that the new connection is really served, beyond being
    // recorded as the peer.
    ASSERT_TRUE(second.Send(BuildDevReqPacket(0, 1)));
    EXPECT_TRUE(second.NextOfType(PACKET_TYPE_DEV_RES));
}

}  // namespace
}  // namespace ternlink::sim
