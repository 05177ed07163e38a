// The data path as applications meet it, through the exported functions, against the
// device simulator on loopback. Every figure is printed beside its baseline from the
// same run; the goals are summed up at the end.
//
//   build/release/bench/bench_data_path_bench [--quick] [--repetitions N] [--frames N]
//       [--idle-seconds S] [--paced-seconds S] [--only NAME[,NAME...]] [--json FILE]
//
// --json writes every figure (medians) to FILE as one JSON object, for
// scripts/plot_performance.py.
//
// receive:  one started device (kept from run to run) is streamed classic frames, 60 per
//           packet, as fast as the link takes them, spread frame by frame over 1, 4 and
//           30 channels (the largest model), and for 4 channels also packet by packet;
//           one reader thread per channel. Baseline: a raw TCP sink reading the same
//           bytes from the same simulator. Every repetition streams into each of them
//           in turn.
// multi:    8 devices x 4 channels in one process, each device its own stream.
// server:   the same single-channel stream to a device that is the TCP server.
// echo:     a frame with an echo request, echoed by the simulator, back through
//           YCAN_Receive; p50/p99/p99.9 over several runs, quiet and while another
//           device streams. Baseline: a raw socket doing the same with a simulator of
//           the same configuration.
// transmit: YCAN_Transmit of 600-frame batches to a raw TCP sink. Baseline: the same
//           prebuilt packets written on a raw socket.
// idle:     CPU of the library's threads for started, idle devices, TCP client and
//           server alike.
// paced:    CPU per frame at 640,000 classic frames/s spread over 30 channels, read by
//           one thread per channel and by one thread sweeping all channels. Floor: the
//           same stream on a raw socket whose reader wakes 30 blocked threads as the
//           library wakes its readers, which is what the wake-ups alone cost.
//
// Frame rates come from frames the readers really got; each frame's per-channel sequence
// number is checked. Any loss, disorder, failed send or device that did not start is
// printed and makes the run fail (exit status 1). Every wait is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "protocol/packet_encoder.h"
#include "ternlink.h"

namespace {

using Clock = std::chrono::steady_clock;
using ternlink::sim::Bytes;
using ternlink::sim::DeviceSim;
using ternlink::sim::FrameItem;
using ternlink::sim::SimConfig;
using ternlink::sim::SimMode;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- failures and goals ----

std::atomic<bool> g_failed{false};

void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("  FAIL: ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
    std::fflush(stdout);
    g_failed = true;
}

struct Goal {
    std::string what;
    std::string figure;
    std::string target;
    const char* verdict;  // "met", "MISSED", or what to compare with
};
std::vector<Goal> g_goals;

void AddGoal(std::string what, std::string figure, std::string target, bool met) {
    g_goals.push_back({std::move(what), std::move(figure), std::move(target), met ? "met" : "MISSED"});
}

// Frames lost in flat-out streams so far (each loss also fails the run).
std::atomic<uint64_t> g_lostFrames{0};

// Every figure printed, by a dotted name, in the order measured (--json).
std::vector<std::pair<std::string, double>> g_figures;

void Record(const std::string& name, double value) { g_figures.emplace_back(name, value); }

bool WriteJson(const std::string& path, int argc, char** argv) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::string command;
    for (int i = 0; i < argc; ++i) {
        if (i != 0) {
            command += ' ';
        }
        command += argv[i];
    }
    std::fprintf(out, "{\n  \"command\": \"%s\",\n  \"cores\": %u,\n  \"failed\": %s,\n  \"figures\": {",
                 command.c_str(), std::thread::hardware_concurrency(), g_failed ? "true" : "false");
    for (size_t i = 0; i < g_figures.size(); ++i) {
        std::fprintf(out, "%s\n    \"%s\": %.6g", i == 0 ? "" : ",", g_figures[i].first.c_str(), g_figures[i].second);
    }
    std::fprintf(out, "\n  }\n}\n");
    return std::fclose(out) == 0;
}

std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// ---- CPU time per thread ----
//
// The simulator runs in this process too; its threads, the benchmark's senders and the
// main thread are registered here so that "library CPU" is the time of every other
// thread, and the readers' time is counted apart.

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> Tasks() {
    std::vector<pid_t> tids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        ::closedir(dir);
    }
    return tids;
}

// CPU nanoseconds of one thread of this process (the kernel's per-thread scheduler
// clock, the one pthread_getcpuclockid names); 0 once the thread has ended.
uint64_t ThreadCpuNs(pid_t tid) {
    const auto clock = static_cast<clockid_t>((~static_cast<uint32_t>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

enum class Role { kHarness, kReader };

class ThreadRoles {
public:
    void Add(pid_t tid, Role role) {
        std::scoped_lock lock(mutex_);
        roles_[tid] = role;
    }
    void AddSelf(Role role) { Add(Tid(), role); }
    // Registers as harness threads every thread that is not in before.
    void AddNew(const std::vector<pid_t>& before) {
        const std::set<pid_t> old(before.begin(), before.end());
        for (pid_t tid : Tasks()) {
            if (old.count(tid) == 0) {
                Add(tid, Role::kHarness);
            }
        }
    }
    // Whether tid has a role, and which.
    bool Find(pid_t tid, Role* role) {
        std::scoped_lock lock(mutex_);
        const auto it = roles_.find(tid);
        if (it == roles_.end()) {
            return false;
        }
        *role = it->second;
        return true;
    }

private:
    std::mutex mutex_;  // guards roles_
    std::map<pid_t, Role> roles_;
};
ThreadRoles g_roles;

using CpuSnapshot = std::map<pid_t, uint64_t>;

CpuSnapshot TakeCpuSnapshot() {
    CpuSnapshot s;
    for (pid_t tid : Tasks()) {
        s[tid] = ThreadCpuNs(tid);
    }
    return s;
}

struct CpuSplit {
    double library = 0;  // seconds
    double readers = 0;
};

// CPU nanoseconds of reader threads that have ended: each adds its own when it ends,
// since an ended thread's clock can no longer be read.
std::atomic<uint64_t> g_endedReadersNs{0};

// Registers the calling thread as a reader for as long as it lives.
class ReaderThread {
public:
    ReaderThread() : start_(ThreadCpuNs(Tid())) { g_roles.AddSelf(Role::kReader); }
    ~ReaderThread() { g_endedReadersNs += ThreadCpuNs(Tid()) - start_; }

private:
    uint64_t start_;
};

// CPU spent between the two snapshots by the library's threads and by the readers
// still running; readers that ended meanwhile are counted through g_endedReadersNs.
CpuSplit CpuBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
    CpuSplit split;
    for (const auto& [tid, ns] : after) {
        const auto it = before.find(tid);
        const uint64_t start = it == before.end() ? 0 : it->second;
        const double seconds = static_cast<double>(ns >= start ? ns - start : 0) * 1e-9;
        Role role;
        if (!g_roles.Find(tid, &role)) {
            split.library += seconds;
        } else if (role == Role::kReader) {
            split.readers += seconds;
        }
    }
    return split;
}

// ---- plain sockets for the baselines ----

void Tune(int fd) {
    int one = 1;
    int size = 4 * 1024 * 1024;
    timeval timeout{5, 0};  // no baseline blocks for ever on a peer that went away
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

int Listener(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// A port that was free a moment ago.
uint16_t FreePort() {
    uint16_t port = 0;
    int fd = Listener(&port);
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Loopback connects either succeed or are refused at once; the time-outs set by Tune
// bound every later read and write.
int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    Tune(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadExactly(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, buf, n, 0);
        if (k <= 0) {
            return false;
        }
        buf += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        buf += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Accepts one connection and reads until the peer closes or the sink is destroyed,
// counting the bytes.
struct Sink {
    uint16_t port = 0;
    int listenFd = -1;
    std::atomic<int> connFd{-1};
    std::atomic<uint64_t> bytes{0};
    std::thread thread;

    Sink() {
        listenFd = Listener(&port);
        if (listenFd < 0) {
            return;
        }
        thread = std::thread([this] {
            g_roles.AddSelf(Role::kHarness);
            int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            Tune(fd);
            timeval forever{0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
            connFd = fd;
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
                ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
                if (k <= 0) {
                    break;
                }
                bytes += static_cast<uint64_t>(k);
            }
        });
    }
    ~Sink() {
        if (listenFd < 0) {
            return;
        }
        ::shutdown(listenFd, SHUT_RDWR);
        if (connFd >= 0) {
            ::shutdown(connFd, SHUT_RDWR);
        }
        thread.join();
        if (connFd >= 0) {
            ::close(connFd);
        }
        ::close(listenFd);
    }
    // Waits (at most a minute) until the sink has seen n bytes.
    void WaitFor(uint64_t n) const {
        const auto deadline = Clock::now() + 60s;
        while (bytes < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
    }
};

// ---- a simulator and the library device that talks to it ----

enum class Link { kClient, kServer };

constexpr uint32_t kTwoChannelModel = 48;
constexpr uint32_t kFourChannelModel = 52;
constexpr uint32_t kThirtyChannelModel = 74;

std::unique_ptr<DeviceSim> StartSim(const SimConfig& config) {
    auto sim = std::make_unique<DeviceSim>(config);
    const std::vector<pid_t> before = Tasks();
    std::string error;
    if (!sim->Start(&error)) {
        Fail("simulator did not start: %s", error.c_str());
        return nullptr;
    }
    g_roles.AddNew(before);
    return sim;
}

class Rig {
public:
    Rig(uint32_t type, uint32_t index, Link link, bool echo = false) : type_(type), index_(index), link_(link) {
        SimConfig config;
        config.echo = echo;
        const uint16_t libraryPort = link == Link::kServer ? FreePort() : 0;
        if (link == Link::kServer) {
            config.mode = SimMode::kTcpConnect;
            config.remote = {"127.0.0.1", libraryPort};
        } else {
            config.mode = SimMode::kTcpListen;
        }
        sim_ = StartSim(config);
        if (!sim_) {
            return;
        }
        dev_ = YCAN_OpenDevice(type, index, libraryPort);
        char ip[] = "127.0.0.1";
        uint16_t simPort = sim_->LocalEndpoint().port;
        uint32_t mode = link == Link::kServer ? 1 : 0;
        if (dev_ == 0 || YCAN_SetReference(type, index, 0, YCAN_REF_DEST_IP, ip) != 1 ||
            YCAN_SetReference(type, index, 0, YCAN_REF_DEST_PORT, &simPort) != 1 ||
            YCAN_SetReference(type, index, 0, YCAN_REF_WORK_MODE, &mode) != 1) {
            Fail("device %u/%u could not be opened and set up", type, index);
            dev_ = 0;
        }
    }
    ~Rig() {
        if (dev_ != 0) {
            YCAN_CloseDevice(dev_);
        }
        if (sim_) {
            sim_->Stop();
        }
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts channels 0 to channels - 1 and waits until the link is up and usable;
    // false, after saying why, when it is not within a few seconds.
    bool Start(uint32_t channels) {
        if (!sim_ || dev_ == 0) {
            return false;
        }
        for (uint32_t ch = 0; ch < channels; ++ch) {
            if (YCAN_StartCAN(Channel(ch)) != 1) {
                Fail("device %u/%u: YCAN_StartCAN of channel %u failed", type_, index_, ch);
                return false;
            }
        }
        if (!sim_->WaitForConnectionCount(1, 5s)) {
            Fail("device %u/%u: the simulator never got a connection", type_, index_);
            return false;
        }
        if (link_ == Link::kServer) {
            // The simulator's connect completes before the library's accept thread has
            // taken the client into its list; what the simulator sends before then is
            // read all the same, but sends from the library would fail.
            const auto deadline = Clock::now() + 5s;
            uint32_t clients = 0;
            while ((YCAN_GetReference(type_, index_, 0, YCAN_REF_CLIENT_COUNT, &clients) != 1 || clients == 0) &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            if (clients == 0) {
                Fail("device %u/%u: the server never listed the simulator as its client", type_, index_);
                return false;
            }
        }
        return true;
    }

    DeviceSim& Sim() { return *sim_; }
    YCANChannelHandle Channel(uint32_t ch) const { return (dev_ & 0xFFFFFF00u) | ch; }

    // Where the library says frames went: discarded from full queues (the readers did
    // not keep up) or skipped in the byte stream (the decoder's ring overflowed).
    void PrintLossCounters() const {
        tagYCANDeviceCounters counters{};
        if (YCAN_GetReference(type_, index_, 0, YCAN_REF_DEVICE_COUNTERS, &counters) != 1) {
            return;
        }
        uint64_t dropped = 0;
        for (const tagYCANChannelCounters& c : counters.channels) {
            dropped += c.rxCANDropped;
        }
        std::printf("  device %u/%u: %llu frames discarded from full queues, %llu bytes skipped in the stream\n", type_,
                    index_, static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(counters.skippedBytes));
    }

private:
    uint32_t type_;
    uint32_t index_;
    Link link_;
    std::unique_ptr<DeviceSim> sim_;
    YCANDeviceHandle dev_ = 0;
};

// ---- the frame streams ----

constexpr uint32_t kFramesPerPacket = 60;
constexpr uint32_t kPacketsPerChunk = 1024;
constexpr uint32_t kChunkFrames = kFramesPerPacket * kPacketsPerChunk;  // divisible by 1, 4, 30, 32
constexpr size_t kPacketBytes = kFramesPerPacket * 24 + 7;

// 1024 packets of 60 classic frames; frame i of the chunk goes to channel i % channels
// and carries its number among that channel's frames, i / channels, in data bytes 0-3.
// Spread by packet instead, packet p holds 60 frames of channel p % channels (channels
// must divide 1024). A stream repeats the chunk, so each channel's numbers count up
// modulo PerChannel().
struct Chunk {
    Bytes bytes;
    uint32_t channels = 1;
    uint32_t PerChannel() const { return kChunkFrames / channels; }
};

enum class Spread { kByFrame, kByPacket };

Chunk MakeChunk(uint32_t channels, Spread spread = Spread::kByFrame) {
    Chunk chunk;
    chunk.channels = channels;
    std::vector<FrameItem> items(kFramesPerPacket);
    uint32_t i = 0;
    for (uint32_t p = 0; p < kPacketsPerChunk; ++p) {
        for (uint32_t j = 0; j < kFramesPerPacket; ++j, ++i) {
            FrameItem& item = items[j];
            uint32_t seq = i / channels;
            item.channel = static_cast<uint8_t>(i % channels);
            if (spread == Spread::kByPacket) {
                seq = p / channels * kFramesPerPacket + j;
                item.channel = static_cast<uint8_t>(p % channels);
            }
            item.timestamp = i;
            item.id = 0x100 + item.channel;
            item.len = 8;
            item.data[0] = static_cast<uint8_t>(seq >> 24);
            item.data[1] = static_cast<uint8_t>(seq >> 16);
            item.data[2] = static_cast<uint8_t>(seq >> 8);
            item.data[3] = static_cast<uint8_t>(seq);
        }
        const Bytes packet = ternlink::sim::BuildFramePacket(ternlink::sim::PACKET_TYPE_CAN, items);
        chunk.bytes.insert(chunk.bytes.end(), packet.begin(), packet.end());
    }
    return chunk;
}

uint32_t Sequence(const uint8_t* d) {
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

uint64_t ChunksFor(uint64_t frames) { return std::max<uint64_t>(1, (frames + kChunkFrames - 1) / kChunkFrames); }

// Sends the chunk `chunks` times, or until stop; false when a send failed.
bool SendChunks(DeviceSim& sim, const Chunk& chunk, uint64_t chunks, const std::atomic<bool>& stop) {
    for (uint64_t c = 0; c < chunks && !stop; ++c) {
        if (!sim.SendRaw(chunk.bytes)) {
            return false;
        }
    }
    return true;
}

// What one channel's reader saw.
struct ChannelRead {
    uint64_t frames = 0;
    uint64_t disorder = 0;  // frames whose number did not follow the one before
    uint64_t reads = 0;     // calls that returned frames
};

// Records a reader asks for per call: flat out, as many as a call can well take; at the
// paced rate, a few times what arrives between two reads. A read clears every record of
// the buffer that it does not fill, so an oversized buffer costs at a low rate.
constexpr uint32_t kFlatOutBatch = 4096;
constexpr uint32_t kPacedBatch = 256;

// Reads the channel, batch records a call, until it has `expected` frames (or, with
// expected 0, until done is set and the queue is empty), abort is set, or the deadline
// passes; checks numbers.
void ReadChannel(YCANChannelHandle channel, uint32_t batch, uint64_t expected, uint32_t perChannel,
                 Clock::time_point deadline, const std::atomic<bool>& abort, const std::atomic<bool>* done,
                 ChannelRead& out) {
    ReaderThread self;
    std::vector<tagYCANRxFrame> rx(batch);
    uint32_t next = 0;
    auto lastFrame = Clock::now();
    while (!abort && Clock::now() < deadline && (expected == 0 || out.frames < expected)) {
        // Once the senders are done, a channel that stays empty for a second gets no more.
        const bool finishing = done != nullptr && done->load() && (expected == 0 || Clock::now() - lastFrame > 1s);
        const uint32_t n = YCAN_Receive(channel, rx.data(), static_cast<uint32_t>(rx.size()), 100);
        if (n != 0) {
            lastFrame = Clock::now();
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t seq = Sequence(rx[i].frame.data);
            if (seq != next) {
                ++out.disorder;
            }
            next = (seq + 1) % perChannel;
        }
        out.frames += n;
        out.reads += n != 0;
        if (n == 0 && finishing) {
            break;
        }
    }
}

// Says what went missing; true when the run was whole. After a failed send (the
// simulator gives up when the library stops reading for two seconds) the count of
// frames sent is not known exactly, so only the failure is reported.
bool CheckWhole(const char* what, uint64_t expected, uint64_t received, uint64_t disorder, bool sendFailed) {
    if (sendFailed) {
        Fail("%s: a simulator send failed: the library stopped taking bytes (%llu frames received)", what,
             static_cast<unsigned long long>(received));
        return false;
    }
    if (received != expected) {
        Fail("%s: LOST %lld of %llu frames", what, static_cast<long long>(expected) - static_cast<long long>(received),
             static_cast<unsigned long long>(expected));
    }
    if (disorder != 0) {
        Fail("%s: %llu frames out of sequence", what, static_cast<unsigned long long>(disorder));
    }
    return received == expected && disorder == 0;
}

// One stream of `chunks` chunks into every rig at once, all their channels read by one
// thread each; returns the aggregate frames per second, 0 when anything was lost.
double StreamOnce(const std::vector<Rig*>& rigs, const Chunk& chunk, uint64_t chunks, const char* what) {
    const uint32_t channels = chunk.channels;
    const uint64_t perChannel = chunks * chunk.PerChannel();
    // Generous: a library that files 60,000 frames a second still finishes.
    const auto deadline = Clock::now() + 60s + std::chrono::seconds(chunks * rigs.size());
    std::atomic<bool> abort{false};
    std::atomic<bool> sent{false};  // every sender finished: a reader still short has lost frames
    std::vector<ChannelRead> reads(rigs.size() * channels);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < rigs.size(); ++r) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            readers.emplace_back(ReadChannel, rigs[r]->Channel(ch), kFlatOutBatch, perChannel, chunk.PerChannel(),
                                 deadline, std::cref(abort), &sent, std::ref(reads[r * channels + ch]));
        }
    }
    std::atomic<bool> sendFailed{false};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (Rig* rig : rigs) {
        senders.emplace_back([&, rig] {
            g_roles.AddSelf(Role::kHarness);
            if (!SendChunks(rig->Sim(), chunk, chunks, abort)) {
                sendFailed = true;
                abort = true;
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    sent = true;
    for (std::thread& t : readers) {
        t.join();
    }
    const double elapsed = Seconds(Clock::now() - start);
    uint64_t received = 0;
    uint64_t disorder = 0;
    for (const ChannelRead& r : reads) {
        received += r.frames;
        disorder += r.disorder;
    }
    // Frames beyond the expected count would be duplicates.
    for (Rig* rig : rigs) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            received += YCAN_GetReceiveNum(rig->Channel(ch), 0);
        }
    }
    const uint64_t expected = perChannel * channels * rigs.size();
    if (!CheckWhole(what, expected, received, disorder, sendFailed)) {
        for (Rig* rig : rigs) {
            rig->PrintLossCounters();
        }
        if (sendFailed || received > expected) {
            return 0;
        }
        // Still a rate (of the frames that arrived), so that a version that loses frames
        // can be compared; the run has failed all the same.
        g_lostFrames += expected - received;
    }
    return static_cast<double>(received) / elapsed;
}

struct Options {
    bool quick = false;
    int repetitions = 5;
    uint64_t frames = 10000000;
    double idleSeconds = 10;
    double pacedSeconds = 5;
    int pacedRuns = 3;
    int echoRounds = 10000;
    int echoRuns = 3;
    std::set<std::string> only;
    std::string json;

    bool Runs(const char* name) const { return only.empty() || only.count(name) != 0; }
};

// One stream of a run: the raw sink, or a device read on some channels.
struct StreamCase {
    std::function<double(uint64_t chunks)> once;  // frames/s of one stream, 0 when it failed
    std::vector<double> rates;
    bool failed = false;

    double Median() const { return failed ? 0 : ::Median(rates); }
};

// Streams into each case in turn, a short stream each first (to let queues grow and
// connections settle, not counted) and then the repetitions, so that the machine's
// moods (a virtual machine's speed drifts by tens of percent within a minute) fall on
// all of them alike. A case that fails runs no more.
void RunInTurns(std::vector<StreamCase>& cases, const Options& options) {
    for (StreamCase& c : cases) {
        c.failed = c.once(2) == 0;
    }
    const uint64_t chunks = ChunksFor(options.frames);
    for (int r = 0; r < options.repetitions; ++r) {
        for (StreamCase& c : cases) {
            if (!c.failed) {
                const double rate = c.once(chunks);
                c.failed = rate == 0;
                c.rates.push_back(rate);
            }
        }
    }
}

// The library's stream of `channels` channels into the rigs, for a StreamCase.
std::function<double(uint64_t)> LibraryStream(std::vector<Rig*> rigs, uint32_t channels, std::string what,
                                              Spread spread = Spread::kByFrame) {
    return [rigs = std::move(rigs), chunk = MakeChunk(channels, spread), what = std::move(what)](uint64_t chunks) {
        return StreamOnce(rigs, chunk, chunks, what.c_str());
    };
}

// Median frames/s of the repetitions over rigs kept from run to run.
double StreamMedian(const std::vector<Rig*>& rigs, uint32_t channels, const Options& options, const char* what,
                    Spread spread = Spread::kByFrame) {
    std::vector<StreamCase> one(1);
    one[0].once = LibraryStream(rigs, channels, what, spread);
    RunInTurns(one, options);
    return one[0].Median();
}

double LibraryReceive(uint32_t type, uint32_t channels, Link link, const Options& options,
                      Spread spread = Spread::kByFrame) {
    Rig rig(type, 0, link);
    if (!rig.Start(channels)) {
        return 0;
    }
    const std::string what =
        Format("receive %u channel%s%s%s", channels, channels == 1 ? "" : "s",
               spread == Spread::kByPacket ? " by packet" : "", link == Link::kServer ? " (TCP server)" : "");
    return StreamMedian({&rig}, channels, options, what.c_str(), spread);
}

// The same bytes from the same simulator into a plain socket that only counts them.
class RawReceiver {
public:
    RawReceiver() {
        SimConfig config;
        config.echo = false;
        sim_ = StartSim(config);
        if (!sim_) {
            return;
        }
        fd_ = Connect(sim_->LocalEndpoint().port);
        if (fd_ < 0 || !sim_->WaitForConnectionCount(1, 5s)) {
            Fail("raw sink: could not connect to the simulator");
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~RawReceiver() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (sim_) {
            sim_->Stop();
        }
    }
    RawReceiver(const RawReceiver&) = delete;
    RawReceiver& operator=(const RawReceiver&) = delete;

    bool Connected() const { return fd_ >= 0; }
    DeviceSim& Sim() { return *sim_; }
    int Fd() const { return fd_; }

    // One stream of `chunks` chunks; frames per second, 0 when it failed.
    double Once(uint64_t chunks) {
        if (fd_ < 0) {
            return 0;
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> sendFailed{false};
        const auto start = Clock::now();
        std::thread sender([&] {
            g_roles.AddSelf(Role::kHarness);
            sendFailed = !SendChunks(*sim_, chunk_, chunks, stop);
        });
        const uint64_t expected = chunks * chunk_.bytes.size();
        uint64_t bytes = 0;
        while (bytes < expected) {
            const ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (k <= 0) {
                break;
            }
            bytes += static_cast<uint64_t>(k);
        }
        const double elapsed = Seconds(Clock::now() - start);
        stop = true;
        sender.join();
        const uint64_t frames = bytes / kPacketBytes * kFramesPerPacket;
        if (!CheckWhole("raw sink", chunks * kChunkFrames, frames, 0, sendFailed)) {
            return 0;
        }
        return static_cast<double>(frames) / elapsed;
    }

private:
    std::unique_ptr<DeviceSim> sim_;
    int fd_ = -1;
    const Chunk chunk_ = MakeChunk(1);
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 16);
};

void RunReceive(const Options& options, double* single) {
    std::printf("receive: %llu frames a run, median of %d runs, one reader thread per channel\n",
                static_cast<unsigned long long>(ChunksFor(options.frames) * kChunkFrames), options.repetitions);
    const uint64_t lostBefore = g_lostFrames;
    // Every device is started first, so that the cases can take turns (RunInTurns).
    RawReceiver raw;
    Rig oneRig(kTwoChannelModel, 0, Link::kClient);
    Rig fourRig(kFourChannelModel, 0, Link::kClient);
    Rig fourByPacketRig(kFourChannelModel, 1, Link::kClient);
    Rig thirtyRig(kThirtyChannelModel, 0, Link::kClient);
    if (!oneRig.Start(1) || !fourRig.Start(4) || !fourByPacketRig.Start(4) || !thirtyRig.Start(30)) {
        return;
    }
    const auto library = [](Rig& rig, uint32_t channels, Spread spread) {
        return LibraryStream({&rig}, channels,
                             Format("receive %u channel%s%s", channels, channels == 1 ? "" : "s",
                                    spread == Spread::kByPacket ? " by packet" : ""),
                             spread);
    };
    std::vector<StreamCase> cases(5);
    cases[0].once = [&raw](uint64_t chunks) { return raw.Once(chunks); };
    cases[1].once = library(oneRig, 1, Spread::kByFrame);
    cases[2].once = library(fourRig, 4, Spread::kByFrame);
    cases[3].once = library(fourByPacketRig, 4, Spread::kByPacket);
    cases[4].once = library(thirtyRig, 30, Spread::kByFrame);
    RunInTurns(cases, options);
    const double rawRate = cases[0].Median();
    const double one = cases[1].Median();
    const double four = cases[2].Median();
    const double fourByPacket = cases[3].Median();
    const double thirty = cases[4].Median();
    *single = one;
    std::printf("  raw TCP sink       %12.0f frames/s\n", rawRate);
    std::printf("  library 1 channel  %12.0f frames/s  %.2f of the raw sink\n", one, one / rawRate);
    std::printf("  library 4 channels %12.0f frames/s  %.2f of 1 channel\n", four, four / one);
    std::printf("  library 4 channels %12.0f frames/s  %.2f of 1 channel, each packet of one channel\n", fourByPacket,
                fourByPacket / one);
    std::printf("  library 30 channels%12.0f frames/s  %.2f of 1 channel\n", thirty, thirty / one);
    Record("receive.raw", rawRate);
    Record("receive.channels_1", one);
    Record("receive.channels_4", four);
    Record("receive.channels_4_by_packet", fourByPacket);
    Record("receive.channels_30", thirty);
    Record("receive.lost_frames", static_cast<double>(g_lostFrames - lostBefore));
    AddGoal("receive vs raw sink, 1 channel", Format("%.2f", one / rawRate), ">= 0.35", one / rawRate >= 0.35);
    AddGoal("4 channels vs 1", Format("%.2f", four / one), ">= 0.8", four / one >= 0.8);
    AddGoal("30 channels vs 1", Format("%.2f", thirty / one), ">= 0.8", thirty / one >= 0.8);
}

void RunMulti(const Options& options, double single) {
    constexpr uint32_t kDevices = 8;
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Rig*> all;
    for (uint32_t d = 0; d < kDevices; ++d) {
        rigs.push_back(std::make_unique<Rig>(kFourChannelModel, d, Link::kClient));
        all.push_back(rigs.back().get());
    }
    for (Rig* rig : all) {
        if (!rig->Start(4)) {
            return;
        }
    }
    const double rate = StreamMedian(all, 4, options, "8 devices x 4 channels");
    std::printf("multi: 8 devices x 4 channels, %llu frames each a run\n",
                static_cast<unsigned long long>(ChunksFor(options.frames) * kChunkFrames));
    std::printf("  aggregate          %12.0f frames/s", rate);
    if (single > 0) {
        std::printf("  %.2f x one device on 1 channel", rate / single);
    }
    std::printf("\n");
    Record("multi.devices_8_channels_4", rate);
    g_goals.push_back({"8 devices x 4 channels aggregate", Format("%.1f M frames/s", rate / 1e6),
                       ">= 2x the earlier figure", "compare"});
}

void RunServer(const Options& options, double single) {
    const double rate = LibraryReceive(kTwoChannelModel, 1, Link::kServer, options);
    std::printf("server: the library as TCP server, 1 channel\n");
    Record("server.channels_1", rate);
    std::printf("  library            %12.0f frames/s", rate);
    if (single > 0) {
        std::printf("  %.2f of the TCP client", rate / single);
    }
    std::printf("\n");
}

// ---- echo latency ----

struct Percentiles {
    double p50, p99, p999;
};

Percentiles Summarise(const std::vector<double>& us) {
    return {Percentile(us, 0.5), Percentile(us, 0.99), Percentile(us, 0.999)};
}

// Round trips of one echoed frame through the library; appends microseconds.
bool EchoLibrary(Rig& rig, int rounds, std::vector<double>& us) {
    tagYCANTxFrame tx{};
    tx.frame.id = 0x7DF;
    tx.frame.length = 8;
    tx.frame.flags = 0x20;  // ask for an echo
    tagYCANRxFrame rx{};
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(tx.frame.data, &i, sizeof i);
        const auto t0 = Clock::now();
        if (YCAN_Transmit(rig.Channel(0), &tx, 1) != 1 || YCAN_Receive(rig.Channel(0), &rx, 1, 1000) != 1 ||
            std::memcmp(rx.frame.data, &i, sizeof i) != 0) {
            Fail("library echo: round %d not answered", i);
            return false;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

// The same frame packet written on a plain socket to a simulator like the library's,
// its echo read back; appends microseconds.
bool EchoRaw(DeviceSim& sim, int rounds, std::vector<double>& us) {
    const int fd = Connect(sim.LocalEndpoint().port);
    if (fd < 0) {
        Fail("raw echo: could not connect to the simulator");
        return false;
    }
    FrameItem item;
    item.id = 0x7DF;
    item.len = 8;
    item.flags = 0x0008;  // echo request
    uint8_t in[kPacketBytes];
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        std::memcpy(item.data.data(), &i, sizeof i);
        const Bytes out = ternlink::sim::BuildFramePacket(ternlink::sim::PACKET_TYPE_CAN, std::span(&item, 1));
        const auto t0 = Clock::now();
        ok = WriteAll(fd, out.data(), out.size()) && ReadExactly(fd, in, out.size()) &&
             std::memcmp(in + 6 + 16, &i, sizeof i) == 0;
        if (!ok) {
            Fail("raw echo: round %d not answered", i);
        } else {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    ::close(fd);
    return ok;
}

// Another device streaming flat out, read on one thread, for as long as it is alive.
class Background {
public:
    Background() : rig_(kTwoChannelModel, 1, Link::kClient), chunk_(MakeChunk(1)) {
        if (!rig_.Start(1)) {
            return;
        }
        const auto deadline = Clock::now() + 300s;
        reader_ = std::thread(ReadChannel, rig_.Channel(0), kFlatOutBatch, 0, chunk_.PerChannel(), deadline,
                              std::cref(abort_), &done_, std::ref(read_));
        sender_ = std::thread([this, deadline] {
            g_roles.AddSelf(Role::kHarness);
            while (!stop_ && Clock::now() < deadline) {
                if (!rig_.Sim().SendRaw(chunk_.bytes)) {
                    failed_ = true;
                    break;
                }
                ++chunks_;
            }
            done_ = true;
        });
    }
    ~Background() { Stop(); }
    bool Running() const { return sender_.joinable(); }
    // Ends the stream, lets the reader drain it, and checks it.
    void Stop() {
        if (!sender_.joinable()) {
            return;
        }
        stop_ = true;
        sender_.join();
        reader_.join();
        if (!CheckWhole("background stream", chunks_ * kChunkFrames, read_.frames, read_.disorder, failed_)) {
            rig_.PrintLossCounters();
        }
        std::printf("  (the other device received %llu frames meanwhile)\n",
                    static_cast<unsigned long long>(read_.frames));
    }

private:
    Rig rig_;
    Chunk chunk_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> done_{false};
    bool failed_ = false;
    uint64_t chunks_ = 0;
    ChannelRead read_;
    std::thread reader_;
    std::thread sender_;
};

void RunEcho(const Options& options) {
    std::printf("echo: %d round trips x %d runs, pooled\n", options.echoRounds, options.echoRuns);
    Rig rig(kTwoChannelModel, 0, Link::kClient, true);
    if (!rig.Start(1)) {
        return;
    }
    // The simulator holds one connection at a time, so the raw socket gets a simulator
    // of its own, configured alike.
    SimConfig config;
    config.echo = true;
    std::unique_ptr<DeviceSim> rawSim = StartSim(config);
    if (!rawSim) {
        return;
    }
    for (bool streaming : {false, true}) {
        std::unique_ptr<Background> other;
        if (streaming) {
            other = std::make_unique<Background>();
            if (!other->Running()) {
                return;
            }
            std::this_thread::sleep_for(200ms);  // let it reach full speed
        }
        std::vector<double> lib;
        std::vector<double> raw;
        for (int r = 0; r < options.echoRuns; ++r) {
            if (!EchoRaw(*rawSim, options.echoRounds, raw) || !EchoLibrary(rig, options.echoRounds, lib)) {
                return;
            }
        }
        other.reset();
        const Percentiles l = Summarise(lib);
        const Percentiles b = Summarise(raw);
        const char* when = streaming ? "while another device streams" : "quiet";
        const std::string key = streaming ? "echo.streaming" : "echo.quiet";
        Record(key + ".library_p50_us", l.p50);
        Record(key + ".library_p99_us", l.p99);
        Record(key + ".library_p999_us", l.p999);
        Record(key + ".raw_p50_us", b.p50);
        Record(key + ".raw_p99_us", b.p99);
        Record(key + ".raw_p999_us", b.p999);
        std::printf("  %-29s library p50 %6.1f  p99 %6.1f  p99.9 %7.1f us\n", when, l.p50, l.p99, l.p999);
        std::printf("  %-29s raw     p50 %6.1f  p99 %6.1f  p99.9 %7.1f us   p50 gap %.1f us\n", "", b.p50, b.p99,
                    b.p999, l.p50 - b.p50);
        AddGoal(Format("echo p50 gap to raw, %s", when), Format("%.1f us", l.p50 - b.p50), "<= 50 us",
                l.p50 - b.p50 <= 50);
        AddGoal(Format("echo p99, %s", when), Format("%.1f us", l.p99), "< 1000 us", l.p99 < 1000);
    }
}

// ---- transmit throughput ----

double TransmitLibrary(uint32_t batches) {
    std::vector<tagYCANTxFrame> frames(600);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.id = 0x200 + (i % 16);
        frames[i].frame.length = 8;
    }
    const uint64_t expected = uint64_t{batches} * 10 * kPacketBytes;
    Sink sink;
    if (sink.listenFd < 0) {
        Fail("transmit: no sink");
        return 0;
    }
    YCANDeviceHandle dev = YCAN_OpenDevice(kTwoChannelModel, 2, 0);
    char ip[] = "127.0.0.1";
    YCAN_SetReference(kTwoChannelModel, 2, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(kTwoChannelModel, 2, 0, YCAN_REF_DEST_PORT, &sink.port);
    const YCANChannelHandle channel = dev & 0xFFFFFF00u;
    // The start asks the sink for the device's identity and gives up after 1500 ms;
    // those bytes are not part of the measurement.
    if (YCAN_StartCAN(channel) != 1) {
        Fail("transmit: YCAN_StartCAN failed");
        YCAN_CloseDevice(dev);
        return 0;
    }
    sink.WaitFor(1);
    const uint64_t before = sink.bytes;
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (uint32_t b = 0; b < batches; ++b) {
        sent += YCAN_Transmit(channel, frames.data(), 600);
    }
    sink.WaitFor(before + expected);
    const double elapsed = Seconds(Clock::now() - start);
    YCAN_CloseDevice(dev);
    if (sent != uint64_t{batches} * 600 || sink.bytes < before + expected) {
        Fail("transmit: %llu of %u frames reached the sink", static_cast<unsigned long long>(sent), batches * 600);
        return 0;
    }
    return static_cast<double>(sent) / elapsed;
}

// encodeEach: the batch is encoded afresh for every send, with the library's encoder,
// as YCAN_Transmit does; otherwise the packets are built once and sent again and again.
double TransmitRaw(uint32_t batches, bool encodeEach) {
    std::vector<tagYCANTxFrame> frames(600);
    const auto packets = ternlink::CPacketEncoder::BuildPacketCAN(0, frames.data(), 600, false);
    uint64_t batchBytes = 0;
    for (const auto& p : packets) {
        batchBytes += p.size();
    }
    Sink sink;
    const int fd = sink.listenFd < 0 ? -1 : Connect(sink.port);
    if (fd < 0) {
        Fail("transmit: could not connect to the sink");
        return 0;
    }
    const auto start = Clock::now();
    bool ok = true;
    for (uint32_t b = 0; b < batches && ok; ++b) {
        const auto fresh = encodeEach ? ternlink::CPacketEncoder::BuildPacketCAN(0, frames.data(), 600, false)
                                      : std::vector<ternlink::PacketBytes>{};
        for (const auto& p : encodeEach ? fresh : packets) {
            ok = ok && WriteAll(fd, p.data(), p.size());
        }
    }
    sink.WaitFor(uint64_t{batches} * batchBytes);
    const double elapsed = Seconds(Clock::now() - start);
    ::close(fd);
    if (!ok || sink.bytes != uint64_t{batches} * batchBytes) {
        Fail("transmit: the raw socket's bytes did not all reach the sink");
        return 0;
    }
    return batches * 600.0 / elapsed;
}

void RunTransmit(const Options& options) {
    const uint32_t batches = options.quick ? 1000 : 4000;
    std::vector<double> lib;
    std::vector<double> raw;
    std::vector<double> rawEncoding;
    for (int r = 0; r < options.repetitions; ++r) {
        raw.push_back(TransmitRaw(batches, false));
        rawEncoding.push_back(TransmitRaw(batches, true));
        lib.push_back(TransmitLibrary(batches));
    }
    std::printf("transmit: %u frames a run, median of %d runs\n", batches * 600, options.repetitions);
    Record("transmit.library", Median(lib));
    Record("transmit.raw", Median(raw));
    Record("transmit.raw_encoding", Median(rawEncoding));
    std::printf("  library %.0f frames/s, raw socket %.0f frames/s, %.2f of raw\n", Median(lib), Median(raw),
                Median(lib) / Median(raw));
    // On loopback a sender that pauses between batches (to encode them) lets the sink
    // thread fall asleep, and every send then pays for waking it: this baseline makes
    // the same pauses, so it shows what the library's own send path costs.
    std::printf("  raw socket encoding each batch %.0f frames/s, library %.2f of it\n", Median(rawEncoding),
                Median(lib) / Median(rawEncoding));
}

// ---- idle cost ----

void RunIdle(const Options& options) {
    const uint32_t devices = options.quick ? 4 : 8;
    std::printf("idle: %u started devices, library threads' CPU over %.0f s\n", devices, options.idleSeconds);
    for (Link link : {Link::kClient, Link::kServer}) {
        const char* name = link == Link::kClient ? "TCP client" : "TCP server";
        std::vector<std::unique_ptr<Rig>> rigs;
        bool started = true;
        for (uint32_t d = 0; d < devices && started; ++d) {
            rigs.push_back(std::make_unique<Rig>(kTwoChannelModel, 10 + d, link));
            started = rigs.back()->Start(1);
        }
        if (!started) {
            Fail("idle %s: a device did not start; no idle figure", name);
            continue;
        }
        std::this_thread::sleep_for(1s);  // the start's exchanges are over
        const CpuSnapshot before = TakeCpuSnapshot();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.idleSeconds));
        const CpuSplit cpu = CpuBetween(before, TakeCpuSnapshot());
        const double percent = cpu.library / options.idleSeconds / devices * 100;
        std::printf("  %s  %.3f ms CPU per device per second, %.4f%% of a core per device\n", name,
                    cpu.library / options.idleSeconds / devices * 1000, percent);
        Record(link == Link::kClient ? "idle.client_percent_per_device" : "idle.server_percent_per_device", percent);
        AddGoal(Format("idle %s, per device", name), Format("%.4f %%", percent), "< 0.1 %", percent < 0.1);
    }
}

// ---- CPU per frame at the worst-case rate of 30 channels ----

constexpr double kPacedFramesPerSecond = 640000;
constexpr uint32_t kPacedChannels = 30;

// Sends whole packets of the chunk at the paced rate, a millisecond's worth at a time,
// for the given time; returns the packets sent, and false in *ok after a failed send.
uint64_t SendPaced(DeviceSim& sim, const Chunk& chunk, double seconds, bool* ok) {
    const double packetsPerSecond = kPacedFramesPerSecond / kFramesPerPacket;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    Bytes block;
    for (auto tick = start; tick < end; tick += 1ms) {
        std::this_thread::sleep_until(tick);
        const auto due = static_cast<uint64_t>(Seconds(Clock::now() - start) * packetsPerSecond);
        block.clear();
        for (; sent < due; ++sent) {
            const size_t at = (sent % kPacketsPerChunk) * kPacketBytes;
            block.insert(block.end(), chunk.bytes.begin() + static_cast<ptrdiff_t>(at),
                         chunk.bytes.begin() + static_cast<ptrdiff_t>(at + kPacketBytes));
        }
        if (!block.empty() && !sim.SendRaw(block)) {
            *ok = false;
            return sent - block.size() / kPacketBytes;
        }
    }
    *ok = true;
    return sent;
}

// The readers: one blocked thread per channel, or one thread that sweeps every channel
// each 10 ms without waiting.
enum class ReadStyle { kThreadPerChannel, kSweep };

// Reads and drops whatever a failed run left behind, until the channels stay empty for
// a while (at most a few seconds).
void Drain(Rig& rig, uint32_t channels) {
    std::vector<tagYCANRxFrame> rx(4096);
    const auto deadline = Clock::now() + 5s;
    auto quietSince = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quietSince < 300ms) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            if (YCAN_Receive(rig.Channel(ch), rx.data(), static_cast<uint32_t>(rx.size()), 0) != 0) {
                quietSince = Clock::now();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

// What one paced run cost, in percent of a core; ok false when it failed.
struct PacedCost {
    bool ok = false;
    double library = 0;         // the library's threads (the floor: its socket reader)
    double readers = 0;         // the readers (the floor: its woken threads)
    double nsPerFrame = 0;      // both, per frame received
    double wakesPerReader = 0;  // reads that returned frames (the floor: wake-ups), per reader and second
};

PacedCost RunPacedOnce(Rig& rig, const Chunk& chunk, double seconds, ReadStyle style) {
    Drain(rig, kPacedChannels);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 30));
    std::atomic<bool> abort{false};
    std::atomic<bool> done{false};
    std::vector<ChannelRead> reads(kPacedChannels);
    std::vector<std::thread> readers;
    if (style == ReadStyle::kThreadPerChannel) {
        for (uint32_t ch = 0; ch < kPacedChannels; ++ch) {
            readers.emplace_back(ReadChannel, rig.Channel(ch), kPacedBatch, 0, chunk.PerChannel(), deadline,
                                 std::cref(abort), &done, std::ref(reads[ch]));
        }
    } else {
        readers.emplace_back([&] {
            ReaderThread self;
            std::vector<tagYCANRxFrame> rx(kPacedBatch);
            std::vector<uint32_t> next(kPacedChannels, 0);
            bool more = true;
            while (Clock::now() < deadline && more) {
                const bool finishing = done.load();
                uint64_t got = 0;
                for (uint32_t ch = 0; ch < kPacedChannels; ++ch) {
                    uint32_t n;
                    while ((n = YCAN_Receive(rig.Channel(ch), rx.data(), static_cast<uint32_t>(rx.size()), 0)) != 0) {
                        for (uint32_t i = 0; i < n; ++i) {
                            const uint32_t seq = Sequence(rx[i].frame.data);
                            reads[ch].disorder += seq != next[ch];
                            next[ch] = (seq + 1) % chunk.PerChannel();
                        }
                        reads[ch].frames += n;
                        ++reads[ch].reads;
                        got += n;
                    }
                }
                more = !finishing || got != 0;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    const CpuSnapshot before = TakeCpuSnapshot();
    const uint64_t endedBefore = g_endedReadersNs;
    const auto start = Clock::now();
    uint64_t packets = 0;
    bool sendOk = false;
    std::thread sender([&] {
        g_roles.AddSelf(Role::kHarness);
        packets = SendPaced(rig.Sim(), chunk, seconds, &sendOk);
        done = true;
    });
    sender.join();
    for (std::thread& t : readers) {
        t.join();
    }
    const double elapsed = Seconds(Clock::now() - start);
    CpuSplit cpu = CpuBetween(before, TakeCpuSnapshot());
    // A reader lives for this run only, so all its time belongs to it.
    cpu.readers += static_cast<double>(g_endedReadersNs - endedBefore) * 1e-9;
    uint64_t received = 0;
    uint64_t disorder = 0;
    uint64_t calls = 0;
    for (const ChannelRead& r : reads) {
        received += r.frames;
        disorder += r.disorder;
        calls += r.reads;
    }
    const char* name = style == ReadStyle::kSweep ? "one thread sweeping every 10 ms" : "one reader per channel";
    PacedCost cost;
    if (!CheckWhole(name, packets * kFramesPerPacket, received, disorder, !sendOk)) {
        return cost;
    }
    cost.ok = true;
    cost.library = cpu.library / elapsed * 100;
    cost.readers = cpu.readers / elapsed * 100;
    cost.nsPerFrame = (cpu.library + cpu.readers) / static_cast<double>(received) * 1e9;
    cost.wakesPerReader = static_cast<double>(calls) / (style == ReadStyle::kSweep ? 1 : kPacedChannels) / elapsed;
    return cost;
}

// The least a blocked reader per channel costs on this machine, with no library in
// between: the same paced stream read from a raw socket by one thread that, for every
// block it receives, wakes each of 30 blocked threads whose oldest unwoken frames have
// waited a millisecond (the library's own rule for a stream; it also wakes on a timer
// and for a lone frame, which only adds wake-ups). The threads wait on a mutex and a
// condition each, as the library's readers do, and take nothing but a flag. What this
// costs is the machine's price of the hand-off alone.
PacedCost RunPacedFloor(const Chunk& chunk, double seconds) {
    constexpr uint64_t kHoldUs = 1000;
    PacedCost cost;
    RawReceiver raw;
    if (!raw.Connected()) {
        return cost;
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable woken;
        bool pending = false;  // guarded by mutex
        uint64_t wakes = 0;    // the waiter's own
    };
    std::vector<Waiter> waiters(kPacedChannels);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Waiter& w : waiters) {
        threads.emplace_back([&w, &stop] {
            ReaderThread self;
            std::unique_lock<std::mutex> lock(w.mutex);
            while (!stop) {
                w.woken.wait(lock, [&] { return w.pending || stop; });
                w.wakes += w.pending;
                w.pending = false;
            }
        });
    }
    const uint64_t endedBefore = g_endedReadersNs;
    std::atomic<uint64_t> receiverNs{0};
    std::atomic<uint64_t> expectedBytes{~uint64_t{0}};
    std::atomic<uint64_t> bytes{0};
    const auto start = Clock::now();
    std::thread receiver([&] {
        // Counted apart, as the library's threads are; registered so that CpuBetween
        // elsewhere never takes it for one of them.
        g_roles.AddSelf(Role::kHarness);
        const uint64_t cpuStart = ThreadCpuNs(Tid());
        std::vector<uint8_t> buf(1 << 16);
        std::vector<uint64_t> since(kPacedChannels, 0);
        while (bytes < expectedBytes) {
            const ssize_t k = ::recv(raw.Fd(), buf.data(), buf.size(), 0);
            if (k <= 0) {
                break;  // shut down once every byte came, or a quiet socket's 5 s ran out
            }
            bytes += static_cast<uint64_t>(k);
            const auto nowUs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
            for (uint32_t c = 0; c < kPacedChannels; ++c) {
                if (since[c] == 0) {
                    since[c] = nowUs;
                }
                if (nowUs >= since[c] + kHoldUs) {
                    since[c] = 0;
                    {
                        std::scoped_lock lock(waiters[c].mutex);
                        waiters[c].pending = true;
                    }
                    waiters[c].woken.notify_one();
                }
            }
        }
        receiverNs = ThreadCpuNs(Tid()) - cpuStart;
    });
    bool sendOk = false;
    std::thread sender([&] {
        g_roles.AddSelf(Role::kHarness);
        expectedBytes = SendPaced(raw.Sim(), chunk, seconds, &sendOk) * kPacketBytes;
    });
    sender.join();
    const auto drained = Clock::now() + 5s;
    while (bytes < expectedBytes && Clock::now() < drained) {
        std::this_thread::sleep_for(1ms);
    }
    const double elapsed = Seconds(Clock::now() - start);
    ::shutdown(raw.Fd(), SHUT_RDWR);  // ends the receiver's last, empty wait
    receiver.join();
    stop = true;
    uint64_t wakes = 0;
    for (Waiter& w : waiters) {
        { std::scoped_lock lock(w.mutex); }
        w.woken.notify_one();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const Waiter& w : waiters) {
        wakes += w.wakes;
    }
    if (!sendOk || bytes != expectedBytes) {
        Fail("floor: the raw socket got %llu of %llu bytes", static_cast<unsigned long long>(bytes.load()),
             static_cast<unsigned long long>(expectedBytes.load()));
        return cost;
    }
    cost.ok = true;
    cost.library = static_cast<double>(receiverNs) * 1e-9 / elapsed * 100;
    cost.readers = static_cast<double>(g_endedReadersNs - endedBefore) * 1e-9 / elapsed * 100;
    cost.nsPerFrame = static_cast<double>(receiverNs + g_endedReadersNs - endedBefore) /
                      static_cast<double>(bytes / kPacketBytes * kFramesPerPacket);
    cost.wakesPerReader = static_cast<double>(wakes) / kPacedChannels / elapsed;
    return cost;
}

// Median of one figure of the runs that succeeded.
double MedianOf(const std::vector<PacedCost>& runs, double PacedCost::*figure) {
    std::vector<double> values;
    for (const PacedCost& c : runs) {
        if (c.ok) {
            values.push_back(c.*figure);
        }
    }
    return Median(values);
}

// Prints and records the medians of one style's runs; ok false when a run failed.
PacedCost ReportPaced(const std::vector<PacedCost>& runs, const char* name, const std::string& key, const char* wakes) {
    PacedCost median;
    for (const PacedCost& c : runs) {
        if (!c.ok) {
            return median;
        }
    }
    median.ok = true;
    median.library = MedianOf(runs, &PacedCost::library);
    median.readers = MedianOf(runs, &PacedCost::readers);
    median.nsPerFrame = MedianOf(runs, &PacedCost::nsPerFrame);
    median.wakesPerReader = MedianOf(runs, &PacedCost::wakesPerReader);
    std::printf("  %-32s %5.2f%% + %5.2f%% of a core; %.0f ns per frame in all; %.0f %s\n", name, median.library,
                median.readers, median.nsPerFrame, median.wakesPerReader, wakes);
    Record(key + ".library_percent", median.library);
    Record(key + ".readers_percent", median.readers);
    Record(key + ".ns_per_frame", median.nsPerFrame);
    Record(key + ".wakes_per_reader_per_second", median.wakesPerReader);
    return median;
}

void RunPaced(const Options& options) {
    std::printf(
        "paced: %.0f classic frames/s over 30 channels for %.0f s a run, 60 frames a packet, medians of %d "
        "runs\n  (library threads + readers; for the floor, its socket reader + its woken threads)\n",
        kPacedFramesPerSecond, options.pacedSeconds, options.pacedRuns);
    Rig rig(kThirtyChannelModel, 20, Link::kClient);
    if (!rig.Start(kPacedChannels)) {
        return;
    }
    const Chunk chunk = MakeChunk(kPacedChannels);
    // The three take turns, so that the machine's drift falls on each alike.
    std::vector<PacedCost> perChannel;
    std::vector<PacedCost> sweep;
    std::vector<PacedCost> floor;
    for (int r = 0; r < options.pacedRuns; ++r) {
        perChannel.push_back(RunPacedOnce(rig, chunk, options.pacedSeconds, ReadStyle::kThreadPerChannel));
        floor.push_back(RunPacedFloor(chunk, options.pacedSeconds));
        sweep.push_back(RunPacedOnce(rig, chunk, options.pacedSeconds, ReadStyle::kSweep));
    }
    const PacedCost perChannelCost = ReportPaced(perChannel, "one reader per channel", "paced.reader_per_channel",
                                                 "reads with frames per reader and second");
    const PacedCost sweepCost =
        ReportPaced(sweep, "one thread sweeping every 10 ms", "paced.sweep", "reads with frames per second");
    const PacedCost floorCost =
        ReportPaced(floor, "floor: raw socket, no library", "paced.floor", "wake-ups per thread and second");
    const double floorWakes = floorCost.wakesPerReader * kPacedChannels;
    if (floorCost.ok && floorWakes > 0) {
        // A percent of a core is 10,000 us of CPU a second.
        const double wakerUs = floorCost.library * 1e4 / floorWakes;
        const double wokenUs = floorCost.readers * 1e4 / floorWakes;
        std::printf(
            "  %-32s %.1f us of the waker's CPU per wake-up (its socket reads included), %.1f us of the "
            "woken thread's\n",
            "", wakerUs, wokenUs);
        Record("paced.floor.waker_us_per_wake", wakerUs);
        Record("paced.floor.woken_us_per_wake", wokenUs);
    }
    const double perChannelTotal = perChannelCost.library + perChannelCost.readers;
    const double sweepTotal = sweepCost.library + sweepCost.readers;
    const double floorTotal = floorCost.library + floorCost.readers;
    if (perChannelCost.ok) {
        AddGoal("CPU at 30-channel worst case, one reader per channel", Format("%.2f %%", perChannelTotal), "< 10 %",
                perChannelTotal < 10);
    }
    if (sweepCost.ok) {
        AddGoal("CPU at 30-channel worst case, one thread sweeping every 10 ms", Format("%.2f %%", sweepTotal),
                "< 10 %", sweepTotal < 10);
    }
    if (floorCost.ok && floorTotal > 0 && perChannelCost.ok) {
        g_goals.push_back({"the worst case's wake-ups alone, no library (floor)",
                           Format("%.2f %%, library %.2f x", floorTotal, perChannelTotal / floorTotal), "-",
                           "compare"});
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--quick") {
            options.quick = true;
            options.repetitions = 3;
            options.frames = 2000000;
            options.idleSeconds = 3;
            options.pacedSeconds = 2;
            options.pacedRuns = 1;
            options.echoRounds = 2000;
        } else if (arg == "--repetitions") {
            options.repetitions = std::max(1, std::atoi(value));
            ++i;
        } else if (arg == "--frames") {
            options.frames = std::strtoull(value, nullptr, 10);
            ++i;
        } else if (arg == "--idle-seconds") {
            options.idleSeconds = std::max(0.1, std::atof(value));
            ++i;
        } else if (arg == "--paced-seconds") {
            options.pacedSeconds = std::max(0.1, std::atof(value));
            ++i;
        } else if (arg == "--json") {
            options.json = value;
            ++i;
        } else if (arg == "--only") {
            std::string list = value;
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                options.only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--repetitions N] [--frames N] [--idle-seconds S] "
                         "[--paced-seconds S] [--only receive,multi,server,echo,transmit,idle,paced] [--json FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    g_roles.AddSelf(Role::kHarness);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    double single = 0;
    if (options.Runs("receive")) {
        RunReceive(options, &single);
    }
    if (options.Runs("multi")) {
        RunMulti(options, single);
    }
    if (options.Runs("server")) {
        RunServer(options, single);
    }
    if (options.Runs("echo")) {
        RunEcho(options);
    }
    if (options.Runs("transmit")) {
        RunTransmit(options);
    }
    if (options.Runs("idle")) {
        RunIdle(options);
    }
    if (options.Runs("paced")) {
        RunPaced(options);
    }

    std::printf("\n%-56s %-24s %-24s %s\n", "goal", "figure", "target", "");
    for (const Goal& g : g_goals) {
        std::printf("%-56s %-24s %-24s %s\n", g.what.c_str(), g.figure.c_str(), g.target.c_str(), g.verdict);
    }
    std::printf("%s\n", g_failed ? "FAILED: see the FAIL lines above" : "nothing lost, every device started");
    if (!options.json.empty() && !WriteJson(options.json, argc, argv)) {
        return 1;
    }
    return g_failed ? 1 : 0;
}
