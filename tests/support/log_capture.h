// Collects every log line the library writes to its debugger output while it lives.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/debug_output.h"

namespace ternlink::test {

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

    std::vector<std::string> Lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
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

    // Waits, at most ten seconds, until n lines contain the text; the count then.
    size_t WaitCount(std::string_view text, size_t n) const {
        for (int i = 0; i < 10000 && Count(text) < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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

// The part of a log line after its timestamp: "[yyyy-mm-dd hh:mm:ss.mmm] " is 26 bytes.
inline std::string WithoutStamp(const std::string& line) { return line.size() > 26 ? line.substr(26) : line; }

}  // namespace ternlink::test
