/*
 * Translates between the text protocol and plain values in both directions. Incoming bytes pass
 * through ElementReader::Feed, which yields commands and reports of damage; Words splits a
 * command, and the Parse functions turn its words into numbers or a Frame. Outgoing frames become
 * text in FrameLine, which uses TimeWord for the time. Only ElementReader keeps state between
 * calls.
 */
#include "protocol.h"

#include <charconv>
#include <cstdio>

namespace ternlink::cli::socketcand {

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsPrintable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || IsSpace(c); }

// The digit limit also rules out overflow, since 8 hex digits fill 32 bits exactly. Signs and a
// "0x" prefix are refused. *value can change even on failure ("12G" leaves 0x12), so callers pass
// a local variable and copy it after success.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t* value) {
    if (text.empty() || text.size() > maxDigits) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string Trim(std::string_view text) {
    while (!text.empty() && IsSpace(static_cast<uint8_t>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && IsSpace(static_cast<uint8_t>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// The state outlives the call, so an element may arrive in pieces: "<send 12" and then "3 0>" give
// one command, "send 123 0". Elements are appended to *out, which is not cleared.
void ElementReader::Feed(const uint8_t* data, size_t size, std::vector<Element>* out) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        switch (state_) {
            case State::kOutside:
                if (c == '<') {
                    state_ = State::kInside;
                    text_.clear();
                    notAscii_ = false;
                    stray_ = false;
                } else if (!IsSpace(c) && !stray_) {
                    // One report covers a whole run of stray text, blanks within it included; the
                    // next '<' rearms it. "ab c<x>d" gives a stray, the command "x" and another
                    // stray.
                    stray_ = true;
                    out->push_back({Element::Kind::kStray, {}});
                }
                break;
            case State::kInside:
                if (c == '>') {
                    out->push_back(notAscii_ ? Element{Element::Kind::kNotAscii, {}}
                                             : Element{Element::Kind::kCommand, Trim(text_)});
                    state_ = State::kOutside;
                } else if (c == '<') {
                    // An element that never ended: report it, then read the new one.
                    out->push_back({Element::Kind::kUnclosed, {}});
                    text_.clear();
                    notAscii_ = false;
                } else if (text_.size() == kMaxElement) {
                    // Both brackets are tested before the length, so an element of exactly
                    // kMaxElement bytes can still end normally; one more byte makes it too long.
                    // Blanks count, as trimming comes later.
                    out->push_back({Element::Kind::kTooLong, {}});
                    state_ = State::kSkipping;
                    text_.clear();
                } else {
                    notAscii_ = notAscii_ || !IsPrintable(c);
                    text_ += static_cast<char>(c);
                }
                break;
            case State::kSkipping:
                // A '<' is passed over here too, so an overlong element is reported once.
                if (c == '>') state_ = State::kOutside;
                break;
        }
    }
}

// The words are views into text, which must outlive them.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(static_cast<uint8_t>(text[i]))) ++i;
        const size_t start = i;
        while (i < text.size() && !IsSpace(static_cast<uint8_t>(text[i]))) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool ParseId(std::string_view text, uint32_t* id, bool* extended) {
    uint32_t value = 0;
    // Leading zeros carry meaning: "123" is a standard identifier, "00000123" the extended one of
    // the same value. "800" is extended because it exceeds 7FF.
    if (!ParseHex(text, 8, &value) || value > YCAN_ID_MASK) return false;
    *id = value;
    *extended = text.size() == 8 || value > 0x7FF;
    return true;
}

bool ParseCount(std::string_view text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // Ten digits can exceed 32 bits but not 64, so the value is read wide and then compared:
    // 4294967295 passes, 4294967296 does not.
    if (ec != std::errc() || end != text.data() + text.size() || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// first is the index of the identifier in words. The frame is built in a local, so *frame stays
// untouched when a word is bad.
bool ParseFrameWords(const std::vector<std::string_view>& words, size_t first, uint8_t channel, Frame* frame,
                     std::string* error) {
    if (words.size() < first + 2) {
        *error = "an identifier and a length are needed";
        return false;
    }
    Frame f;
    f.channel = channel;
    if (!ParseId(words[first], &f.id, &f.extended)) {
        *error = "bad identifier '" + std::string(words[first]) + "': 1 to 8 hex digits up to 1FFFFFFF";
        return false;
    }
    uint32_t len = 0;
    if (!ParseHex(words[first + 1], 1, &len) || len > 8) {
        *error = "bad length '" + std::string(words[first + 1]) + "': 0 to 8 (CAN FD frames have no form here)";
        return false;
    }
    f.len = static_cast<uint8_t>(len);
    // The size check at the top keeps this subtraction from wrapping. For "send 123 2 11 22" with
    // first = 1 it gives 5 - 1 - 2 = 2 data words, matching the length.
    if (words.size() - first - 2 != len) {
        *error = "length " + std::to_string(len) + " needs " + std::to_string(len) + " data bytes, not " +
                 std::to_string(words.size() - first - 2);
        return false;
    }
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t byte = 0;
        if (!ParseHex(words[first + 2 + i], 2, &byte)) {
            *error = "bad data byte '" + std::string(words[first + 2 + i]) + "': one or two hex digits";
            return false;
        }
        f.data[i] = static_cast<uint8_t>(byte);
    }
    *frame = f;
    return true;
}

std::string TimeWord(uint64_t timeUs) {
    char buf[32];
    // The fraction is padded to six digits; without that, 100 microseconds would print as ".100"
    // and read as a tenth of a second.
    std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(timeUs / 1000000),
                  static_cast<unsigned long long>(timeUs % 1000000));
    return buf;
}

std::string FrameLine(const Frame& f, uint64_t timeUs) {
    static const char kHex[] = "0123456789ABCDEF";
    char id[16];
    std::snprintf(id, sizeof id, f.error || f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.id));
    std::string line;
    line.reserve(64);
    if (f.remote && !f.error) {
        line = std::string("< rtr ") + id + " " + TimeWord(timeUs) + " " + std::to_string(f.len) + " >";
        return line;
    }
    line = std::string(f.error ? "< error " : "< frame ") + id + " " + TimeWord(timeUs) + " ";
    // Error frames show all eight data bytes whatever their len says; other frames show len bytes,
    // capped at eight.
    const unsigned len = f.error ? 8u : f.len;
    for (unsigned i = 0; i < len && i < 8; ++i) {
        line += kHex[f.data[i] >> 4];
        line += kHex[f.data[i] & 0xF];
    }
    // A frame without data keeps the blank before " >", so that readers which cut the
    // line at blanks always find a data word, if an empty one.
    line += " >";
    return line;
}

}  // namespace ternlink::cli::socketcand
