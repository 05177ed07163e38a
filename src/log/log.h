// Log statements. Every format text begins "%s " or "%s [ERR] " and takes the
// timestamp text and the source line as its first two arguments, for example
//   TL_LOG("%s [ERR] TcpClient::SendData<%d> : TCP send failed!\n");
// The finished line (at most 1023 characters) goes to the debugger output, then to
// the log file. The line is never used as a format again, so "%" in received text
// is printed as it stands.
#pragma once

#include <cstddef>

namespace ternlink::log {

inline constexpr size_t kLineSize = 1024;
inline constexpr size_t kTimestampSize = 32;

// printf-style into the caller's buffer; always terminated, output past count-1 is cut.
void FormatLogText(char* line, size_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "[yyyy-mm-dd hh:mm:ss.mmm]" in local time.
void FormatTimestamp(char* out, size_t count);

// Hands a finished line to the debugger output and then to the log sink.
void EmitLine(const char* line);
// Hands a finished line to the debugger output only.
void EmitDebugLine(const char* line);

}  // namespace ternlink::log

// Formats one line (timestamp, source line, then the statement's arguments) and hands
// it to emit.
#define TL_LOG_LINE(emit, format, ...)                                               \
    do {                                                                             \
        char tl_stamp_[::ternlink::log::kTimestampSize];                             \
        ::ternlink::log::FormatTimestamp(tl_stamp_, sizeof tl_stamp_);               \
        char tl_line_[::ternlink::log::kLineSize];                                   \
        ::ternlink::log::FormatLogText(tl_line_, sizeof tl_line_, format, tl_stamp_, \
                                       __LINE__ __VA_OPT__(, ) __VA_ARGS__);         \
        emit(tl_line_);                                                              \
    } while (0)

#define TL_LOG(format, ...) TL_LOG_LINE(::ternlink::log::EmitLine, format __VA_OPT__(, ) __VA_ARGS__)

// A diagnostic for the debugger output only (the log file keeps its fixed lines): the
// same line form as TL_LOG but never marked "[ERR]", so it stands apart from the fixed
// lines; used for details that help a user find a fault, such as the address of a
// failed connect or why a call refused its arguments.
#define TL_DEBUG(format, ...) TL_LOG_LINE(::ternlink::log::EmitDebugLine, format __VA_OPT__(, ) __VA_ARGS__)
