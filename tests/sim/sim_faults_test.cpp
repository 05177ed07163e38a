// Faults on demand: connections closed and listening stopped, garbage and damaged check
// bytes between packets, packets split across sends, stalls; and damage the device
// meets in what it receives.
#include <gtest/gtest.h>

#include <thread>

#include "device_sim.h"
#include "sim_test_util.h"
#include "support/wait.h"
#include "traffic.h"

namespace ternlink::sim {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::PeerSocket;
using test::Request;

// Each test gets its own device with one client already connected, so faults and counters start
// fresh.
class SimFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Must come before Connect, which asks the running device for its endpoint.
        ASSERT_TRUE(sim_.Start(&error)) << error;
        Connect();
    }

    // A fresh connection, accepted by the device (it replaces the one before).
    void Connect() {
        peer_ = PeerSocket::Tcp(sim_.LocalEndpoint());
        ASSERT_TRUE(peer_.valid());
        // The count covers connections since the start, so it goes up by one with each. Waiting
        // for it makes sure the device has taken the new connection before a test sends or sets
        // faults.
        ASSERT_TRUE(sim_.WaitForConnectionCount(++connections_, 5s));
    }

    // Asks for keep-alive answers, the smallest exchange there is.
    void SendKeepAlives(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(peer_.Send(BuildDevReqPacket(0, static_cast<uint64_t>(i))));
    }

    // Success once the device has handed over n packets in all.
    ::testing::AssertionResult WaitSent(uint64_t n) {
        // The count is cumulative. A test that wants n further packets reads PacketsSent first and
        // adds to it.
        return test::WaitUntil([&] { return sim_.PacketsSent() >= n; }, 5s, std::to_string(n) + " packets sent");
    }

    DeviceSim sim_{SimConfig{}};
    PeerSocket peer_;
    // Connections made so far. A test that connects without Connect() must raise it too, or the
    // next wait would be satisfied too early.
    uint32_t connections_ = 0;
};

TEST_F(SimFaultTest, CloseConnectionThenTheLibraryReconnects) {
    sim_.CloseConnection();
    EXPECT_TRUE(peer_.WaitClosed());
    EXPECT_FALSE(sim_.IsConnected());
    Connect();
    SendKeepAlives(1);
    EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES));
}

TEST_F(SimFaultTest, DropAfterClosesEachConnectionAfterItsPacketsAndTrafficGoesOn) {
    FaultPlan faults;
    // Six packets at three per connection need exactly two connections. The first is the one
    // opened by SetUp.
    faults.dropAfter = 3;
    sim_.SetFaults(faults);
    TrafficPlan plan;
    plan.count = 6;
    ASSERT_TRUE(sim_.StartTraffic(plan));
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection + 1));
        for (uint32_t i = 0; i < 3; ++i) {
            const auto p = peer_.NextOfType(PACKET_TYPE_CAN);
            ASSERT_TRUE(p);
            // Numbering runs on over the drop: 0 to 2 on the first connection, 3 to 5 on the
            // second.
            EXPECT_EQ(FrameSequence(p->frames.at(0)), connection * 3 + i) << "none lost at the drop";
        }
        EXPECT_TRUE(peer_.WaitClosed()) << "closed after exactly three packets";
        if (connection == 0) {
            // The device may send this connection's three packets and drop it before
            // the wait looks, so the wait asks only that it was accepted.
            peer_ = PeerSocket::Tcp(sim_.LocalEndpoint());
            ASSERT_TRUE(peer_.valid());
            const uint32_t accepted = ++connections_;
            ASSERT_TRUE(
                test::WaitUntil([&] { return sim_.ConnectionCount() >= accepted; }, 5s, "the second connection"));
        }
    }
    EXPECT_TRUE(sim_.WaitTrafficDone(5s));
}

// Traffic paced at four packets a second that nobody hears for a second: the peer
// that comes then gets the rate, not the four packets that were due meanwhile.
TEST(SimTrafficPace, ALatePeerGetsTheRateNotTheOverduePackets) {
    // Builds its own device because the fixture would connect a client at once, and this test
    // needs a time with none.
    DeviceSim sim{SimConfig{}};
    ASSERT_TRUE(sim.Start());
    TrafficPlan plan;
    plan.packetsPerSecond = 4;
    plan.count = 10;
    ASSERT_TRUE(sim.StartTraffic(plan));
    std::this_thread::sleep_for(1s);
    PeerSocket late = PeerSocket::Tcp(sim.LocalEndpoint());
    ASSERT_TRUE(late.valid());
    const auto first = late.NextOfType(PACKET_TYPE_CAN);
    ASSERT_TRUE(first);
    // Packets due while nobody was connected are held back, not used up, so numbering still starts
    // at 0.
    EXPECT_EQ(FrameSequence(first->frames.at(0)), 0u);
    // 100 ms is well below the 250 ms between packets at four a second, so anything that arrives
    // here is an overdue packet sent in a burst.
    EXPECT_FALSE(late.NextOfType(PACKET_TYPE_CAN, 100ms)) << "the next one is 250 ms away";
    const auto second = late.NextOfType(PACKET_TYPE_CAN);
    ASSERT_TRUE(second);
    EXPECT_EQ(FrameSequence(second->frames.at(0)), 1u);
    sim.Stop();
}

TEST_F(SimFaultTest, StopAndRestartListeningOnTheSamePort) {
    // Taken while the device still listens; the restart has to come back on this same endpoint for
    // a library to find it.
    const Endpoint where = sim_.LocalEndpoint();
    ASSERT_TRUE(sim_.StopListening());
    // Stopping closes the open connection too, not just the listening socket.
    EXPECT_TRUE(peer_.WaitClosed());
    std::string error;
    EXPECT_FALSE(ConnectTcp(where, 1000, &error).valid()) << "nobody listens";

    ASSERT_TRUE(sim_.RestartListening(&error)) << error;
    EXPECT_EQ(sim_.LocalEndpoint(), where);
    Connect();
    SendKeepAlives(1);
    EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES));
}

TEST_F(SimFaultTest, DamageBetweenPacketsCostsOnlyTheDamagedOnes) {
    struct Case {
        const char* name;
        FaultPlan faults;
        int answers;  // of 4 keep-alive answers, how many arrive
        PacketStream::Damage damage;
    };
    // Answers have seven bytes. Three garbage bytes before four answers make 12 skipped. 55 07
    // goes out twice, each time one bad head and one skipped byte. Two answers with a wrong check
    // byte cost six bytes each, again 12. Splitting at 1 and 4 sends pieces of 1, 3 and 3 bytes
    // and loses nothing.
    const Case cases[] = {
        {"garbage before every packet", {.garbage = Hex("00 FF 13"), .garbageEvery = 1}, 4, {12, 0, 0}},
        {"garbage holding a start byte", {.garbage = Hex("55 07"), .garbageEvery = 2}, 4, {2, 2, 0}},
        {"every second check byte damaged", {.damageEvery = 2}, 2, {12, 0, 2}},
        {"split into three sends", {.splitAt = {1, 4}, .splitPauseMs = 5}, 4, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer comes with a new stream, so its damage counters start from zero for the case.
        Connect();
        const uint64_t sent = sim_.PacketsSent();
        sim_.SetFaults(c.faults);
        SendKeepAlives(4);
        for (int i = 0; i < c.answers; ++i) EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES)) << i;
        // The fourth answer may be one the peer discards, so only the device's own count tells
        // that it has gone out. Clearing the faults before that could let it through undamaged.
        ASSERT_TRUE(WaitSent(sent + 4));
        sim_.SetFaults({});
        // A clean marker after the damaged ones shows that nothing else came.
        SendKeepAlives(1);
        EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES));
        // Read after the marker was cut: bytes arrive in order, so everything sent before it has
        // been counted by now.
        EXPECT_EQ(peer_.stream().damage().skippedBytes, c.damage.skippedBytes);
        EXPECT_EQ(peer_.stream().damage().badHeads, c.damage.badHeads);
        EXPECT_EQ(peer_.stream().damage().badChecks, c.damage.badChecks);
        EXPECT_EQ(peer_.stream().Buffered(), 0u);
    }
}

TEST_F(SimFaultTest, SplitPacketArrivesInPieces) {
    // The answer has seven bytes, so the pieces are 3 and 4. The long pause keeps the two from
    // being read together.
    sim_.SetFaults({.splitAt = {3}, .splitPauseMs = 300});
    SendKeepAlives(1);
    ASSERT_EQ(WaitReadable(peer_.socket().fd(), 5000), 1);
    uint8_t first[16];
    // Reads the socket directly, since the packet stream would hide the pieces. The buffer could
    // take the whole packet, so a result of 3 proves the pause.
    EXPECT_EQ(Receive(peer_.socket(), first, sizeof first), 3) << "only the first piece is there yet";
    ASSERT_EQ(WaitReadable(peer_.socket().fd(), 5000), 1);
    uint8_t rest[16];
    EXPECT_EQ(Receive(peer_.socket(), rest, sizeof rest), 4);
    EXPECT_EQ(Bytes(first, first + 3), Hex("55 81 00"));
}

TEST_F(SimFaultTest, StalledDeviceAnswersAfterwards) {
    sim_.Stall(200ms);
    // Sent while the device stalls: the requests wait, and both are answered once it resumes.
    SendKeepAlives(2);
    EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES));
    EXPECT_TRUE(peer_.NextOfType(PACKET_TYPE_DEV_RES));
    EXPECT_TRUE(sim_.IsConnected());
}

TEST_F(SimFaultTest, RawBytesAndPacketsFromTheSimulator) {
    const Bytes golden = Hex("55 04 02 00 00 03 4F 4B 00 54");
    // Goes out as given, without header or check byte, so the peer has to skip both bytes to reach
    // the packet behind them.
    ASSERT_TRUE(sim_.SendRaw(Hex("AA BB")));
    ASSERT_TRUE(sim_.SendPacket(golden));
    const auto packet = peer_.Next();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->bytes, golden);
    EXPECT_EQ(peer_.stream().damage().skippedBytes, 2u);
}

TEST_F(SimFaultTest, CountsDamageInWhatItReceives) {
    const Bytes request = Request(1, 3, 1, {});
    Bytes damaged = request;
    damaged.back() ^= 0x01;
    Bytes stream = Hex("01 02 03");
    // One send holds garbage, a damaged request and the same request intact, so the device must
    // find its way back within a single stream.
    stream.insert(stream.end(), damaged.begin(), damaged.end());
    stream.insert(stream.end(), request.begin(), request.end());
    ASSERT_TRUE(peer_.Send(stream));
    const auto answer = peer_.NextOfType(PACKET_TYPE_REQUEST);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request->tid, 3);
    // Read after the answer, which shows that the device has already worked through the damage
    // before it.
    const PacketStream::Damage damage = sim_.ReceiveDamage();
    EXPECT_EQ(damage.badChecks, 1u);
    // Three garbage bytes plus the damaged request without its start byte, which is counted as a
    // bad check instead.
    EXPECT_EQ(damage.skippedBytes, 3u + request.size() - 1);
    EXPECT_TRUE(sim_.WaitForPackets(1, 5s));
    // The damaged request is not counted as received.
    EXPECT_EQ(sim_.ReceivedCount(), 1u);
}

}  // namespace
}  // namespace ternlink::sim
