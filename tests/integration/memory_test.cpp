// A process that keeps opening, streaming into and closing devices stays flat: what
// grows while frames pile up (receive queues, decoder rings, inflation buffers) goes
// back to the system when the devices close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TERNLINK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TERNLINK_SANITIZED 1
#endif
#endif

namespace ternlink::test {
namespace {

// Resident bytes of this process.
uint64_t ResidentBytes() {
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryReturned, EightDevicesStreamedAndClosedTwentyTimesLeaveTheProcessFlat) {
#ifdef TERNLINK_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
    constexpr int kCycles = 20;
    constexpr uint32_t kDevices = 8;
    constexpr uint32_t kFrames = 240000;  // a device, left unread
    constexpr uint64_t kSlack = 8u << 20;
    uint64_t afterFirst = 0;
    uint64_t peak = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        {
            std::vector<std::unique_ptr<SimDevice>> devices;
            for (uint32_t d = 0; d < kDevices; ++d) {
                devices.push_back(std::make_unique<SimDevice>(Link::kTcpClient, 48, d));
                ASSERT_TRUE(devices.back()->Start(0));
                ASSERT_EQ(YCAN_StartCAN(devices.back()->Channel(1)), 1u);
            }
            // Some cycles go through the inflation buffer, in large packets (each
            // compressed packet costs the simulator a zlib stream).
            sim::TrafficPlan plan;
            plan.channels = {0, 1};
            plan.compress = cycle % 5 == 1;
            plan.itemsPerPacket = plan.compress ? 600 : 60;
            plan.count = kFrames / plan.itemsPerPacket;
            for (auto& device : devices) {
                ASSERT_TRUE(device->sim->StartTraffic(plan));
            }
            for (auto& device : devices) {
                ASSERT_TRUE(device->sim->WaitTrafficDone(std::chrono::seconds(30)));
            }
            // Every frame is filed (the queues have grown) before the devices close.
            for (auto& device : devices) {
                const auto filed = [&] {
                    return YCAN_GetReceiveNum(device->Channel(0), 0) + YCAN_GetReceiveNum(device->Channel(1), 0);
                };
                EXPECT_TRUE(
                    WaitUntil([&] { return filed() >= kFrames; }, std::chrono::seconds(30), "every frame filed"));
                ASSERT_EQ(filed(), kFrames);
            }
            peak = std::max(peak, ResidentBytes());
        }
        if (cycle == 0) {
            afterFirst = ResidentBytes();
        }
    }
    const uint64_t afterLast = ResidentBytes();
    EXPECT_LT(afterLast, afterFirst + kSlack)
        << "resident after the first close " << (afterFirst >> 20) << " MiB, after the last " << (afterLast >> 20)
        << " MiB, peak " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace ternlink::test
