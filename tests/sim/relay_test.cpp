// The relay's packets: what a library sent, turned into received frames for every client.
#include "relay.h"

#include <gtest/gtest.h>

#include "sim_cli.h"
#include "sim_codec.h"

namespace ternlink::sim {
namespace {

FrameItem Frame(uint8_t channel, uint32_t id, uint16_t flags) {
    FrameItem item;
    item.channel = channel;
    item.id = id;
    item.flags = flags;
    item.len = 2;
    item.data[0] = 0xAB;
    // Differs from the relay time of 5000, so a timestamp passed through unchanged would be
    // noticed.
    item.timestamp = 77;
    return item;
}

// Runs a full round trip: the frames are encoded and decoded as if a library had sent them,
// relayed at time 5000, and each resulting packet is decoded again. The frames are joined in
// packet order, so callers can check order across packets.
std::vector<FrameItem> Relayed(const std::vector<FrameItem>& sent, uint8_t type, const RelayPlan& plan) {
    DecodedPacket decoded;
    EXPECT_TRUE(DecodePacket(BuildFramePacket(type, sent), &decoded));
    std::vector<FrameItem> frames;
    for (const Bytes& packet : RelayedFrames(decoded, plan, 5000)) {
        DecodedPacket back;
        EXPECT_TRUE(DecodePacket(packet, &back));
        EXPECT_EQ(back.type, type);
        frames.insert(frames.end(), back.frames.begin(), back.frames.end());
    }
    return frames;
}

TEST(SimRelay, SentFramesComeBackAsReceivedOnesAndOnTheCopiedChannels) {
    // No frame is sent on channel 2, so 2:3 has no effect.
    const RelayPlan plan{{{0, 1}, {0, 0}, {2, 3}}};  // 0:0 adds nothing
    const auto frames =
        Relayed({Frame(0, 0x123, kFlagEchoRequest | kFlagDelayed | kFlagExtended), Frame(1, 0x7, kFlagRemote)},
                PACKET_TYPE_CAN, plan);
    // The first frame appears on channel 0 and, right behind it, as a copy on channel 1. The
    // second was sent on channel 1 and has no copy.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].channel, 0);
    EXPECT_EQ(frames[1].channel, 1);
    EXPECT_EQ(frames[2].channel, 1);
    // Echo request and delay concern only the sender and are removed. Flags that describe the
    // frame itself, extended and remote, stay.
    EXPECT_EQ(frames[0].flags, kFlagExtended);
    EXPECT_EQ(frames[2].flags, kFlagRemote);
    for (const FrameItem& f : frames) EXPECT_EQ(f.timestamp, 5000u);
    EXPECT_EQ(frames[1].id, 0x123u);
    EXPECT_EQ(frames[1].data[0], 0xAB);
}

TEST(SimRelay, PacketsHoldAsManyFramesAsTheDevicePutsInOne) {
    const RelayPlan plan{{{0, 1}}};
    std::vector<FrameItem> fd(10, Frame(0, 0x55, kFlagFd | kFlagBrs));
    DecodedPacket decoded;
    ASSERT_TRUE(DecodePacket(BuildFramePacket(PACKET_TYPE_CANFD, fd), &decoded));
    EXPECT_EQ(RelayedFrames(decoded, plan, 0).size(), 2u);  // 20 frames, 18 to a packet
    EXPECT_EQ(Relayed(fd, PACKET_TYPE_CANFD, plan).size(), 20u);
    // A packet that carries no frames relays to nothing.
    DecodedPacket other;
    ASSERT_TRUE(DecodePacket(BuildDevReqPacket(0, 1), &other));
    EXPECT_TRUE(RelayedFrames(other, plan, 0).empty());
}

TEST(SimRelay, CommandLine) {
    CliOptions o;
    std::string error;
    // The copies stand on both sides of --relay, so neither order may lose one, and they are kept
    // in the order given.
    ASSERT_TRUE(ParseCommandLine(
        {"--tcp-listen", "127.0.0.1:0", "--relay-copy", "0:1", "--relay", "--relay-copy", "1:0"}, &o, &error))
        << error;
    ASSERT_TRUE(o.relay);
    EXPECT_EQ(o.relay->copies, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}, {1, 0}}));
    // A missing second number, a value beyond 255, letters, a third part and a negative number.
    // Fresh options each time keep one refusal from affecting the next.
    for (const char* bad : {"1", "1:256", "a:b", "1:2:3", "-1:2"}) {
        CliOptions refused;
        EXPECT_FALSE(ParseCommandLine({"--tcp-listen", "127.0.0.1:0", "--relay-copy", bad}, &refused, &error)) << bad;
    }
}

}  // namespace
}  // namespace ternlink::sim
