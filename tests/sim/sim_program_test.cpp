// The ternlink-sim program started the way a script starts it: a free port written to a
// file, bounded traffic, answers, and a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "sim_test_util.h"
#include "support/wait.h"
#include "traffic.h"

namespace ternlink::sim {
namespace {

using namespace std::chrono_literals;
using test::PeerSocket;
using test::Request;

// A child process running the simulator; killed and reaped when the object goes.
class SimProcess {
public:
    // stdout of the program goes to outputPath.
    SimProcess(std::vector<std::string> args, const std::string& outputPath) {
        // The program path takes the place of argv[0], and the same string is handed to
        // posix_spawn below as the file to run.
        args.insert(args.begin(), TERNLINK_SIM_BINARY);
        std::vector<char*> argv;
        // These pointers refer to the strings inside args, so args must not change between here
        // and the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC lets one output path serve several runs in a row: the file then holds the text
        // of the latest run alone, which the check on the start of the version text needs.
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number, and pid_ can't be relied on after a failure.
        // Setting it to -1 makes started() false and keeps the destructor from signalling a
        // foreign process.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    bool started() const { return pid_ > 0; }
    void Terminate() const { kill(pid_, SIGTERM); }
    // The exit status, or -1 when the process did not end normally.
    int Wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        // Once reaped, the process id may be given to another process. Clearing it stops the
        // destructor from killing that one, and makes a second Wait() return -1 at once.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

std::string TempPath(const char* name) {
    return ::testing::TempDir() + "ternlink-sim-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The port the program wrote, once the file is there.
std::optional<uint16_t> WaitForPort(const std::string& path) {
    std::string text;
    const auto written = [&] {
        text = ReadFile(path);
        // The closing newline marks the number as complete. Without this check a read in the
        // middle of writing "41234" could yield port 41.
        return !text.empty() && text.back() == '\n';
    };
    if (!test::WaitUntil(written, 10s, "the port file")) return std::nullopt;
    return static_cast<uint16_t>(std::stoul(text));
}

TEST(SimProgram, StartsFromAScriptAndServesTheLibrary) {
    const std::string portFile = TempPath("port");
    const std::string output = TempPath("out");
    // A file left from an earlier run would satisfy WaitForPort() at once with an old port.
    std::remove(portFile.c_str());
    SimProcess sim({"--tcp-listen", "127.0.0.1:0", "--port-file", portFile, "--duration", "60", "--traffic", "can",
                    "--channels", "1", "--count", "10", "--rate", "500", "--sn", "BENCH-7"},
                   output);
    ASSERT_TRUE(sim.started());
    const auto port = WaitForPort(portFile);
    ASSERT_TRUE(port);

    PeerSocket library = PeerSocket::Tcp({"127.0.0.1", *port});
    ASSERT_TRUE(library.valid());
    // Sequences 0 to 9 match the --count of 10. Starting at 0 shows that no packet was spent
    // before this connection was there to read it.
    for (uint32_t seq = 0; seq < 10; ++seq) {
        const auto p = library.NextOfType(PACKET_TYPE_CAN);
        ASSERT_TRUE(p) << seq;
        EXPECT_EQ(p->frames.at(0).channel, 1);
        EXPECT_EQ(FrameSequence(p->frames.at(0)), seq);
    }
    ASSERT_TRUE(library.Send(Request(1, 5, 1, {})));
    const auto identity = library.NextOfType(PACKET_TYPE_REQUEST);
    ASSERT_TRUE(identity);
    EXPECT_NE(BodyText(identity->request->body).find("\"BENCH-7\""), std::string::npos);

    sim.Terminate();
    // Wait() gives -1 for a death by signal, so 0 means the program caught SIGTERM and exited by
    // itself. It also makes the output file complete before it is read.
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_NE(ReadFile(output).find("tcp-listen 127.0.0.1:" + std::to_string(*port)), std::string::npos);
    std::remove(portFile.c_str());
    std::remove(output.c_str());
}

TEST(SimProgram, HelpAndBadOptions) {
    const std::string output = TempPath("help");
    {
        SimProcess help({"--help"}, output);
        ASSERT_TRUE(help.started());
        EXPECT_EQ(help.Wait(), 0);
    }
    EXPECT_NE(ReadFile(output).find("--tcp-connect"), std::string::npos);
    {
        SimProcess version({"--version"}, output);
        ASSERT_TRUE(version.started());
        EXPECT_EQ(version.Wait(), 0);
    }
    EXPECT_EQ(ReadFile(output).rfind("ternlink-sim ", 0), 0u) << ReadFile(output);
    {
        SimProcess bad({"--tcp-listen", "127.0.0.1:0", "--frobnicate"}, output);
        ASSERT_TRUE(bad.started());
        // Exit status 2 is expected although the option before the unknown one is valid.
        EXPECT_EQ(bad.Wait(), 2);
    }
    {
        SimProcess limited({"--udp", "127.0.0.1:0", "--duration", "0.05"}, output);
        ASSERT_TRUE(limited.started());
        EXPECT_EQ(limited.Wait(), 0) << "ends by itself after its duration";
    }
    std::remove(output.c_str());
}

}  // namespace
}  // namespace ternlink::sim
