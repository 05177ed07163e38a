// The log file: present or absent, header, append, size limit, clearing failure, and
// the line formatter's limits.
#include "log/log_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"
#include "support/log_capture.h"

namespace ternlink::log {
namespace {

namespace fs = std::filesystem;

// Tests on this fixture work on a real file in a temporary directory: they put it in place with
// WriteFile, open a LogSink on it and read the outcome with Contents. The file has to exist before
// the sink is constructed, because a sink that finds none stays closed. The size cases resize the
// file behind an open sink, and the formatter case at the end needs no file.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs that share the temporary directory apart.
        dir = fs::temp_directory_path() / ("ternlink-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = (dir / "TERNLINK.log").string();
    }
    // The sinks are locals of the test bodies, so they are gone before the directory is removed.
    void TearDown() override { fs::remove_all(dir); }

    std::string Contents() const {
        // Binary mode keeps line ends as written; an absent file reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // sink opens it. An empty text still creates the file.
    void WriteFile(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    fs::path dir;
    std::string path;
};

TEST_F(LogFile, AbsentFileIsNeverCreated) {
    LogSink sink(path);
    EXPECT_FALSE(sink.IsOpen());
    sink.Write("line\n");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFile, PresentFileGetsHeaderThenLinesAppended) {
    WriteFile("old line\n");
    {
        // The inner scope destroys the sink before the file is read back.
        LogSink sink(path);
        ASSERT_TRUE(sink.IsOpen());
        sink.Write("first\n");
        sink.Write("100% sure %s %d\n");
    }
    const std::string text = Contents();
    ASSERT_EQ(text.rfind("old line\n", 0), 0u) << "existing content stays";
    // "old line" and its newline take nine characters.
    std::istringstream lines(text.substr(9));
    std::string header, banner, first, second;
    std::getline(lines, header);
    std::getline(lines, banner);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(test::WithoutStamp(header), "Write to file[" + path + "]");
    EXPECT_EQ(test::WithoutStamp(banner), "================= Logging =================");
    EXPECT_EQ(header[0], '[');
    // The stamp fills positions 0 to 24, with a space before the message.
    EXPECT_EQ(header[25], ' ');
    // Compared without stripping a stamp: Write adds none of its own.
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "100% sure %s %d") << "lines are written as they stand";
}

TEST_F(LogFile, ClearedOnlyAboveTheLimit) {
    struct Case {
        uintmax_t size;
        bool cleared;
    };
    // The limit itself is still allowed; one byte more triggers the clearing.
    for (const Case& c : {Case{50000000, false}, Case{50000001, true}}) {
        WriteFile("");
        LogSink sink(path);  // the header goes in while the file is small
        fs::resize_file(path, c.size);
        sink.Write("next\n");
        const uintmax_t size = fs::file_size(path);
        if (c.cleared) {
            EXPECT_EQ(Contents(), "next\n") << "the line that found the file too big starts it afresh";
        } else {
            // The five bytes of "next\n" are appended, giving 50000005.
            EXPECT_EQ(size, c.size + 5);
        }
    }
}

TEST_F(LogFile, FailedClearingClosesTheSinkAndSaysSoOnce) {
    test::LogCapture debug;
    WriteFile("");
    LogSink sink(path);
    // One byte over the limit, so the next write attempts the clearing.
    fs::resize_file(path, 50000001);
    // Put a directory where the file was, so reopening it for writing fails; where an
    // open file cannot be removed (Windows), make it read-only instead, which also
    // refuses the reopening there.
    std::error_code ec;
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if (fs::remove(path, ec)) {
        fs::create_directory(path);
    } else {
        fs::permissions(path, writable, fs::perm_options::remove);
        if (std::FILE* probe = std::fopen(path.c_str(), "ab")) {
            std::fclose(probe);
            // The skip leaves the test here, so write permission is restored first for TearDown.
            fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
            GTEST_SKIP() << "a read-only file is still writable here (Wine run as root), so clearing cannot fail";
        }
    }
    // The first write fails to clear and closes the sink; the second finds it closed and must not
    // report again.
    sink.Write("lost\n");
    sink.Write("also lost\n");
    EXPECT_FALSE(sink.IsOpen());
    EXPECT_EQ(debug.Count("[Err] Clear log file failed! \n"), 1u);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);  // so that it can be removed
}

TEST(LogFormat, LinesAreCutAt1023AndNeverReformatted) {
    char line[kLineSize];
    const std::string longText(2000, 'a');
    FormatLogText(line, sizeof line, "%s", longText.c_str());
    // 1023 characters remain of the 2000, plus the terminator.
    EXPECT_EQ(std::string(line).size(), 1023u);

    test::LogCapture debug;
    // Used as a format, this text would read missing arguments, and %n would write through one.
    const char* received = "device says %s%d%n";
    // Only the last %s is filled from the argument given here; the macro supplies the stamp and
    // the number.
    TL_LOG("%s Device::Test<%d> : %s\n", received);
    const auto lines = debug.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string after = test::WithoutStamp(lines[0]);
    // The number after these 13 characters is not fixed, so the line is checked in two pieces
    // around it.
    EXPECT_EQ(after.substr(0, 13), "Device::Test<");
    EXPECT_NE(after.find("> : device says %s%d%n\n"), std::string::npos) << after;
}

}  // namespace
}  // namespace ternlink::log
