// Memory of a device in server work mode as clients connect: the resident set size
// (and the reserved address space) of this process before any client, with one idle connected client, and with 1000
// clients connected at once, each having sent a whole packet and half of the next (so
// every one of them holds a decoder with a partial packet). Loopback only.
//
//   bench_connections_bench [clients]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "ternlink.h"

namespace {

using ternlink::test::FreePort;

// A "Vm...:" line of /proc/self/status in KiB: VmRSS resident, VmSize reserved.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}
long RssKiB() { return StatusKiB("VmRSS"); }

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// One classic frame on channel 0, framed with its check byte.
std::vector<uint8_t> OnePacket() {
    std::vector<uint8_t> p = {0x55, 0x00, 0x00, 0x00, 0x00, 24};
    p.resize(6 + 24, 0);
    p[6 + 15] = 8;  // length
    uint8_t check = 0;
    for (uint8_t b : p) {
        check ^= b;
    }
    p.push_back(check);
    return p;
}

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
    const uint16_t port = FreePort();
    const uint32_t type = 48;
    YCANDeviceHandle dev = YCAN_OpenDevice(type, 0, port);
    uint32_t server = 1;
    YCAN_SetReference(type, 0, 0, YCAN_REF_WORK_MODE, &server);
    if (YCAN_StartCAN(dev | 0) != 1) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    Settle();
    const long base = RssKiB();
    const long baseSize = StatusKiB("VmSize");

    const std::vector<uint8_t> packet = OnePacket();
    std::vector<uint8_t> block = packet;
    block.insert(block.end(), packet.begin(), packet.begin() + 10);  // and half of the next

    std::vector<int> fds;
    auto connectAndSend = [&] {
        int fd = Connect(port);
        if (fd < 0) {
            return false;
        }
        fds.push_back(fd);
        return ::send(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
    };
    if (!connectAndSend()) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    Settle();
    const long one = RssKiB();
    for (int i = 1; i < clients; ++i) {
        if (!connectAndSend()) {
            std::fprintf(stderr, "connect %d failed\n", i);
            break;
        }
    }
    Settle();
    uint32_t connected = 0;
    YCAN_GetReference(type, 0, 0, YCAN_REF_CLIENT_COUNT, &connected);
    const long all = RssKiB();
    const long allSize = StatusKiB("VmSize");
    uint32_t frames = YCAN_GetReceiveNum(dev | 0, 0);

    std::printf(
        "rss: started server %ld KiB; one idle client +%ld KiB; %u clients +%ld KiB (%.1f KiB each); "
        "%u frames filed\n",
        base, one - base, connected, all - base, static_cast<double>(all - base) / connected, frames);
    std::printf("reserved: %u clients +%ld KiB\n", connected, allSize - baseSize);
    for (int fd : fds) {
        ::close(fd);
    }
    YCAN_CloseDevice(dev);
    return 0;
}
