// Loads a copy of the built shared library from a folder of its own, the way an
// application does, and checks the log file beside it and unload-time clean-up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

using OpenFn = uintptr_t (*)(uint32_t, uint32_t, uint32_t);
using CloseFn = uint32_t (*)(uintptr_t);

// Gives each test a private folder with a copy of the shared library, drives the copy through
// exports looked up by name and inspects the log file left in that folder. SetUp makes the folder,
// RunDevices loads, uses and unloads the library, LogLines reads the log afterwards and TearDown
// removes the folder. Whether the log file exists before the load decides what the test expects.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep folders apart when several tests run at once.
        dir = fs::temp_directory_path() / ("ternlink-lib-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        fs::copy_file(TERNLINK_SHARED_LIBRARY, dir / "libTERNLINK.so", fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Opens devices 48/0..n-1 from n threads at once, closes them, and unloads.
    void RunDevices(int n) {
        void* lib = ::dlopen((dir / "libTERNLINK.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        auto open = reinterpret_cast<OpenFn>(::dlsym(lib, "YCAN_OpenDevice"));
        auto close = reinterpret_cast<CloseFn>(::dlsym(lib, "YCAN_CloseDevice"));
        ASSERT_TRUE(open && close);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([=] { EXPECT_NE(open(48, static_cast<uint32_t>(i), 0), 0u); });
        }
        for (auto& t : threads) {
            t.join();
        }
        // One device stays open: the unload destroys it.
        for (int i = 1; i < n; ++i) {
            // For i = 1 the handle is 0x300000 | 0x100 = 0x300100; the low byte is the channel and
            // stays 0 for the device itself.
            EXPECT_EQ(close((48u << 16) | (static_cast<uint32_t>(i) << 8)), 1u);
        }
        ::dlclose(lib);
    }

    std::vector<std::string> LogLines() const {
        std::ifstream in(dir / "TERNLINK.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // The stamp differs on every run, so it is cut off before lines are compared by exact
            // text.
            lines.push_back(ternlink::test::WithoutStamp(line));
        }
        return lines;
    }

    fs::path dir;
};

TEST_F(LoadedLibrary, WritesTheLogFileBesideItselfOnceCreated) {
    // The empty file must be there before the library is loaded: logging goes to an existing file,
    // and without one none is created.
    std::ofstream(dir / "TERNLINK.log").close();
    RunDevices(8);
    const auto lines = LogLines();
    // Two opening lines and at least one for each of the 8 devices make 10.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Write to file[" + dir.string() + "//TERNLINK.log]");
    EXPECT_EQ(lines[1], "================= Logging =================");
    int constructed = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
        // Eight threads open at once, so this also shows that racing first calls do not set up the
        // log twice.
        EXPECT_EQ(lines[i].find("Write to file"), std::string::npos) << "the sink is created once";
        if (lines[i].find("devtname:TERNLINK-A2-TCP chnl:2 TCP:1 RecvMerge:0") != std::string::npos) {
            ++constructed;
        }
    }
    EXPECT_EQ(constructed, 8);
}

TEST_F(LoadedLibrary, RunsWithoutALogFileAndCreatesNone) {
    RunDevices(2);
    EXPECT_FALSE(fs::exists(dir / "TERNLINK.log"));
}

}  // namespace
