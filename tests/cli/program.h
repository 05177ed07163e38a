// Runs a program of the build as a child process for the tests: its standard output and
// error go to files in a temporary folder of the test, and it is killed and reaped when
// the test ends, whatever happened. Also a scratch folder and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/wait.h"

extern char** environ;

namespace ternlink::test {

// A folder of its own for one test, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ternlink-cli-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

class Program {
public:
    // Starts path with args; name tells the output files apart; stdinPath "" is /dev/null.
    Program(const ScratchDir& dir, const std::string& name, const std::string& path,
            const std::vector<std::string>& args, const std::string& stdinPath = "")
        : out_(dir.File(name + ".out")), err_(dir.File(name + ".err")) {
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }

    // The exit code, or -1 when it did not end within the time-out (or was killed by a
    // signal).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (pid_ > 0 && !WaitUntil([this] { return Reaped(); }, timeout, "the program to exit")) return -1;
        return code_;
    }

    // Sends SIGINT, as Ctrl-C would.
    void Interrupt() const {
        if (pid_ > 0 && !exited_) ::kill(pid_, SIGINT);
    }

    // Success once standard error holds the text.
    ::testing::AssertionResult WaitForError(const std::string& text,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout,
                         "\"" + text + "\" on standard error");
    }

    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }
    const std::string& OutPath() const { return out_; }

private:
    // True once the program has exited (its code is then in code_).
    bool Reaped() {
        int status = 0;
        if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
    }

    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

}  // namespace ternlink::test
