// Loopback ports for tests that must name a port before the other side binds it.
// POSIX only (the tests that use it start programs or simulators on loopback).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ternlink::test {

// A port on 127.0.0.1 that was free a moment ago (the system chose it for a socket
// just closed), for SOCK_STREAM or SOCK_DGRAM.
inline uint16_t FreePort(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace ternlink::test
