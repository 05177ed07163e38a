#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace ternlink::cli::diagnostics {

namespace {

std::string g_path;           // the file read, "" when nothing is captured
bool g_owned = false;         // the tool made the file and removes it at exit
std::streamoff g_offset = 0;  // how far it has been read
std::string g_environment;    // "TERNLINK_LOG=...", kept alive for the environment

void RemoveOwnFile() {
    std::error_code ignored;
    if (g_owned) std::filesystem::remove(g_path, ignored);
}

}  // namespace

void Capture() {
    const char* target = std::getenv("TERNLINK_LOG");
    if (target != nullptr && *target != '\0') {
        if (std::string(target) == "stderr") return;
        g_path = target;
        std::error_code ignored;
        g_offset = static_cast<std::streamoff>(std::filesystem::file_size(g_path, ignored));
        if (g_offset < 0) g_offset = 0;
        return;
    }
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    char name[48];
    std::snprintf(name, sizeof name, "ternlink-cli-%08x%08x.log", random(), random());
    g_path = (folder / name).string();
    g_owned = true;
    std::atexit(RemoveOwnFile);
    g_environment = "TERNLINK_LOG=" + g_path;
    putenv(g_environment.data());
}

std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    if (g_path.empty()) return lines;
    std::ifstream in(g_path, std::ios::binary);
    if (!in || !in.seekg(g_offset)) return lines;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written: read it whole next time
        g_offset += static_cast<std::streamoff>(line.size() + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string ReasonOf(const std::string& line) {
    constexpr const char kMark[] = "failed: ";
    const size_t at = line.rfind(kMark);
    return at == std::string::npos ? "" : line.substr(at + sizeof kMark - 1);
}

}  // namespace ternlink::cli::diagnostics
