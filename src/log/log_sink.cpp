#include "log/log_sink.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/module.h"

namespace ternlink::log {

namespace {
// The directory already ends in a separator and the file name begins with one, so
// the path holds two in a row; both are kept.
constexpr const char* kFileName = "TERNLINK.log";
constexpr size_t kStampedSize = 2048;
constexpr size_t kStampedMax = 2044;
}  // namespace

void FormatLogText(char* line, size_t count, const char* format, ...) {
    if (line == nullptr || count == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, count, format, args);
    va_end(args);
    if (n < 0) {
        line[0] = '\0';
    }
}

void FormatTimestamp(char* out, size_t count) {
    platform::LocalTime t = platform::GetLocalTime();
    std::snprintf(out, count, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
}

void EmitLine(const char* line) {
    platform::DebugOutput(line);
    LogSink::Instance().Write(line);
}

void EmitDebugLine(const char* line) { platform::DebugOutput(line); }

LogSink& LogSink::Instance() {
    // In static storage and never destroyed (see the header): no destructor of it is
    // registered to run at exit.
    alignas(LogSink) static unsigned char storage[sizeof(LogSink)];
    static LogSink* const sink = [] {
        auto* created = new (storage) LogSink(platform::ModuleDirectory() + platform::kPathSeparator + kFileName);
        // Registered before the registry's handler, so it runs after it: devices log
        // while the registry destroys them.
        platform::AtLibraryUnload([] { Instance().Close(); });
        return created;
    }();
    return *sink;
}

LogSink::LogSink(const std::string& path) {
    if (path.size() < sizeof path_) {
        std::memcpy(path_, path.c_str(), path.size() + 1);
        // Binary mode: every line is written as it stands, with no carriage return added.
        platform::MutexLock lock(mutex_);
        stream_ = std::fopen(path_, "rb+");
    }
    if (IsOpen()) {
        WriteStamped("Write to file[%s]", path_);
        WriteStamped("================= Logging =================");
    } else {
        // Dropped like every write of a closed sink.
        WriteStamped("Log file[%s] open failed!", path.c_str());
    }
}

LogSink::~LogSink() { Close(); }

void LogSink::Close() {
    platform::MutexLock lock(mutex_);
    if (stream_ != nullptr) {
        std::fflush(stream_);
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

bool LogSink::IsOpen() const {
    platform::MutexLock lock(mutex_);
    return stream_ != nullptr;
}

bool LogSink::CheckSizeLocked() {
    std::fseek(stream_, 0, SEEK_END);
    long position = std::ftell(stream_);
    if (position > kMaxFileSize) {
        std::fclose(stream_);
        stream_ = std::fopen(path_, "wb");
        if (stream_ == nullptr) {
            platform::DebugOutput("[Err] Clear log file failed! \n");
            return false;
        }
    }
    return true;
}

void LogSink::Write(const char* line) {
    platform::MutexLock lock(mutex_);
    if (stream_ == nullptr || !CheckSizeLocked()) {
        return;
    }
    std::fputs(line, stream_);
    std::fflush(stream_);
}

void LogSink::WriteStamped(const char* format, ...) {
    char stamp[kTimestampSize];
    FormatTimestamp(stamp, sizeof stamp);
    char message[kStampedSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, kStampedMax + 1, format, args);
    va_end(args);
    if (n < 0) {
        message[0] = '\0';
    } else if (static_cast<size_t>(n) > kStampedMax) {
        std::memcpy(message + kStampedMax, "...", 4);
    }
    platform::MutexLock lock(mutex_);
    if (stream_ == nullptr || !CheckSizeLocked()) {
        return;
    }
    std::fprintf(stream_, "%s %s\n", stamp, message);
    std::fflush(stream_);
}

}  // namespace ternlink::log
