// The data path through the exported functions, each figure beside a baseline taken
// in the same run on plain loopback sockets; medians of several repetitions.
//
//   build/dev/bench/bench_data_path_bench [--repetitions N] [--idle-seconds S]
//
// receive:   the simulator streams classic frames (60 per packet) over TCP as fast as
//            it can; the application drains them with YCAN_Receive. Baseline: a raw
//            TCP sink reading the same byte stream from the same simulator.
// echo:      one frame with an echo request, echoed by the simulator, back through
//            YCAN_Receive; p50/p99 of round trips. Baseline: a raw TCP ping-pong of
//            the same packet size.
// transmit:  YCAN_Transmit of 600-frame batches to a raw TCP sink. Baseline: the same
//            prebuilt packets written on a raw socket to the same kind of sink.
// idle:      CPU time of one started, idle device.
// Every run checks counts and sequence numbers and prints LOST when anything is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "protocol/packet_encoder.h"
#include "ternlink.h"

namespace {

using Clock = std::chrono::steady_clock;
using ternlink::sim::Bytes;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- plain sockets for the baselines ----

int Listener(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void Tune(int fd) {
    int one = 1;
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
        thread = std::thread([this] {
            int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            Tune(fd);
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
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (bytes < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
};

// ---- the library side ----

struct LibraryDevice {
    YCANDeviceHandle dev = 0;
    uint32_t type;

    LibraryDevice(uint32_t type, uint16_t destPort) : type(type) {
        dev = YCAN_OpenDevice(type, 0, 0);
        char ip[] = "127.0.0.1";
        YCAN_SetReference(type, 0, 0, 0, ip);
        YCAN_SetReference(type, 0, 0, 1, &destPort);
    }
    ~LibraryDevice() { YCAN_CloseDevice(dev); }
    YCANChannelHandle Channel(uint32_t ch) const { return (dev & 0xFFFFFF00u) | ch; }
};

ternlink::sim::SimConfig ListenConfig(bool echo) {
    ternlink::sim::SimConfig config;
    config.mode = ternlink::sim::SimMode::kTcpListen;
    config.echo = echo;
    return config;
}

// The stream of `packets` classic packets of 60 frames each, frame i carrying i in
// data bytes 0-3, on channel 0.
Bytes FrameStream(uint32_t packets) {
    Bytes stream;
    std::vector<ternlink::sim::FrameItem> items(60);
    uint32_t seq = 0;
    for (uint32_t p = 0; p < packets; ++p) {
        for (auto& item : items) {
            item.timestamp = seq;
            item.id = 0x100;
            item.len = 8;
            item.data[0] = static_cast<uint8_t>(seq >> 24);
            item.data[1] = static_cast<uint8_t>(seq >> 16);
            item.data[2] = static_cast<uint8_t>(seq >> 8);
            item.data[3] = static_cast<uint8_t>(seq);
            ++seq;
        }
        Bytes packet = ternlink::sim::BuildFramePacket(ternlink::sim::PACKET_TYPE_CAN, items);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    return stream;
}

void SendStream(ternlink::sim::DeviceSim& sim, const Bytes& stream) {
    constexpr size_t kChunk = 1 << 16;
    for (size_t off = 0; off < stream.size(); off += kChunk) {
        const size_t n = std::min(kChunk, stream.size() - off);
        if (!sim.SendRaw(Bytes(stream.begin() + static_cast<ptrdiff_t>(off),
                               stream.begin() + static_cast<ptrdiff_t>(off + n)))) {
            std::printf("  simulator send failed\n");
            return;
        }
    }
}

// ---- receive throughput ----

double ReceiveLibrary(const Bytes& stream, uint32_t frames, bool* lost) {
    ternlink::sim::DeviceSim sim(ListenConfig(false));
    sim.Start();
    LibraryDevice device(48, sim.LocalEndpoint().port);
    if (YCAN_StartCAN(device.Channel(0)) != 1 || !sim.WaitForConnectionCount(1, std::chrono::seconds(5))) {
        *lost = true;
        return 0;
    }
    const auto start = Clock::now();
    std::thread sender([&] { SendStream(sim, stream); });
    std::vector<tagYCANRxFrame> rx(6000);
    uint32_t got = 0;
    const auto deadline = start + std::chrono::seconds(60);
    while (got < frames && Clock::now() < deadline) {
        const uint32_t n = YCAN_Receive(device.Channel(0), rx.data(), static_cast<uint32_t>(rx.size()), 100);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* d = rx[i].frame.data;
            const uint32_t seq = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
            if (seq != got + i) {
                *lost = true;
            }
        }
        got += n;
    }
    const double elapsed = Seconds(Clock::now() - start);
    sender.join();
    if (got != frames) {
        std::printf("  received %u of %u frames in %.1f s\n", got, frames, elapsed);
        *lost = true;
    }
    return frames / elapsed;
}

double ReceiveRaw(const Bytes& stream, uint32_t frames, bool* lost) {
    ternlink::sim::DeviceSim sim(ListenConfig(false));
    sim.Start();
    int fd = Connect(sim.LocalEndpoint().port);
    if (fd < 0 || !sim.WaitForConnectionCount(1, std::chrono::seconds(5))) {
        *lost = true;
        return 0;
    }
    const auto start = Clock::now();
    std::thread sender([&] { SendStream(sim, stream); });
    std::vector<uint8_t> buf(1 << 16);
    uint64_t bytes = 0;
    while (bytes < stream.size()) {
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k <= 0) {
            break;
        }
        bytes += static_cast<uint64_t>(k);
    }
    const double elapsed = Seconds(Clock::now() - start);
    sender.join();
    ::close(fd);
    if (bytes != stream.size()) {
        *lost = true;
    }
    return frames / elapsed;  // the frames those bytes carry
}

// ---- echo latency ----

std::vector<double> EchoLibrary(int rounds, bool* lost) {
    ternlink::sim::DeviceSim sim(ListenConfig(true));
    sim.Start();
    LibraryDevice device(48, sim.LocalEndpoint().port);
    std::vector<double> us;
    if (YCAN_StartCAN(device.Channel(0)) != 1 || !sim.WaitForConnectionCount(1, std::chrono::seconds(5))) {
        *lost = true;
        return us;
    }
    tagYCANTxFrame tx{};
    tx.frame.id = 0x7DF;
    tx.frame.length = 8;
    tx.frame.flags = 0x20;
    tagYCANRxFrame rx{};
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(tx.frame.data, &i, sizeof i);
        const auto t0 = Clock::now();
        if (YCAN_Transmit(device.Channel(0), &tx, 1) != 1 || YCAN_Receive(device.Channel(0), &rx, 1, 1000) != 1 ||
            std::memcmp(rx.frame.data, &i, sizeof i) != 0) {
            *lost = true;
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

std::vector<double> EchoRaw(int rounds, bool* lost) {
    constexpr size_t kPacket = 24 + 7;  // one classic frame in a packet
    uint16_t port = 0;
    int listenFd = Listener(&port);
    std::thread echo([&] {
        int fd = ::accept(listenFd, nullptr, nullptr);
        Tune(fd);
        uint8_t buf[kPacket];
        while (ReadExactly(fd, buf, kPacket) && WriteAll(fd, buf, kPacket)) {
        }
        ::close(fd);
    });
    int fd = Connect(port);
    std::vector<double> us;
    uint8_t out[kPacket] = {0x55};
    uint8_t in[kPacket];
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(out + 6, &i, sizeof i);
        const auto t0 = Clock::now();
        if (!WriteAll(fd, out, kPacket) || !ReadExactly(fd, in, kPacket) || std::memcmp(in, out, kPacket) != 0) {
            *lost = true;
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    echo.join();
    ::close(listenFd);
    return us;
}

// ---- transmit throughput ----

double TransmitLibrary(uint32_t batches, bool* lost) {
    std::vector<tagYCANTxFrame> frames(600);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.id = 0x200 + (i % 16);
        frames[i].frame.length = 8;
    }
    const uint64_t expected = uint64_t{batches} * 10 * (60 * 24 + 7);
    Sink sink;
    LibraryDevice device(48, sink.port);
    // The start asks the sink for the device's identity and gives up after 1500 ms;
    // those bytes are not part of the measurement.
    if (YCAN_StartCAN(device.Channel(0)) != 1) {
        *lost = true;
        return 0;
    }
    const uint64_t before = sink.bytes;
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (uint32_t b = 0; b < batches; ++b) {
        sent += YCAN_Transmit(device.Channel(0), frames.data(), 600);
    }
    sink.WaitFor(before + expected);
    const double elapsed = Seconds(Clock::now() - start);
    if (sent != uint64_t{batches} * 600 || sink.bytes != before + expected) {
        *lost = true;
    }
    return static_cast<double>(sent) / elapsed;
}

double TransmitRaw(uint32_t batches, bool* lost) {
    std::vector<tagYCANTxFrame> frames(600);
    const auto packets = ternlink::CPacketEncoder::BuildPacketCAN(0, frames.data(), 600, false);
    uint64_t batchBytes = 0;
    for (const auto& p : packets) {
        batchBytes += p.size();
    }
    Sink sink;
    int fd = Connect(sink.port);
    const auto start = Clock::now();
    for (uint32_t b = 0; b < batches; ++b) {
        for (const auto& p : packets) {
            if (!WriteAll(fd, p.data(), p.size())) {
                *lost = true;
            }
        }
    }
    sink.WaitFor(uint64_t{batches} * batchBytes);
    const double elapsed = Seconds(Clock::now() - start);
    ::close(fd);
    if (sink.bytes != uint64_t{batches} * batchBytes) {
        *lost = true;
    }
    return batches * 600.0 / elapsed;
}

// ---- idle cost ----

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds the process spent over the period, with (device) or without a started device.
double IdleCpu(double seconds, bool device) {
    ternlink::sim::DeviceSim sim(ListenConfig(true));
    sim.Start();
    LibraryDevice lib(48, sim.LocalEndpoint().port);
    if (device) {
        YCAN_StartCAN(lib.Channel(0));
        sim.WaitForConnectionCount(1, std::chrono::seconds(5));
    }
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return ProcessCpuSeconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    double idleSeconds = 10;
    std::string only;  // run one measurement: receive, echo, transmit or idle
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repetitions") == 0) {
            repetitions = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            idleSeconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
    }
    auto runs = [&](const char* name) { return only.empty() || only == name; };
    bool lost = false;

    constexpr uint32_t kPackets = 20000;
    const Bytes stream = FrameStream(kPackets);
    std::vector<double> lib, raw;
    for (int r = 0; r < repetitions && runs("receive"); ++r) {
        raw.push_back(ReceiveRaw(stream, kPackets * 60, &lost));
        lib.push_back(ReceiveLibrary(stream, kPackets * 60, &lost));
    }
    std::printf("receive:  library %.0f frames/s, raw TCP sink %.0f frames/s, ratio %.2f (median of %d, %u frames)\n",
                Median(lib), Median(raw), Median(lib) / Median(raw), repetitions, kPackets * 60);

    const int kRounds = runs("echo") ? 10000 : 0;
    const std::vector<double> echoLib = EchoLibrary(kRounds, &lost);
    const std::vector<double> echoRaw = EchoRaw(kRounds, &lost);
    std::printf("echo:     library p50 %.1f us p99 %.1f us, raw ping-pong p50 %.1f us p99 %.1f us, p50 gap %.1f us\n",
                Percentile(echoLib, 0.5), Percentile(echoLib, 0.99), Percentile(echoRaw, 0.5),
                Percentile(echoRaw, 0.99), Percentile(echoLib, 0.5) - Percentile(echoRaw, 0.5));

    constexpr uint32_t kBatches = 2000;
    lib.clear();
    raw.clear();
    for (int r = 0; r < repetitions && runs("transmit"); ++r) {
        raw.push_back(TransmitRaw(kBatches, &lost));
        lib.push_back(TransmitLibrary(kBatches, &lost));
    }
    std::printf("transmit: library %.0f frames/s, raw socket %.0f frames/s, ratio %.2f (median of %d, %u frames)\n",
                Median(lib), Median(raw), Median(lib) / Median(raw), repetitions, kBatches * 600);

    if (idleSeconds > 0 && runs("idle")) {
        const double base = IdleCpu(idleSeconds, false);
        const double with = IdleCpu(idleSeconds, true);
        std::printf("idle:     one started device %.1f ms CPU over %.0f s (%.2f%% of a core); without it %.1f ms\n",
                    (with - base) * 1000, idleSeconds, (with - base) / idleSeconds * 100, base * 1000);
    }
    std::printf("%s\n", lost ? "LOST: a count or sequence number did not match" : "nothing lost");
    return lost ? 1 : 0;
}
