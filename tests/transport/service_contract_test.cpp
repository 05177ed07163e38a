// What the services with a destination have in common before they run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "transport/tcp_client.h"
#include "transport/udp_service.h"
#include "transport_test_support.h"

namespace ternlink::testing {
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

}  // namespace
}  // namespace ternlink::testing
