// Runs a test in a network namespace of its own, for tests that send to multicast
// groups: the test program starts itself again through support/netns.sh (loopback up,
// multicast on, 224.0.0.0/4 routed to it) with only the current test selected, and
// that copy runs the test's body. Where no namespace can be made (a Windows build
// included) the test is skipped.
//
//   TEST(Suite, Name) {
//       if (!test::InOwnNetworkNamespace()) return test::RerunInOwnNetworkNamespace();
//       ... the body, inside the namespace ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ternlink::test {

inline constexpr const char* kNetnsChildVariable = "TERNLINK_TEST_NETNS_CHILD";
inline constexpr int kNoNetworkNamespace = 77;  // netns.sh: no namespace can be made here

// True in the copy that RerunInOwnNetworkNamespace started.
inline bool InOwnNetworkNamespace() { return std::getenv(kNetnsChildVariable) != nullptr; }

// The exit code in what std::system returns on POSIX (a wait status); -1 when the
// command did not end by itself.
inline int ExitCodeOf(int status) { return status != -1 && (status & 0x7f) == 0 ? (status >> 8) & 0xff : -1; }

// Runs the current test again inside a new namespace and fails when the copy fails
// (its output shows why); skips the test where no namespace can be made, which
// includes a Windows build (the script is a POSIX shell script).
inline void RerunInOwnNetworkNamespace() {
    // The copy is this program; a system without /proc (Windows) has no namespaces.
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    const std::string script = TERNLINK_NETNS_SCRIPT;
    if (error || std::system(("\"" + script + "\" true >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string(kNetnsChildVariable) + "=1 \"" + script + "\" \"" + self +
                                "\" --gtest_filter=" + info->test_suite_name() + "." + info->name();
    const int code = ExitCodeOf(std::system(command.c_str()));
    if (code == kNoNetworkNamespace) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(code, 0) << "the test failed inside its network namespace (see the output above)";
}

}  // namespace ternlink::test
