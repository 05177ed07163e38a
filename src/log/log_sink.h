// The log file beside the library. It is written only when it already exists, is
// emptied before a write that finds it above 50,000,000 bytes, and is flushed after
// every line. One sink per process; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/mutex.h"

namespace ternlink::log {

class LogSink {
public:
    static constexpr long kMaxFileSize = 50000000;

    // The process's sink, created on first use (once, also under concurrent first use)
    // and never destroyed: at process exit on Windows the other threads have been ended
    // wherever they were, possibly inside the sink's lock or the file's, so nothing
    // that runs then may take them. The library's unload closes it instead, after the
    // registry is gone; closed, it holds no memory of the heap.
    static LogSink& Instance();

    // A sink on an explicit path, for tests; opens it only if the file exists. A path
    // of kMaxPath characters or more is not opened.
    explicit LogSink(const std::string& path);
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Appends the line as it stands and flushes. Does nothing while closed.
    void Write(const char* line) TL_EXCLUDES(mutex_);
    // The sink's own header lines: timestamp, blank, message, line feed.
    void WriteStamped(const char* format, ...) __attribute__((format(printf, 2, 3))) TL_EXCLUDES(mutex_);

    // Flushes and closes the file; later writes are dropped.
    void Close() TL_EXCLUDES(mutex_);

    const char* Path() const { return path_; }
    bool IsOpen() const TL_EXCLUDES(mutex_);

private:
    // Empties the file when it is above the limit; false when the sink is now closed.
    bool CheckSizeLocked() TL_REQUIRES(mutex_);

    static constexpr size_t kMaxPath = 4096;
    char path_[kMaxPath] = {};       // in the object, so that the singleton owns no heap memory
    mutable platform::Mutex mutex_;  // one write is one unit
    FILE* stream_ TL_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace ternlink::log
