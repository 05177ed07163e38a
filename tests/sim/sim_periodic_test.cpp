// The simulator playing its periodic-send table: entries stored from the library's
// packets go on the bus at their interval while a peer is connected, as the verbose
// log and the relay show.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "device_sim.h"
#include "platform/mutex.h"
#include "relay.h"
#include "sim_test_util.h"
#include "support/wait.h"

namespace ternlink::sim {
namespace {

using namespace std::chrono_literals;
using test::PeerSocket;

// Builds an entry whose interval is held in tenths of a millisecond in the frame's timestamp: 50
// ms is stored as 500. An interval of 0 leaves the entry without a period.
AutoSendItem Entry(uint8_t index, uint8_t enable, uint32_t id, uint32_t intervalMs) {
    AutoSendItem item;
    item.index = index;
    item.enable = enable;
    item.intervalLow = static_cast<uint16_t>(intervalMs);
    item.itemFlags = kAutoSendTenths;
    item.frame.timestamp = intervalMs * 10;
    item.frame.id = id;
    item.frame.channel = 1;
    item.frame.len = 2;
    item.frame.data[0] = 0x11;
    item.frame.data[1] = 0x22;
    return item;
}

SimConfig Verbose(std::function<void(const std::string&)> log) {
    SimConfig config;
    config.log = std::move(log);
    config.logPackets = true;
    return config;
}

// The tests judge playing by the simulator's log, which the callback collects in lines_. The
// callback and the test can run at the same time, so both take logMutex_.
class SimPeriodicTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.Start(&error)) << error;
        Connect();
    }

    void Connect() {
        // The count never goes back, so the wait is for one more than before. This lets a test
        // call Connect again after closing its peer.
        const uint32_t before = sim_.ConnectionCount();
        peer_ = PeerSocket::Tcp(sim_.LocalEndpoint());
        ASSERT_TRUE(peer_.valid());
        ASSERT_TRUE(sim_.WaitForConnectionCount(before + 1, 5s));
    }

    // Sends the entries and waits until the device has taken them.
    void Store(std::vector<AutoSendItem> items) {
        // Counting relative to the packets already recorded makes repeated calls wait for their
        // own packet and not for an earlier one.
        const size_t before = sim_.ReceivedOfType(PACKET_TYPE_AUTO_SEND).size();
        ASSERT_TRUE(peer_.Send(BuildAutoSendPacket(items)));
        ASSERT_TRUE(sim_.WaitForPackets(PACKET_TYPE_AUTO_SEND, before + 1, 5s));
    }

    // Played lines so far that contain the text.
    size_t Played(const std::string& text) {
        platform::MutexLock lock(logMutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            // rfind with position 0 matches at the start of the line only. The prefix keeps other
            // log lines, such as those about received packets, out of the count.
            return line.rfind("auto-send ", 0) == 0 && line.find(text) != std::string::npos;
        }));
    }

    std::vector<std::string> PlayedLines() {
        platform::MutexLock lock(logMutex_);
        std::vector<std::string> out;
        std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                     [](const std::string& line) { return line.rfind("auto-send ", 0) == 0; });
        return out;
    }

    // The mutex and the lines are declared before sim_, so they exist before the callback can run
    // and are destroyed only after the simulator is gone.
    platform::Mutex logMutex_;
    std::vector<std::string> lines_ TL_GUARDED_BY(logMutex_);
    DeviceSim sim_{Verbose([this](const std::string& line) {
        platform::MutexLock lock(logMutex_);
        lines_.push_back(line);
    })};
    PeerSocket peer_;
};

TEST_F(SimPeriodicTest, PlaysEnabledEntriesAtTheirInterval) {
    // The four entries cover the cases: index 0 plays and asks for an echo, 1 is disabled, 2 gives
    // its interval in whole milliseconds, and 3 is enabled without an interval.
    AutoSendItem asksEcho = Entry(0, 1, 0x321, 50);
    asksEcho.frame.flags = kFlagEchoRequest;
    AutoSendItem plainUnit = Entry(2, 1, 0x323, 0);
    plainUnit.itemFlags = 0;
    plainUnit.frame.timestamp = 100;  // 100 ms, not in tenths
    Store({asksEcho, Entry(1, 0, 0x322, 50), plainUnit, Entry(3, 1, 0x324, 0)});
    std::this_thread::sleep_for(1s);

    // One second holds about 20 periods of 50 ms and about 10 of 100 ms. The wide bounds allow for
    // a busy machine but still catch an interval read in the wrong unit.
    EXPECT_GE(Played("id=0x321"), 10u);
    EXPECT_LE(Played("id=0x321"), 30u);
    EXPECT_GE(Played("id=0x323"), 4u);
    EXPECT_LE(Played("id=0x323"), 15u);
    EXPECT_EQ(Played("id=0x322"), 0u) << "disabled";
    EXPECT_EQ(Played("id=0x324"), 0u) << "no interval";
    const std::vector<std::string> lines = PlayedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "auto-send index=0 ch=1 id=0x321 flags=0x0000 len=2 data=11 22")
        << "the frame as it goes on the bus, without the echo request";
    // Disabled entries and those without an interval stay in the table even though they do not
    // play.
    EXPECT_EQ(sim_.WithModel([](DeviceModel& m) { return m.AutoSendTable(1).size(); }), 4u);

    // Disabled and replaced entries: the old frames stop once the device took the packet.
    Store({Entry(0, 0, 0x321, 50), Entry(2, 1, 0x325, 50)});
    // The counts are taken after Store has returned, so the packet has been recorded and any later
    // line of the old ids would be a failure. The 300 ms cover about six periods of 50 ms.
    const size_t stopped = Played("id=0x321");
    const size_t replaced = Played("id=0x323");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Played("id=0x321"), stopped);
    EXPECT_EQ(Played("id=0x323"), replaced);
    EXPECT_GE(Played("index=2 ch=1 id=0x325"), 2u);
}

TEST_F(SimPeriodicTest, NothingPlaysWithoutAPeer) {
    Store({Entry(0, 1, 0x321, 20)});
    // A frame must have played first; otherwise the silence checked below would prove nothing.
    ASSERT_TRUE(test::WaitUntil([&] { return Played("id=0x321") > 0; }, test::kWaitLimit, "a played frame"));

    peer_ = PeerSocket();
    ASSERT_TRUE(test::WaitUntil([&] { return !sim_.IsConnected(); }, test::kWaitLimit, "the connection closed"));
    const size_t atClose = Played("id=0x321");
    // About 15 periods of 20 ms pass here without a peer.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Played("id=0x321"), atClose);

    // The device keeps its table: a new peer hears it again.
    Connect();
    EXPECT_TRUE(
        test::WaitUntil([&] { return Played("id=0x321") > atClose; }, test::kWaitLimit, "a frame played again"));
    sim_.Stop();
    const size_t atStop = Played("id=0x321");
    // Five periods after Stop, the count must not have moved.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Played("id=0x321"), atStop);
}

// Two clients of a relay: what one client's device plays comes back to both as received
// frames, on the copied channel too.
TEST(SimPeriodicRelay, PlayedFramesAreRelayedToEveryClient) {
    RelaySetup setup;
    // Frames on channel 1 are copied to channel 4, so each played frame reaches a client as two.
    setup.plan.copies = {{1, 4}};
    std::promise<Endpoint> bound;
    // The callback hands the bound address from the relay's thread to the test, which cannot
    // connect before it has it.
    setup.ready = [&](const Endpoint& local) {
        bound.set_value(local);
        return true;
    };
    std::atomic<bool> stop{false};
    std::thread relay([&] { RunRelay(setup, stop); });
    auto bound_future = bound.get_future();
    const bool ready = bound_future.wait_for(5s) == std::future_status::ready;
    if (!ready) {
        // The relay's thread uses setup, stop and bound by reference, so it has to end before FAIL
        // leaves the function and destroys them.
        stop = true;
        relay.join();
        FAIL() << "the relay did not start";
    }
    const Endpoint local = bound_future.get();
    PeerSocket first = PeerSocket::Tcp(local);
    PeerSocket second = PeerSocket::Tcp(local);
    AutoSendItem entry = Entry(0, 1, 0x456, 20);
    entry.frame.flags = kFlagEchoRequest;
    // The outcome is kept and checked after the join, so a failed send does not end the test while
    // the relay is still running.
    const bool sent = first.valid() && second.valid() && first.Send(BuildAutoSendPacket(std::span(&entry, 1)));

    // The entry repeats every 20 ms, so a client the relay accepts a little later still gets a
    // played frame.
    for (PeerSocket* client : {&first, &second}) {
        if (!sent) break;
        SCOPED_TRACE(client == &first ? "the client that stored the entry" : "the other client");
        const auto packet = client->NextOfType(PACKET_TYPE_CAN);
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->frames.size(), 2u);
        EXPECT_EQ(packet->frames[0].id, 0x456u);
        EXPECT_EQ(packet->frames[0].channel, 1);
        // The entry asked for an echo, but a played frame reaches both clients with neither the
        // request nor the echo mark, the client that stored it included.
        EXPECT_EQ(packet->frames[0].flags, 0) << "received, not an echo";
        EXPECT_EQ(packet->frames[1].channel, 4);
        EXPECT_EQ(packet->frames[1].data[1], 0x22);
    }
    stop = true;
    relay.join();
    EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace ternlink::sim
