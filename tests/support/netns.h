// Runs a test in a network namespace of its own, for tests that send to multicast
// groups: the test program starts itself again through support/netns.sh (loopback up,
// multicast on, 224.0.0.0/4 routed to it) with only the current test selected, and
// that copy runs the test's body. POSIX only.
//
//   TEST(Suite, Name) {
//       if (!test::InOwnNetworkNamespace()) return test::RerunInOwnNetworkNamespace();
//       ... the body, inside the namespace ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace ternlink::test {

inline constexpr const char* kNetnsChildVariable = "TERNLINK_TEST_NETNS_CHILD";
inline constexpr int kNoNetworkNamespace = 77;  // netns.sh: no namespace can be made here

// True in the copy that RerunInOwnNetworkNamespace started.
inline bool InOwnNetworkNamespace() { return std::getenv(kNetnsChildVariable) != nullptr; }

// Runs the current test again inside a new namespace and fails when the copy fails
// (its output shows why); skips the test where no namespace can be made.
inline void RerunInOwnNetworkNamespace() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // Everything the copy needs is made before the fork: the child only calls execve.
    const std::string marker = std::string(kNetnsChildVariable) + "=1";
    std::vector<char*> env{const_cast<char*>(marker.c_str())};
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(nullptr);
    const char* script = TERNLINK_NETNS_SCRIPT;
    char* const argv[] = {const_cast<char*>(script), const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                          nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve(script, argv, env.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the copy in the namespace ended by signal, status " << status;
    if (WEXITSTATUS(status) == kNoNetworkNamespace) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside its network namespace (see the output above)";
}

}  // namespace ternlink::test
