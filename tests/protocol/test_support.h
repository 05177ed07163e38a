// Helpers shared by the protocol tests: byte strings written as hex, packets framed
// by a checksum computed here (not by the code under test), and a capture of log lines.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "support/wire.h"

namespace ternlink::test {

using Bytes = std::vector<uint8_t>;

// "55 00 0a" -> {0x55, 0x00, 0x0A}; blanks and line breaks are ignored.
inline Bytes Hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A packet around payload: 55, type, param, 00, big-endian length, payload, XOR.
inline Bytes Frame(uint8_t type, uint8_t param, const Bytes& payload, int announcedLength = -1) {
    return test::Packet(type, param, payload, announcedLength);
}

// Collects every log line written while it lives. Lines() gives them without the
// time stamp and with the source line number shown as "<#>", e.g.
//   "[ERR] CPacketUtil::GetPacket<#> : Pkt CRC expect:0x26, now:27\n"
class LogCapture {
public:
    LogCapture() {
        platform::SetDebugOutputObserver([this](std::string_view line) { raw_.emplace_back(line); });
    }
    ~LogCapture() { platform::SetDebugOutputObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const std::string& line : raw_) {
            out.push_back(Normalise(line));
        }
        return out;
    }
    size_t Count() const { return raw_.size(); }
    void Clear() { raw_.clear(); }

private:
    static std::string Normalise(const std::string& line) {
        std::string s = line;
        // "[yyyy-mm-dd hh:mm:ss.mmm] " is 26 characters.
        if (s.size() >= 26 && s[0] == '[' && s[24] == ']') {
            s.erase(0, 26);
        }
        const size_t open = s.find('<');
        const size_t close = s.find('>', open);
        if (open != std::string::npos && close != std::string::npos) {
            s.replace(open + 1, close - open - 1, "#");
        }
        return s;
    }

    std::vector<std::string> raw_;
};

}  // namespace ternlink::test
