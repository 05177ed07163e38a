// Collects every log line the library writes to its debugger output while it lives.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "support/wait.h"

namespace ternlink::test {

// The part of a log line after its timestamp: "[yyyy-mm-dd hh:mm:ss.mmm] " is 26 bytes.
inline std::string WithoutStamp(const std::string& line) {
    return line.size() >= 26 && line[0] == '[' && line[24] == ']' ? line.substr(26) : line;
}

// A log line without its time stamp and with its source line masked, so that a test
// does not break when the code moves: "[ERR] Class::Method<#> : text".
inline std::string Masked(const std::string& line) {
    std::string text = WithoutStamp(line);
    const size_t open = text.find('<');
    const size_t close = text.find('>', open);
    if (open != std::string::npos && close != std::string::npos) {
        text.replace(open + 1, close - open - 1, "#");
    }
    return text;
}

class LogCapture {
public:
    LogCapture() {
        platform::SetDebugOutputObserver([this](std::string_view line) {
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { platform::SetDebugOutputObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line as written, time stamp included.
    std::vector<std::string> Lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }

    // Every line through Masked().
    std::vector<std::string> MaskedLines() const {
        std::vector<std::string> out;
        for (const std::string& line : Lines()) {
            out.push_back(Masked(line));
        }
        return out;
    }

    size_t Size() const {
        std::scoped_lock lock(mutex_);
        return lines_.size();
    }

    // Lines that contain the given text.
    std::vector<std::string> Matching(std::string_view text) const {
        std::vector<std::string> found;
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    size_t Count(std::string_view text) const { return Matching(text).size(); }

    // Waits, at most kWaitLimit, until n lines contain the text; the count then, so
    // that EXPECT_EQ(log.WaitCount(text, 1), 1u) also says that no second line came.
    size_t WaitCount(std::string_view text, size_t n) const {
        (void)WaitUntil([&] { return Count(text) >= n; }, kWaitLimit, "log lines");
        return Count(text);
    }

    void Clear() {
        std::scoped_lock lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
};

// A capture on the heap, for threaded tests: ThreadSanitizer never sees a mutex on
// the stack end, so a later lock at the same stack address would pass for the same
// mutex and make up lock-order cycles between unrelated tests.
inline std::unique_ptr<LogCapture> CaptureLog() { return std::make_unique<LogCapture>(); }

}  // namespace ternlink::test
