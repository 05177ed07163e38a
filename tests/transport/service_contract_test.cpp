// What the services with a destination have in common before they run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "transport/tcp_client.h"
#include "transport/tcp_server.h"
#include "transport/udp_service.h"
#include "transport_test_support.h"

namespace ternlink::test {
namespace {

struct ServiceCase {
    const char* name;
    std::function<std::unique_ptr<IService>(const std::string& destIp)> make;
    std::string startLine;  // the error line of a start without destination
    std::string sendLine;   // the error line of a send before the start
};

const ServiceCase kServices[] = {
    {"TcpClient", [](const std::string& ip) { return std::make_unique<TcpClient>(ip, 5000); },
     "TcpClient::ConnectServer<#> : TCP connect :5000 failed, empty dest ip!\n",
     "TcpClient::SendData<#> : TCP send failed, not connect!\n"},
    {"UdpService", [](const std::string& ip) { return std::make_unique<UdpService>(0, ip, 5000, 1); },
     "UdpService::Start<#> : UDP connect :5000 failed, empty dest ip!\n",
     "UdpService::SendData<#> : UDP send failed, not connect!\n"},
};

TEST(Service, RefusesAnEmptyDestinationAndSendsBeforeTheStart) {
    for (const ServiceCase& c : kServices) {
        SCOPED_TRACE(c.name);
        auto log = CaptureLog();
        std::unique_ptr<IService> service = c.make("");
        EXPECT_FALSE(service->Start());
        EXPECT_FALSE(service->IsStarted());
        EXPECT_FALSE(service->SendData(Bytes("x"), 1));
        ASSERT_EQ(log->Lines().size(), 2u);
        EXPECT_EQ(Masked(log->Lines()[0]), "[ERR] " + c.startLine);
        EXPECT_EQ(Masked(log->Lines()[1]), "[ERR] " + c.sendLine);
        EXPECT_TRUE(service->Stop());
        EXPECT_TRUE(service->Stop());
    }
}

size_t Entries(const char* directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// Every service, run through start, traffic, a lost connection and stop, gives back all
// its descriptors and threads.
TEST(Service, LeavesNoDescriptorOrThreadBehind) {
    if (ps::kWindows) {
        GTEST_SKIP() << "counts the process's descriptors and threads in /proc, which only Linux has";
    }
    // A first thread makes a sanitizer start its own helper thread before the count.
    std::thread([] {}).join();
    const size_t descriptors = Entries("/proc/self/fd");
    const size_t threads = Entries("/proc/self/task");
    {
        auto log = CaptureLog();
        TestSocket listener = Listener();
        TcpClient client("127.0.0.1", listener.LocalPort());
        ASSERT_TRUE(client.Start());
        Accept(listener).Close();  // the client reconnects
        TestSocket second = Accept(listener);
        ASSERT_TRUE(second.valid());

        TcpServer server(0, 100);
        ASSERT_TRUE(server.Start());
        TestSocket a = ConnectTo(server.LocalPort());
        TestSocket b = ConnectTo(server.LocalPort());
        ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 2; }, kWait, "two clients"));
        a.Close();
        ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, kWait, "one client"));

        UdpService udp(0, "127.0.0.1", listener.LocalPort(), 1);
        ASSERT_TRUE(udp.Start());
        ASSERT_TRUE(udp.SendData(Bytes("x"), 1));

        EXPECT_TRUE(client.Stop());
        EXPECT_TRUE(server.Stop());
        EXPECT_TRUE(udp.Stop());
    }
    EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(Entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace ternlink::test
