// Small cJSON helpers for the simulator and its tests: an owning pointer, parsing of a
// request body's text, number look-up and printing with a trailing zero byte.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "sim_codec.h"

namespace ternlink::sim {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The body's text (up to its first zero byte) parsed; null when it is not JSON.
inline JsonPtr ParseBodyJson(const Bytes& body) { return JsonPtr(cJSON_Parse(BodyText(body).c_str())); }

// A number member truncated to an integer; 0 when missing or not a number.
inline long long JsonInt(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? static_cast<long long>(item->valuedouble) : 0;
}

inline std::string JsonString(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
}

inline std::string PrintJson(const cJSON* json, bool formatted) {
    char* text = formatted ? cJSON_Print(json) : cJSON_PrintUnformatted(json);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace ternlink::sim
