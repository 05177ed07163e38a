// JSON and text helpers for request bodies and the device's answers. A number read
// from an answer is truncated to an integer; a member that is missing or of another
// type reads as 0 or the empty text. None of these throw.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ternlink {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Null when the text is not JSON.
JsonPtr ParseJson(const std::string& text);

// A number item as an integer: the double truncated toward zero, saturated to the
// 64-bit range; NaN and non-numbers give 0. Callers narrow it to their field width.
int64_t JsonInteger(const cJSON* item);
// The member of that name read as JsonInteger does.
int64_t JsonNumber(const cJSON* object, const char* name);
std::string JsonString(const cJSON* object, const char* name);

// The tree printed with indentation (cJSON_Print) or without any white space; the
// empty text when printing fails.
std::string PrintJson(const cJSON* item, bool formatted);

// A response body read up to its first zero byte (all of it when it has none).
std::string ResponseText(const std::vector<uint8_t>& body);

// The text's bytes as a request body, followed by one zero byte when withZero.
std::vector<uint8_t> TextBody(const std::string& text, bool withZero);

// The body {\r\n"Chn":channel\r\n} with its zero byte, as several requests use it.
std::vector<uint8_t> ChannelBody(uint32_t channel);

}  // namespace ternlink
