// The DLL loaded from a folder of its own with LoadLibrary, the way applications load
// it: the log file beside it, written byte for byte, and FreeLibrary while devices
// are started with their threads blocked in accept and recvfrom.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ternlink.h"

namespace {

namespace fs = std::filesystem;

using OpenFn = YCANDeviceHandle (*)(uint32_t, uint32_t, uint32_t);
using CloseFn = uint32_t (*)(YCANDeviceHandle);
using InitFn = YCANChannelHandle (*)(YCANDeviceHandle, uint32_t, const void*);
using StartFn = uint32_t (*)(YCANChannelHandle);
using ReceiveFn = uint32_t (*)(YCANChannelHandle, tagYCANRxFrame*, uint32_t, int32_t);
using ReferenceFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, void*);

fs::path OwnFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return fs::path(path).parent_path();
}

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ternlink-dll-" + std::to_string(GetCurrentProcessId()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        fs::copy_file(OwnFolder() / "TERNLINK.dll", dir / "TERNLINK.dll", fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        if (dll != nullptr) {
            FreeLibrary(dll);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void Load() {
        dll = LoadLibraryA((dir / "TERNLINK.dll").string().c_str());
        ASSERT_NE(dll, nullptr) << GetLastError();
    }
    template <typename Fn>
    Fn Get(const char* name) {
        // Through the generic function type, which converts to every other one.
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
    }
    // FreeLibrary, bounded: true when it returned within the time and the DLL is gone.
    bool Unload(DWORD timeoutMs) {
        HMODULE module = std::exchange(dll, nullptr);
        HANDLE thread = CreateThread(
            nullptr, 0, [](void* m) -> DWORD { return FreeLibrary(static_cast<HMODULE>(m)) ? 0 : 1; }, module, 0,
            nullptr);
        const bool returned = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
        CloseHandle(thread);
        return returned && GetModuleHandleA("TERNLINK.dll") == nullptr;
    }

    std::string FileBytes(const fs::path& file) const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    HMODULE dll = nullptr;
};

TEST_F(LoadedDll, WritesTheLogFileBesideItselfByteForByte) {
    std::ofstream(dir / "TERNLINK.log").close();
    Load();
    auto open = Get<OpenFn>("YCAN_OpenDevice");
    auto close = Get<CloseFn>("YCAN_CloseDevice");
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 4; ++i) {
        threads.emplace_back([=] { EXPECT_NE(open(48, i, 0), 0u); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(close((48u << 16) | (i << 8)), 1u);
    }
    ASSERT_TRUE(Unload(10000));  // destroys device 0

    const std::string text = FileBytes(dir / "TERNLINK.log");
    EXPECT_EQ(text.find('\r'), std::string::npos) << "lines are written unchanged, no carriage return added";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.size() > 26 ? line.substr(26) : line);
    }
    ASSERT_GE(lines.size(), 6u);
    // The module's folder ends in a backslash and the file name begins with one.
    std::string folder = dir.string();
    EXPECT_EQ(lines[0], "Write to file[" + folder + "\\\\TERNLINK.log]");
    EXPECT_EQ(lines[1], "================= Logging =================");
    int constructed = 0;
    for (const std::string& line : lines) {
        constructed += line.find("devtname:TERNLINK-A2-TCP chnl:2 TCP:1") != std::string::npos;
    }
    EXPECT_EQ(constructed, 4);
}

TEST_F(LoadedDll, FreeLibraryStopsStartedDevicesPromptly) {
    Load();
    auto open = Get<OpenFn>("YCAN_OpenDevice");
    auto initCan = Get<InitFn>("YCAN_InitCAN");
    auto start = Get<StartFn>("YCAN_StartCAN");
    auto receive = Get<ReceiveFn>("YCAN_Receive");
    auto set = Get<ReferenceFn>("YCAN_SetReference");
    char ip[] = "127.0.0.1";
    uint16_t unusedPort = 9;  // the UDP device sends nothing unless asked to

    // A TCP server, its accept thread blocked in accept.
    YCANDeviceHandle server = open(48, 0, 0);
    uint32_t serverMode = 1;
    ASSERT_EQ(set(48, 0, 0, YCAN_REF_WORK_MODE, &serverMode), 1u);
    ASSERT_EQ(start(initCan(server, 0, nullptr)), 1u);
    // A UDP device, its receive thread blocked in recvfrom.
    YCANDeviceHandle udp = open(49, 0, 0);
    ASSERT_EQ(set(49, 0, 0, YCAN_REF_DEST_IP, ip), 1u);
    ASSERT_EQ(set(49, 0, 0, YCAN_REF_DEST_PORT, &unusedPort), 1u);
    YCANChannelHandle udpChannel = initCan(udp, 0, nullptr);
    ASSERT_EQ(start(udpChannel), 1u);
    // A read on this thread, which must not keep the DLL loaded after it.
    tagYCANRxFrame rx[4];
    EXPECT_EQ(receive(udpChannel, rx, 4, 10), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the threads reach their blocking calls

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(Unload(5000)) << "FreeLibrary returned and the DLL is gone";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    std::printf("FreeLibrary with a TCP server and a UDP device started: %lld ms\n",
                static_cast<long long>(took.count()));

    // Loaded again, the DLL starts from scratch.
    Load();
    EXPECT_NE(Get<OpenFn>("YCAN_OpenDevice")(48, 0, 0), 0u);
    EXPECT_TRUE(Unload(5000));
}

// FreeLibrary straight after a TCP server's start, before its new threads could have
// reached their blocking calls: a start returns only once its threads run, so the
// unload never waits on the loader lock for a thread still starting up.
TEST_F(LoadedDll, FreeLibraryStraightAfterAStartReturnsEveryTime) {
    for (int cycle = 0; cycle < 10; ++cycle) {
        Load();
        auto initCan = Get<InitFn>("YCAN_InitCAN");
        auto start = Get<StartFn>("YCAN_StartCAN");
        auto set = Get<ReferenceFn>("YCAN_SetReference");
        YCANDeviceHandle server = Get<OpenFn>("YCAN_OpenDevice")(48, 0, 0);
        uint32_t serverMode = 1;
        ASSERT_EQ(set(48, 0, 0, YCAN_REF_WORK_MODE, &serverMode), 1u);
        ASSERT_EQ(start(initCan(server, 0, nullptr)), 1u);
        ASSERT_TRUE(Unload(5000)) << "cycle " << cycle;
    }
}

}  // namespace
