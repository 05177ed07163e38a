// The other connection modes, each with a plain socket in the library's place: the
// simulator connecting to a TCP server (and reconnecting), UDP unicast on loopback, and
// multicast inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include "device_sim.h"
#include "sim_json.h"
#include "sim_test_util.h"
#include "support/netns.h"

namespace ternlink::sim {
namespace {

using namespace std::chrono_literals;
using test::PeerSocket;
using test::Request;

// One echo exchange: a frame that asks for an echo comes back marked as one.
::testing::AssertionResult EchoRoundTrip(PeerSocket& peer, uint32_t id) {
    // The result carries its reason, so EXPECT_TRUE prints which step failed, while the multicast
    // scenario can use it as a plain condition.
    FrameItem item;
    item.id = id;
    item.flags = kFlagEchoRequest;
    item.len = 2;
    if (!peer.Send(BuildFramePacket(PACKET_TYPE_CAN, {&item, 1})))
        return ::testing::AssertionFailure() << "send failed";
    const auto echo = peer.NextOfType(PACKET_TYPE_CAN);
    if (!echo) return ::testing::AssertionFailure() << "no echo";
    // The flags must equal kFlagEcho exactly: the echo request has to be gone and no other bit may
    // appear.
    if (echo->frames.size() != 1 || echo->frames[0].id != id || echo->frames[0].flags != kFlagEcho) {
        return ::testing::AssertionFailure() << "wrong echo";
    }
    return ::testing::AssertionSuccess();
}

TEST(SimConnectMode, ConnectsToTheLibraryAndReconnectsWhenDropped) {
    std::string error;
    // The listener comes first because its port is chosen by the system and the simulator needs it
    // in its settings.
    SimSocket listener = ListenTcp({"127.0.0.1", 0}, 4, &error);
    ASSERT_TRUE(listener.valid()) << error;

    SimConfig config;
    config.mode = SimMode::kTcpConnect;
    config.remote = listener.LocalEndpoint();
    // A short interval keeps the reconnect quick, and the check after StopListening below depends
    // on it.
    config.reconnectMs = 20;
    DeviceSim sim(config);
    ASSERT_TRUE(sim.Start(&error)) << error;

    PeerSocket first(AcceptTcp(listener, 5000, nullptr), std::nullopt);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(sim.WaitForConnectionCount(1, 5s));
    EXPECT_TRUE(EchoRoundTrip(first, 0x11));

    // Assigning an empty socket closes the old one, which is what the simulator sees as a dropped
    // connection. The listener stays open, so the next attempt finds it.
    first = PeerSocket();  // the library drops the connection
    PeerSocket second(AcceptTcp(listener, 5000, nullptr), std::nullopt);
    ASSERT_TRUE(second.valid()) << "the device connects again";
    // The count adds up over the simulator's life: 1, then 2 after the drop, then 3 after the
    // restart.
    ASSERT_TRUE(sim.WaitForConnectionCount(2, 5s));
    EXPECT_TRUE(EchoRoundTrip(second, 0x22));

    // Gone: the connection is dropped and no new attempt is made until the restart.
    sim.StopListening();
    EXPECT_TRUE(second.WaitClosed());
    // The wait of 200 spans ten reconnect intervals of 20, so a simulator that was still trying
    // would have shown up here.
    EXPECT_FALSE(AcceptTcp(listener, 200, nullptr).valid());
    ASSERT_TRUE(sim.RestartListening());
    PeerSocket third(AcceptTcp(listener, 5000, nullptr), std::nullopt);
    ASSERT_TRUE(third.valid());
    ASSERT_TRUE(sim.WaitForConnectionCount(3, 5s));
    EXPECT_TRUE(EchoRoundTrip(third, 0x33));
}

TEST(SimConnectMode, RefusesIncompleteSettings) {
    SimConfig config;
    // The remote endpoint is left unset, and without it there is nothing to connect to. Start has
    // to fail and say why.
    config.mode = SimMode::kTcpConnect;
    DeviceSim sim(config);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_FALSE(error.empty());
}

TEST(SimUdpMode, ExchangesDatagramsWithTheLibrarysPort) {
    // Each side needs the other's port, and both are picked by the system. The library's socket is
    // bound first so that its port can go into the configuration; the simulator's port is handed
    // back after Start.
    PeerSocket library = PeerSocket::Udp({"127.0.0.1", 0}, std::nullopt);
    ASSERT_TRUE(library.valid());

    SimConfig config;
    config.mode = SimMode::kUdp;
    config.local = {"127.0.0.1", 0};
    config.remote = library.local();
    DeviceSim sim(config);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    // No handshake takes place in this mode, so a configured destination counts as connected
    // before any datagram has passed.
    EXPECT_TRUE(sim.IsConnected()) << "the destination is configured";
    library.set_send_to(sim.LocalEndpoint());

    ASSERT_TRUE(library.Send(Request(2, 9, 1, {})));
    const auto answer = library.NextOfType(PACKET_TYPE_REQUEST);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request->tid, 9);
    EXPECT_EQ(library.last_sender(), sim.LocalEndpoint()) << "answers come from the device's own port";
    EXPECT_TRUE(EchoRoundTrip(library, 0x44));

    TrafficPlan plan;
    plan.kinds = {TrafficKind::kCanFd};
    plan.count = 10;
    ASSERT_TRUE(sim.StartTraffic(plan, &error)) << error;
    // Each packet holds one frame here, so packet n carries sequence n. Next takes whatever
    // arrives, which works because the answer and the echo have been read already.
    for (uint32_t seq = 0; seq < 10; ++seq) {
        const auto p = library.Next();
        ASSERT_TRUE(p) << seq;
        EXPECT_EQ(FrameSequence(p->frames.at(0)), seq);
    }
}

TEST(SimUdpMode, LearnsTheDestinationFromTheFirstDatagram) {
    SimConfig config;
    config.mode = SimMode::kUdp;
    config.local = {"127.0.0.1", 0};
    DeviceSim sim(config);
    ASSERT_TRUE(sim.Start());
    // Without a configured destination the simulator starts but has no peer, and sending reports
    // failure until a datagram comes in.
    EXPECT_FALSE(sim.IsConnected());
    EXPECT_FALSE(sim.SendPacket(BuildDevResPacket(0))) << "nowhere to send yet";

    PeerSocket library = PeerSocket::Udp({"127.0.0.1", 0}, sim.LocalEndpoint());
    ASSERT_TRUE(library.Send(BuildDevReqPacket(0, 1)));
    EXPECT_TRUE(library.NextOfType(PACKET_TYPE_DEV_RES));
    // The reply went to the learned address, so by the time it has been read the peer is set and
    // no further wait is needed. Learning it counts as one connection.
    EXPECT_EQ(sim.Peer(), library.local());
    EXPECT_EQ(sim.ConnectionCount(), 1u);
}

// ---- multicast, inside a network namespace of its own ----

constexpr const char* kGroup = "239.7.7.7";

// The scenario run in the namespace; "" on success, else what went wrong.
std::string MulticastScenario() {
    std::string error;
    PeerSocket library = PeerSocket::Udp({"0.0.0.0", 0}, std::nullopt);
    if (!library.valid() || !JoinMulticast(library.socket(), kGroup, "", &error)) return "library join: " + error;

    SimConfig config;
    config.mode = SimMode::kMulticast;
    config.local = {"0.0.0.0", 0};
    // Both sockets use the same group but different ports. Each sends to the group on the other's
    // port, so neither receives its own datagrams.
    config.remote = {kGroup, library.local().port};
    DeviceSim sim(config);
    if (!sim.Start(&error)) return "start: " + error;
    // The simulator's port is known only once it has started.
    library.set_send_to({kGroup, sim.LocalEndpoint().port});

    if (!library.Send(Request(1, 77, 1, {}))) return "send failed";
    const auto answer = library.NextOfType(PACKET_TYPE_REQUEST);
    // The tid 77 ties the answer to this request.
    if (!answer || answer->request->tid != 77) return "no identity answer through the group";
    if (!EchoRoundTrip(library, 0x55)) return "no echo through the group";

    TrafficPlan plan;
    plan.count = 5;
    if (!sim.StartTraffic(plan, &error)) return error;
    for (uint32_t seq = 0; seq < 5; ++seq) {
        // With one frame per packet, the first frame of packet n must carry sequence n; a lost or
        // reordered packet ends the scenario.
        const auto p = library.NextOfType(PACKET_TYPE_CAN);
        if (!p || FrameSequence(p->frames.at(0)) != seq) return "traffic packet " + std::to_string(seq) + " missing";
    }
    return "";
}

TEST(SimMulticastMode, ExchangesThroughAGroupInANamespace) {
    // The first run only starts the test again inside a namespace of its own; there the condition
    // holds and the scenario runs. This keeps group traffic off the host's network.
    if (!test::InOwnNetworkNamespace()) return test::RerunInOwnNetworkNamespace();
    EXPECT_EQ(MulticastScenario(), "");
}

TEST(SimMulticastMode, RefusesAnAddressOutsideTheGroupRange) {
    SimConfig config;
    config.mode = SimMode::kMulticast;
    config.remote = {"127.0.0.1", 5000};
    DeviceSim sim(config);
    EXPECT_FALSE(sim.Start());
}

}  // namespace
}  // namespace ternlink::sim
