/*
 * Turns cJSON items and raw response bytes into plain integers and strings, and text back into
 * request bodies. The number path looks the member up, then JsonInteger checks its type and range
 * before converting. ChannelBody goes through TextBody for its closing zero byte, and ResponseText
 * cuts a body at such a byte.
 */
#include "device/requests/json_body.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ternlink {

JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str())); }

int64_t JsonNumber(const cJSON* object, const char* name) {
    return JsonInteger(cJSON_GetObjectItemCaseSensitive(object, name));
}

int64_t JsonInteger(const cJSON* item) {
    if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) {
        return 0;
    }
    // Out-of-range doubles would make the conversion undefined.
    const double value = std::trunc(item->valuedouble);
    // The literal rounds to 2^63 as a double, one more than int64_t holds, so equality must
    // saturate too; the next smaller double, 2^63 - 1024, still converts.
    if (value >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

std::string JsonString(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        return {};
    }
    return item->valuestring;
}

std::string PrintJson(const cJSON* item, bool formatted) {
    char* printed = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (printed == nullptr) {
        return {};
    }
    std::string text(printed);
    // The buffer comes from cJSON's allocator, so it goes back through cJSON_free once the string
    // holds its own copy.
    cJSON_free(printed);
    return text;
}

std::string ResponseText(const std::vector<uint8_t>& body) {
    if (body.empty()) {
        return {};
    }
    const void* zero = std::memchr(body.data(), 0, body.size());
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - body.data()) : body.size();
    return std::string(reinterpret_cast<const char*>(body.data()), length);
}

std::vector<uint8_t> TextBody(const std::string& text, bool withZero) {
    std::vector<uint8_t> body(text.begin(), text.end());
    if (withZero) {
        body.push_back(0);
    }
    return body;
}

std::vector<uint8_t> ChannelBody(uint32_t channel) {
    char text[64];
    // Channel 2 gives 13 characters, 14 bytes with the zero.
    std::snprintf(text, sizeof text, "{\r\n\"Chn\":%d\r\n}", static_cast<int>(channel));
    return TextBody(text, true);
}

}  // namespace ternlink
