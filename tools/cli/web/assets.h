// The page's files, built into the tool (assets.cpp is generated from assets/ and
// third_party/ at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace ternlink::cli::web {

struct Asset {
    const char* path;  // as requested: "/", "/app.js"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The file served at path, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace ternlink::cli::web
