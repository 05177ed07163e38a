// The registry: keys, shared references and concurrent opens.
#include "api/device_manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ternlink {
namespace {

// Exercises a registry that hands out shared devices by type and index. Every test builds its own
// registry, so no device carries over from one to the next. The cases open, find and close by key,
// then probe the model defaults, the index limit, lifetime after a close and racing opens.
TEST(DeviceManager, OpenCloseFindByKey) {
    DeviceManager registry;
    auto a = registry.Open(48, 0, 0);
    ASSERT_TRUE(a);
    // The third argument changes from 0 to 999 and the device stays the same, so it is no part of
    // the key.
    EXPECT_EQ(registry.Open(48, 0, 999), a) << "a second open returns the same device";
    auto b = registry.Open(49, 0, 0);
    ASSERT_TRUE(b);
    EXPECT_NE(a, b) << "the key holds the type";
    EXPECT_FALSE(b->IsTcp());

    EXPECT_FALSE(registry.Find(48, 1));
    EXPECT_FALSE(registry.Find(48, 1)) << "a find adds nothing";
    EXPECT_TRUE(registry.Close(48, 0));
    EXPECT_FALSE(registry.Close(48, 0));
    EXPECT_FALSE(registry.Find(48, 0));
    EXPECT_EQ(registry.Find(49, 0), b);
}

TEST(DeviceManager, UnknownTypeOpensWithDefaultsAndLargeIndexIsRefused) {
    DeviceManager registry;
    auto device = registry.Open(99, 0, 0);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->CanChannelCount(), 2u);
    EXPECT_EQ(device->LinChannelCount(), 4u);
    EXPECT_EQ(device->DevTypeName(), "TERNLINK");
    EXPECT_TRUE(device->IsTcp());

    EXPECT_TRUE(registry.Open(48, 255, 0));
    // A handle is (type << 16) | (index << 8), which leaves the index one byte. 255 fits; 256
    // would carry into the type bits.
    EXPECT_FALSE(registry.Open(48, 256, 0)) << "a handle could not address it";
    EXPECT_FALSE(registry.Find(48, 256));
}

TEST(DeviceManager, CloseLeavesDeviceToTheLastReference) {
    DeviceManager registry;
    std::weak_ptr<Device> watch;
    {
        auto inFlight = registry.Find(48, 0);
        EXPECT_FALSE(inFlight);
        inFlight = registry.Open(48, 0, 0);
        // The weak reference does not extend the device's life, so its expiry after the block
        // shows that nothing else still holds the device.
        watch = inFlight;
        EXPECT_TRUE(registry.Close(48, 0));
        EXPECT_FALSE(watch.expired()) << "a call in flight keeps it alive";
    }
    EXPECT_TRUE(watch.expired());
}

TEST(DeviceManager, ConcurrentOpensOfOneKeyGetOneDevice) {
    DeviceManager registry;
    std::vector<std::shared_ptr<Device>> got(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        // Each thread writes only its own element, so the vector needs no lock; i is captured by
        // value because the loop goes on changing it.
        threads.emplace_back([&, i] { got[i] = registry.Open(64, 3, 0); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& device : got) {
        EXPECT_EQ(device, got[0]);
    }
}

}  // namespace
}  // namespace ternlink
