/*
 * Runs UdpService against real sockets on loopback and checks what arrives, what is dropped and
 * what is logged. In the exchange tests a plain socket plays the device: it is bound first,
 * because its port becomes the service's destination and also the sender that the unicast filter
 * lets through. Services ask for port 0, so peers learn the real port from LocalPort() after
 * Start(). Received collects blocks through the receive callback, and tests wait on it before
 * judging the result. The multicast scenario runs in its own network namespace, since it inspects
 * the group memberships of lo.
 */
#include "transport/udp_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "transport_test_support.h"

namespace ternlink::test {
namespace {

TEST(UdpService, ClassifiesMulticastDestinations) {
    struct Case {
        const char* address;
        bool multicast;
    };
    const Case cases[] = {
        {"224.0.0.0", true},       {"239.255.255.255", true}, {"230.1.2.3", true},        {"223.255.255.255", false},
        {"240.0.0.0", false},      {"127.0.0.1", false},      {"255.255.255.255", false}, {"", false},
        {"not an address", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsMulticastAddress(c.address), c.multicast) << c.address;
    }
}

TEST(UdpService, ExchangesDatagramsWithTheDestination) {
    auto log = CaptureLog();
    TestSocket device = BoundSocket(false);
    Received received;
    UdpService service(0, "127.0.0.1", device.LocalPort(), 1);
    service.SetRecvCallback(received.Callback());
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(service.IsStarted());
    ASSERT_NE(service.LocalPort(), 0);

    ASSERT_TRUE(service.SendData(Bytes("abc"), 3));
    uint16_t from = 0;
    EXPECT_EQ(ReceiveDatagram(device, &from), "abc");
    // The datagram has to leave from the bound port, since that is where the device sends its
    // answer.
    EXPECT_EQ(from, service.LocalPort());

    // An empty datagram is no block.
    SendDatagram(device, service.LocalPort(), "");
    // Sent after the empty datagram from the same socket, so once these 5 bytes are recorded, a
    // block made from the empty one would show up in the count as well.
    SendDatagram(device, service.LocalPort(), "reply");
    const std::string sender = SenderOf(device.LocalPort());
    ASSERT_TRUE(received.WaitFrom(sender, 5));
    ASSERT_EQ(received.Blocks().size(), 1u);
    EXPECT_EQ(received.Blocks()[0].data, "reply");
    EXPECT_EQ(log->Count("[ERR]"), 0u);
}

TEST(UdpService, AcceptsUnicastDatagramsOnlyFromTheDestination) {
    TestSocket device = BoundSocket(false);
    const uint16_t devicePort = device.LocalPort();
    TestSocket otherPort = BoundSocket(false);
    TestSocket otherHost(ps::SocketCreate(false));
    // Takes the device's port on another address, so that only the host part of the sender
    // differs.
    const bool otherHostBound = ps::SocketBind(otherHost.fd(), Loopback("127.0.0.2"), devicePort) == 0;
    if (!otherHostBound) {
        // Windows binds a second loopback address to a port in use on the first; Wine
        // refuses it, so that case cannot be shown there.
        ASSERT_TRUE(ps::kWindows) << "binding 127.0.0.2:" << devicePort;
        std::printf("note: skipping the other-host case, 127.0.0.2 cannot take a port in use on 127.0.0.1 here\n");
    }
    struct Case {
        const char* name;
        const char* destIp;
        const TestSocket* from;
        bool delivered;
    };
    const Case cases[] = {
        {"the destination itself", "127.0.0.1", &device, true},
        {"same host, other port", "127.0.0.1", &otherPort, false},
        {"other host, same port", "127.0.0.1", &otherHost, false},
        {"leading zeros never match the sender's text", "127.000.0.1", &device, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from == &otherHost && !otherHostBound) {
            continue;
        }
        // Declared before the service and therefore destroyed after it, because the callback keeps
        // a pointer to this recorder.
        Received received;
        UdpService service(0, c.destIp, devicePort, 1);
        service.SetRecvCallback(received.Callback());
        ASSERT_TRUE(service.Start());
        SendDatagram(*c.from, service.LocalPort(), "probe");
        if (std::string(c.destIp) == "127.0.0.1") {
            // A datagram the filter always passes marks that the probe was handled.
            SendDatagram(device, service.LocalPort(), "mark");
            // The probe went out first, so an accepted one stands before the mark: the device case
            // records probe, mark; the other-port case records mark alone.
            ASSERT_TRUE(WaitUntil([&] { return !received.Blocks().empty() && received.Blocks().back().data == "mark"; },
                                  kWait, "the mark datagram"));
        } else {
            // With this destination text even a mark from the device would be dropped, so there is
            // nothing to wait for and a fixed pause stands in.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool gotProbe = false;
        for (const Received::Block& block : received.Blocks()) {
            EXPECT_EQ(block.sender, SenderOf(devicePort));
            gotProbe = gotProbe || block.data == "probe";
        }
        EXPECT_EQ(gotProbe, c.delivered);
    }
}

TEST(UdpService, PortInUseFailsAndAFreePortStillWorks) {
    UdpService first(0, "127.0.0.1", 9, 1);
    ASSERT_TRUE(first.Start());
    const uint16_t port = first.LocalPort();

    // Capture starts once the first service is running, so the counts below belong to the failed
    // bind.
    auto log = CaptureLog();
    UdpService second(port, "127.0.0.1", 9, 1);
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.IsStarted());
    EXPECT_EQ(log->Count(" : socket bind to port:" + std::to_string(port) +
                         " failed, err=" + std::to_string(ps::kSocketErrAddrInUse) + "!\n"),
              1u);
    EXPECT_EQ(log->Count("[ERR] UdpService::Start<"), 1u);
    EXPECT_EQ(log->Count(" : UDP socket bind local port : " + std::to_string(port) + " failed!\n"), 1u);

    UdpService third(0, "127.0.0.1", 9, 1);
    EXPECT_TRUE(third.Start());
}

TEST(UdpService, StopsOnceAndStartsAgain) {
    TestSocket device = BoundSocket(false);
    UdpService service(0, "127.0.0.1", device.LocalPort(), 1);
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(service.Stop());  // wakes the receive thread waiting for a datagram
    EXPECT_FALSE(service.IsStarted());
    EXPECT_EQ(service.LocalPort(), 0);
    EXPECT_TRUE(service.Stop());
    EXPECT_FALSE(service.SendData(Bytes("x"), 1));

    // The same object is started again. It was built with port 0, so its local port may differ
    // from before; the check relies on the device's port alone.
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.SendData(Bytes("again"), 5));
    EXPECT_EQ(ReceiveDatagram(device), "again");
}

TEST(UdpService, AMalformedDestinationFailsEverySend) {
    auto log = CaptureLog();
    UdpService service(0, "127.0.0.1.5", 9, 1);
    // Start succeeds although the destination has five parts; the bad address only shows when a
    // send needs it.
    ASSERT_TRUE(service.Start());
    EXPECT_FALSE(service.SendData(Bytes("x"), 1));
    EXPECT_EQ(log->Count(" : socket sent to failed, err=" + std::to_string(ps::kSocketErrAddrNotAvail) + "!\n"), 1u);
    EXPECT_EQ(log->Count("[ERR] UdpService::SendData<"), 1u);
    EXPECT_EQ(log->Count(" : UDP send failed!\n"), 1u);
}

TEST(UdpService, SendsRaceWithStop) {
    TestSocket device = BoundSocket(false);
    UdpService service(0, "127.0.0.1", device.LocalPort(), 1);
    ASSERT_TRUE(service.Start());
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 20000 && !done; ++i) {
                // The result is ignored, because a send that comes after the stop may fail.
                service.SendData(Bytes("x"), 1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(service.Stop());
    // Set only after Stop has returned, so the senders can keep calling throughout the stop and
    // just after it.
    done = true;
    for (std::thread& s : senders) {
        s.join();
    }
}

// ---- Multicast, inside a network namespace of the test's own ----------------------

constexpr const char* kGroup = "239.1.2.3";

// Whether the kernel lists the group among the memberships of lo.
bool LoopbackIsMemberOf(const char* group) {
    char hex[9];
    uint32_t address = cc_inet_addr(group);  // printed as the raw 32-bit value
    std::snprintf(hex, sizeof hex, "%08X", address);
    std::ifstream igmp("/proc/net/igmp");
    std::string line;
    bool inLoopback = false;
    while (std::getline(igmp, line)) {
        // Unindented lines name an interface and the indented lines after them list its groups, so
        // the flag holds until the next unindented line.
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            inLoopback = line.find("lo") != std::string::npos && line.find("lo") < 8;
        } else if (inLoopback && line.find(hex) != std::string::npos) {
            return true;
        }
    }
    // Also reached when the file cannot be opened, as the first getline then fails.
    return false;
}

void MulticastScenario() {
    auto log = CaptureLog();
    TestSocket listener = BoundSocket(false, "0.0.0.0");
    cc_socket_t listenerRecord = cc_socket_empty();
    listenerRecord.fd = listener.fd();
    ASSERT_EQ(cc_socket_add_membership(&listenerRecord, kGroup, 1), 0);

    Received received;
    UdpService service(0, kGroup, listener.LocalPort(), 1);
    service.SetRecvCallback(received.Callback());
    ASSERT_TRUE(service.Start());
    // A successful join is logged under the [ERR] tag too, so the later check for a clean run
    // searches for "failed" instead.
    EXPECT_EQ(log->Count("[ERR] cc_socket_add_membership<"), 2u);  // the listener's and the service's
    EXPECT_EQ(log->Count(" : UDP add membership to multicast addr : 239.1.2.3 success\n"), 2u);

    // Datagrams to the group arrive from any sender.
    TestSocket senderA = BoundSocket(false);
    TestSocket senderB = BoundSocket(false);
    // Aimed at the service's port rather than the listener's, so these datagrams do not get in the
    // way of the listener's read below.
    SendDatagram(senderA, service.LocalPort(), "from a", kGroup);
    SendDatagram(senderB, service.LocalPort(), "from b", kGroup);
    EXPECT_TRUE(received.WaitFrom(SenderOf(senderA.LocalPort()), 6));
    EXPECT_TRUE(received.WaitFrom(SenderOf(senderB.LocalPort()), 6));

    // What the service sends goes to the group.
    ASSERT_TRUE(service.SendData(Bytes("to group"), 8));
    EXPECT_EQ(ReceiveDatagram(listener), "to group");

    // After the listener and the service have left, nobody on lo is a member.
    ASSERT_EQ(cc_socket_drop_membership(&listenerRecord, kGroup), 0);
    // The listener has left, so the membership still listed is the service's, and Stop has to
    // remove it.
    EXPECT_TRUE(LoopbackIsMemberOf(kGroup));
    EXPECT_TRUE(service.Stop());
    EXPECT_FALSE(LoopbackIsMemberOf(kGroup));
    EXPECT_EQ(log->Count("failed"), 0u);

    // Leaving a group twice is reported.
    EXPECT_EQ(cc_socket_drop_membership(&listenerRecord, kGroup), 1);
    EXPECT_EQ(log->Count(" : cc_socket_setsockopt failed, err="), 1u);
    EXPECT_EQ(log->Count(" : UDP drop membership to multicast addr : 239.1.2.3 failed\n"), 1u);
}

TEST(UdpMulticast, JoinsReceivesFromAnySenderAndLeaves) {
    // Outside the namespace the test only hands over to the rerun. The scenario expects no other
    // process to hold the group on lo.
    if (!InOwnNetworkNamespace()) return RerunInOwnNetworkNamespace();
    MulticastScenario();
}

}  // namespace
}  // namespace ternlink::test
