// The gateway's text protocol on values alone: a client's byte stream cut into
// elements "< ... >", the arguments of its commands, and the lines the gateway writes.
// Nothing here touches a socket or a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace ternlink::cli::socketcand {

// The longest element a client may send, between '<' and '>': far above the longest
// command the gateway knows (a filter with eight mask bytes and a bus name of the
// longest kind), so only a broken or hostile client meets it.
inline constexpr size_t kMaxElement = 256;

// One piece of a client's stream.
struct Element {
    enum class Kind {
        kCommand,   // text holds what stood between '<' and '>', trimmed
        kTooLong,   // an element ran past kMaxElement; the rest up to its '>' is skipped
        kNotAscii,  // an element held a byte that is not printable ASCII
        kUnclosed,  // a '<' came before the element's '>'; the new element is read on
        kStray,     // text outside any element (whitespace aside)
    } kind = Kind::kCommand;
    std::string text;
};

// Cuts a stream into elements as bytes arrive. Never fails; damage is reported as an
// element of its own kind and reading goes on after it.
class ElementReader {
public:
    void Feed(const uint8_t* data, size_t size, std::vector<Element>* out);

private:
    enum class State { kOutside, kInside, kSkipping } state_ = State::kOutside;
    std::string text_;
    bool notAscii_ = false;
    bool stray_ = false;  // a run of stray text was reported and has not ended
};

// The words of a command: "send 123 2 11 22" to {"send", "123", "2", "11", "22"}.
std::vector<std::string_view> Words(std::string_view text);

// An identifier: 1 to 8 hex digits; extended when written with 8 digits or above 7FF.
bool ParseId(std::string_view text, uint32_t* id, bool* extended);
// A decimal count that fits 32 bits (seconds, microseconds, milliseconds).
bool ParseCount(std::string_view text, uint32_t* value);

// The frame of "ID LEN BYTES..." (send, add, filter masks) for channel ch: LEN a hex
// digit of 0 to 8 followed by exactly that many bytes of one or two hex digits each.
// False with the reason.
bool ParseFrameWords(const std::vector<std::string_view>& words, size_t first, uint8_t channel, Frame* frame,
                     std::string* error);

// "SECONDS.MICROS" of a time in microseconds.
std::string TimeWord(uint64_t timeUs);
// The line for a frame received at timeUs: "< frame 123 1700000000.000100 DEADBEEF >",
// "< rtr 123 1700000000.000100 4 >" or "< error 0000020C 1700000000.000100
// 0008000000000A14 >". Standard identifiers have 3 digits, extended ones 8.
std::string FrameLine(const Frame& frame, uint64_t timeUs);

}  // namespace ternlink::cli::socketcand
