// Appending JSON text: strings escaped, numbers written so that NaN and infinities,
// which JSON lacks, become null.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ternlink::cli::web {

inline void AppendJsonString(std::string* out, std::string_view text) {
    *out += '"';
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            *out += buf;
        } else {
            *out += c;
        }
    }
    *out += '"';
}

inline void AppendJsonNumber(std::string* out, double value) {
    if (!std::isfinite(value)) {
        *out += "null";
        return;
    }
    char buf[32];
    // Fifteen significant digits print 0.1 as "0.1", without the noise that seventeen would show.
    // The longest results, with sign and exponent, fit the buffer.
    std::snprintf(buf, sizeof buf, "%.15g", value);
    *out += buf;
}

inline void AppendJsonNumber(std::string* out, uint64_t value) { *out += std::to_string(value); }

}  // namespace ternlink::cli::web
