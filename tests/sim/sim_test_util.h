// Helpers for the simulator's tests: hexadecimal golden bytes, and a plain socket on
// the library's side of the link that sends bytes and reads whole packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sim_codec.h"
#include "sim_socket.h"

namespace ternlink::test {

using sim::BindUdp;
using sim::BuildRequestPacket;
using sim::Bytes;
using sim::ConnectTcp;
using sim::DecodedPacket;
using sim::DecodePacket;
using sim::Endpoint;
using sim::PacketStream;
using sim::Receive;
using sim::ReceiveFrom;
using sim::SendAll;
using sim::SendDatagram;
using sim::SimSocket;
using sim::WaitReadable;

// "55 00 1A ..." into bytes; blanks are ignored.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One end of a link as the library would hold it: a TCP connection, or a UDP socket
// with the address it sends to.
class PeerSocket {
public:
    PeerSocket() = default;
    PeerSocket(SimSocket socket, std::optional<Endpoint> sendTo) : socket_(std::move(socket)), sendTo_(sendTo) {}

    static PeerSocket Tcp(const Endpoint& to) {
        std::string error;
        return PeerSocket(ConnectTcp(to, 2000, &error), std::nullopt);
    }
    static PeerSocket Udp(const Endpoint& local, std::optional<Endpoint> sendTo) {
        std::string error;
        return PeerSocket(BindUdp(local, &error), sendTo);
    }

    bool valid() const { return socket_.valid(); }
    const SimSocket& socket() const { return socket_; }
    Endpoint local() const { return socket_.LocalEndpoint(); }
    void set_send_to(const Endpoint& to) { sendTo_ = to; }

    bool Send(const Bytes& bytes) {
        if (sendTo_) return SendDatagram(socket_, *sendTo_, bytes.data(), bytes.size());
        return SendAll(socket_, bytes.data(), bytes.size(), 2000);
    }

    // The next whole packet, or nothing when none came within the time-out. The sender of
    // the last datagram is kept in last_sender().
    std::optional<DecodedPacket> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes packet;
        while (!stream_.Next(&packet)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || WaitReadable(socket_.fd(), static_cast<int>(left.count())) != 1)
                return std::nullopt;
            uint8_t buffer[65536];
            const long n = sendTo_ ? ReceiveFrom(socket_, buffer, sizeof buffer, &lastSender_)
                                   : Receive(socket_, buffer, sizeof buffer);
            if (n == 0 && !sendTo_) {
                closed_ = true;
                return std::nullopt;
            }
            if (n > 0) stream_.Append(buffer, static_cast<size_t>(n));
        }
        DecodedPacket decoded;
        DecodePacket(packet, &decoded);
        return decoded;
    }

    // The next packet of the type, skipping others.
    std::optional<DecodedPacket> NextOfType(uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto packet = Next(left);
            if (!packet || packet->type == type) return packet;
        }
    }

    // TCP: true once the peer has closed the connection.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        while (!closed_ && Next(timeout)) {
        }
        return closed_;
    }

    const Endpoint& last_sender() const { return lastSender_; }
    const PacketStream& stream() const { return stream_; }

private:
    SimSocket socket_;
    std::optional<Endpoint> sendTo_;
    PacketStream stream_;
    Endpoint lastSender_;
    bool closed_ = false;
};

// A request packet as the library builds it.
inline Bytes Request(uint8_t seq, uint8_t tid, uint8_t command, const Bytes& body) {
    return BuildRequestPacket({seq, false, tid, command, body});
}

}  // namespace ternlink::test
