// The traffic generator: valid packets of every kind, sequence numbers per stream, and
// every error code in turn.
#include "traffic.h"

#include <gtest/gtest.h>

#include <map>

namespace ternlink::sim {
namespace {

// Device state parameter 1 is expected to carry "one", so the parameters count from 1 while this
// array counts from 0.
std::array<std::string, 4> Texts() { return {"one", "two", "three", "four"}; }

DecodedPacket Decode(const Bytes& bytes) {
    DecodedPacket packet;
    // EXPECT doesn't stop the caller, so after a failed decode the packet comes back as far as it
    // was filled. Tests that index into its items check the size first or use at().
    EXPECT_TRUE(DecodePacket(bytes, &packet)) << packet.error;
    return packet;
}

TEST(SimTraffic, EveryKindBuildsValidPackets) {
    for (const TrafficKindInfo& info : kTrafficKinds) {
        // Both settings run for all kinds, but the compressed flag is compared for the frame kinds
        // alone.
        for (bool compress : {false, true}) {
            SCOPED_TRACE(std::string(info.name) + (compress ? " compressed" : ""));
            TrafficPlan plan;
            plan.kinds = {info.kind};
            plan.itemsPerPacket = 3;
            plan.compress = compress;
            plan.count = 1;
            TrafficGenerator generator(plan, Texts());
            // The second argument is the device time: the keep-alive case below expects the same
            // number back in devTime.
            const DecodedPacket p = Decode(generator.Next(1000, 1700000000000000));
            switch (info.kind) {
                case TrafficKind::kCan:
                case TrafficKind::kCanFd:
                case TrafficKind::kError:
                    EXPECT_EQ(p.frames.size(), 3u);
                    EXPECT_EQ(p.compressed, compress);
                    break;
                case TrafficKind::kBusOff:
                    // ASSERT rather than EXPECT, because the lines below index frames[0].
                    ASSERT_EQ(p.frames.size(), 3u);
                    EXPECT_EQ(p.frames[0].flags, kFlagError);
                    EXPECT_EQ(p.frames[0].data[0], kBusOffCase.code);
                    EXPECT_EQ(p.frames[0].data[3], 255) << "receive counter";
                    EXPECT_EQ(p.frames[0].data[4], 255) << "transmit counter";
                    break;
                case TrafficKind::kBusUsage:
                    EXPECT_EQ(p.busUsage.size(), 1u) << "a bus-usage packet holds exactly one report";
                    break;
                case TrafficKind::kGps:
                    EXPECT_EQ(p.gps.size(), 3u);
                    // The top bit of the 64-bit time must be set in a generated GPS item.
                    EXPECT_NE(p.gps[0].time >> 63, 0u);
                    break;
                case TrafficKind::kLin:
                case TrafficKind::kLinError:
                    EXPECT_EQ(p.lin.size(), 3u);
                    // One comparison covers both LIN kinds: the flag must be set for kLinError and
                    // clear for kLin.
                    EXPECT_EQ((p.lin[0].flags & kLinFlagError) != 0, info.kind == TrafficKind::kLinError);
                    break;
                case TrafficKind::kDevState:
                    EXPECT_EQ(p.param, 1);
                    EXPECT_EQ(BodyText(p.payload), "one");
                    break;
                case TrafficKind::kKeepAlive:
                    EXPECT_EQ(p.param, 0);
                    EXPECT_EQ(p.devTime, 1700000000000000u);
                    break;
            }
        }
    }
}

TEST(SimTraffic, StreamsTakeTurnsAndCountTheirOwnSequence) {
    TrafficPlan plan;
    plan.kinds = {TrafficKind::kCan, TrafficKind::kCanFd, TrafficKind::kGps};
    plan.channels = {0, 3};
    plan.itemsPerPacket = 2;
    plan.count = 50;
    TrafficGenerator generator(plan, Texts());
    // A new key starts at 0, which is the first sequence number expected of a stream. GPS has no
    // channel and is filed under 0.
    std::map<std::pair<int, int>, uint32_t> next;  // (type, channel) -> expected sequence
    // A kind goes through its channels before the next kind has its turn, and a device-wide kind
    // takes a single turn: 2 CAN, 2 CAN FD and 1 GPS packet make a round of five.
    const uint8_t order[] = {PACKET_TYPE_CAN, PACKET_TYPE_CAN, PACKET_TYPE_CANFD, PACKET_TYPE_CANFD, PACKET_TYPE_GPS};
    for (int i = 0; i < 50; ++i) {
        const DecodedPacket p = Decode(generator.Next(static_cast<uint64_t>(i), 0));
        ASSERT_EQ(p.type, order[i % 5]) << "packet " << i;
        if (p.type == PACKET_TYPE_GPS) {
            // GPS items carry their sequence in the spare field. The extra parentheses keep the
            // macro from splitting its argument at the comma inside the braces.
            for (const GpsItem& g : p.gps) EXPECT_EQ(g.spare, (next[{p.type, 0}]++));
            continue;
        }
        for (const FrameItem& f : p.frames) {
            EXPECT_EQ(FrameSequence(f), (next[{p.type, f.channel}]++));
            EXPECT_EQ(f.data[4], f.channel);
            EXPECT_EQ(f.len, p.type == PACKET_TYPE_CANFD ? 64 : 8);
            EXPECT_EQ((f.flags & kFlagFd) != 0, p.type == PACKET_TYPE_CANFD);
        }
    }
    // 50 packets are 10 rounds of five. Channel 3 gets one CAN packet a round with 2 frames in it,
    // so 20 frames; GPS likewise has 10 packets of 2 items.
    EXPECT_EQ((next[{PACKET_TYPE_CAN, 3}]), 20u);
    EXPECT_EQ((next[{PACKET_TYPE_GPS, 0}]), 20u);
}

TEST(SimTraffic, ErrorFramesCycleThroughEveryErrorCode) {
    TrafficPlan plan;
    plan.kinds = {TrafficKind::kError};
    // As many items as there are error cases, so a single packet runs through the table exactly
    // once and frame i must match case i.
    plan.itemsPerPacket = std::size(kErrorCases);
    plan.count = 1;
    TrafficGenerator generator(plan, Texts());
    const DecodedPacket p = Decode(generator.Next(0, 0));
    ASSERT_EQ(p.frames.size(), std::size(kErrorCases));
    for (size_t i = 0; i < p.frames.size(); ++i) {
        const FrameItem& f = p.frames[i];
        EXPECT_EQ(f.flags, kFlagError);
        EXPECT_EQ(f.id, i) << "error frames count in the identifier";
        EXPECT_EQ(f.len, 5);
        EXPECT_EQ(f.data[0], kErrorCases[i].code);
        EXPECT_EQ(f.data[1], kErrorCases[i].detail);
        EXPECT_EQ(f.data[2], kErrorCases[i].sub);
    }
}

TEST(SimTraffic, EveryNthCompressedPacketDoesNotInflate) {
    TrafficPlan plan;
    plan.kinds = {TrafficKind::kCan, TrafficKind::kError};
    plan.compress = true;
    plan.badInflateEvery = 3;
    TrafficGenerator generator(plan, Texts());
    // Packets count from 1, so with badInflateEvery at 3 the packets 3, 6 and 9 must fail to
    // decode and the other six must pass.
    for (int i = 1; i <= 9; ++i) {
        const Bytes bytes = generator.Next(0, 0);
        // The check byte covers all bytes before it. It has to be right in the damaged packets
        // too, so that their decoding fails at the compressed block and not earlier at the check
        // byte.
        EXPECT_EQ(bytes.back(), CheckByte(bytes.data(), bytes.size() - 1)) << "packet " << i << ": check byte right";
        DecodedPacket p;
        EXPECT_EQ(DecodePacket(bytes, &p), i % 3 != 0) << "packet " << i;
    }
}

TEST(SimTraffic, EchoRequestOnGeneratedFrames) {
    TrafficPlan plan;
    plan.askEcho = true;
    plan.count = 1;
    TrafficGenerator generator(plan, Texts());
    EXPECT_EQ(Decode(generator.Next(0, 0)).frames.at(0).flags & kFlagEchoRequest, kFlagEchoRequest);
}

TEST(SimTraffic, PlansThatCannotRun) {
    struct Case {
        const char* name;
        TrafficPlan plan;
    };
    TrafficPlan bounded;
    bounded.count = 1;
    // Works on a copy of the valid plan, so the cases don't influence one another.
    auto with = [&](auto edit) {
        TrafficPlan p = bounded;
        edit(p);
        return p;
    };
    const Case cases[] = {
        {"a block that does not inflate, uncompressed", with([](TrafficPlan& p) { p.badInflateEvery = 1; })},
        {"no kinds", with([](TrafficPlan& p) { p.kinds.clear(); })},
        {"no channels", with([](TrafficPlan& p) { p.channels.clear(); })},
        {"no items", with([](TrafficPlan& p) { p.itemsPerPacket = 0; })},
        {"payload beyond 65535 bytes", with([](TrafficPlan& p) {
             p.kinds = {TrafficKind::kCanFd};
             // 820 items go over the limit as soon as an item takes 80 bytes: 820 x 80 = 65600.
             p.itemsPerPacket = 820;
         })},
        {"negative rate", with([](TrafficPlan& p) { p.packetsPerSecond = -1; })},
    };
    // ValidatePlan() returns the reason as text, and an empty string for a plan that can run.
    for (const Case& c : cases) EXPECT_NE(ValidatePlan(c.plan), "") << c.name;
    // The unedited plan must pass; otherwise the failures above could come from the base and not
    // from the edit.
    EXPECT_EQ(ValidatePlan(bounded), "");
    EXPECT_EQ(ValidatePlan(with([](TrafficPlan& p) {
                  p.count = 0;
                  p.durationMs = 10;
                  p.kinds = {TrafficKind::kGps};
                  p.channels.clear();
              })),
              "")
        << "device-wide kinds need no channel";
    EXPECT_EQ(ValidatePlan(with([](TrafficPlan& p) { p.count = 0; })), "") << "unbounded: runs until stopped";
}

}  // namespace
}  // namespace ternlink::sim
