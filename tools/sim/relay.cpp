/*
 * Lets several library clients share one simulated bus by giving each accepted connection its own
 * DeviceSim on a loopback port and passing packets between the two. A library's packet goes to its
 * own device first; if it carries frames, they are then sent to all clients, the sender included,
 * as received frames. Frames from the devices' periodic tables arrive on the devices' I/O threads,
 * wait in a locked queue and are sent out by the serving loop. That loop alone touches the client
 * list, which therefore needs no lock. Listening has to succeed before serving starts.
 */
#include "relay.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

#include "platform/mutex.h"
#include "sim_codec.h"
#include "sim_socket.h"

namespace ternlink::sim {

namespace {

constexpr size_t kItemsCan = 60;  // frames per packet, as the device packs them
constexpr size_t kItemsCanFd = 18;
// Also bounds how long a stop, the end of the duration or a queued periodic frame goes unnoticed
// while the sockets are quiet.
constexpr int kPollMs = 20;
// Sends run on the one serving thread, so a client that stops reading holds up the others until
// this runs out.
constexpr int kSendTimeoutMs = 2000;
constexpr int kConnectTimeoutMs = 1000;
constexpr size_t kBufferSize = 65536;

using Clock = std::chrono::steady_clock;

// One library client, the device that answers it, and the streams between them.
struct Client {
    std::string name;
    SimSocket library;
    // The relay's own connection to sim, on which it plays the part of the library.
    SimSocket device;
    std::unique_ptr<DeviceSim> sim;
    Clock::time_point started;
    // One stream per direction, kept across reads, because a packet may arrive in pieces.
    PacketStream fromLibrary;
    PacketStream fromDevice;
    // Only marks the client; Serve removes it at the end of the pass, so loops over clients_ and
    // their indexes stay valid until then.
    bool closed = false;

    uint64_t DeviceTimeUs() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    }
};

class Relay {
public:
    explicit Relay(const RelaySetup& setup) : setup_(setup) {}

    bool Listen(std::string* error) {
        listener_ = ListenTcp(setup_.config.local, 16, error);
        return listener_.valid();
    }
    Endpoint LocalEndpoint() const { return listener_.LocalEndpoint(); }

    void Serve(const std::atomic<bool>& stop) {
        std::vector<uint8_t> buffer(kBufferSize);
        const auto end = Clock::now() + std::chrono::milliseconds(setup_.durationMs);
        while (!stop && (setup_.durationMs == 0 || Clock::now() < end)) {
            // Rebuilt on each pass because clients come and go. Slot 0 is the listener; client i
            // has slot 1 + 2i for its library and 2 + 2i for its device, so client 2 uses 5 and 6.
            std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
            for (const auto& c : clients_) {
                fds.push_back({c->library.fd(), POLLIN, 0});
                fds.push_back({c->device.fd(), POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), kPollMs);
            if ((fds[0].revents & POLLIN) != 0) Accept();
            // Accept may just have appended a client that has no slot yet. With two clients polled
            // there are 5 slots, and the new index 2 gives 5, which ends the loop; it is polled on
            // the next pass.
            for (size_t i = 0; i < clients_.size() && 1 + 2 * i < fds.size(); ++i) {
                Client& c = *clients_[i];
                // Tests for any event, not just POLLIN, so that hang-ups and errors reach Read,
                // which reports the end.
                if (fds[1 + 2 * i].revents != 0) FromLibrary(c, buffer);
                if (fds[2 + 2 * i].revents != 0) FromDevice(c, buffer);
            }
            RelayPlayed();
            std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
                if (c->closed) Log(c->name + " left");
                return c->closed;
            });
        }
        // Ends the devices' I/O threads while playedMutex_ and played_ still exist. Both are
        // declared after clients_ and so are destroyed before it, yet the devices' callbacks use
        // them.
        for (auto& c : clients_) c->sim->Stop();
    }

private:
    void Log(const std::string& line) const {
        if (setup_.config.log) setup_.config.log("relay: " + line);
    }

    void Accept() {
        Endpoint peer;
        SimSocket library = AcceptTcp(listener_, 0, &peer);
        if (!library.valid()) return;
        auto c = std::make_unique<Client>();
        c->name = peer.ToString();
        SimConfig config = setup_.config;
        // The relay holds the configured address itself, so each device takes a loopback port that
        // the system chooses.
        config.local = {"127.0.0.1", 0};
        if (setup_.config.log) {
            config.log = [log = setup_.config.log, name = c->name](const std::string& line) {
                log("[" + name + "] " + line);
            };
        }
        // Called on the device's I/O thread; relayed from this one after the next poll.
        config.autoSendPlayed = [this](const FrameItem& frame) {
            platform::MutexLock lock(playedMutex_);
            played_.push_back(frame);
        };
        c->sim = std::make_unique<DeviceSim>(config);
        if (setup_.setupModel) c->sim->WithModel(setup_.setupModel);
        c->started = Clock::now();
        std::string error;
        if (!c->sim->Start(&error)) {
            Log("no device for " + c->name + ": " + error);
            return;
        }
        // Possible only after Start, which determines the port.
        c->device = ConnectTcp(c->sim->LocalEndpoint(), kConnectTimeoutMs, &error);
        if (!c->device.valid()) {
            Log("cannot reach the device of " + c->name + ": " + error);
            c->sim->Stop();
            return;
        }
        c->library = std::move(library);
        Log(c->name + " joined, " + std::to_string(clients_.size() + 1) + " clients");
        clients_.push_back(std::move(c));
    }

    // Reads what one side sent; false when it closed.
    static bool Read(const SimSocket& socket, PacketStream& stream, std::vector<uint8_t>& buffer) {
        const long n = Receive(socket, buffer.data(), buffer.size());
        // A wake-up without data is not an end of stream, so this is tested before the closing and
        // error results.
        if (n == kWouldBlock) return true;
        if (n <= 0) return false;
        stream.Append(buffer.data(), static_cast<size_t>(n));
        return true;
    }

    void Send(Client& c, const Bytes& packet) {
        // After one failed send the client is skipped, so a dead peer costs a single timeout
        // rather than one per packet.
        if (!c.closed && !SendAll(c.library, packet.data(), packet.size(), kSendTimeoutMs)) c.closed = true;
    }

    void FromLibrary(Client& from, std::vector<uint8_t>& buffer) {
        if (!Read(from.library, from.fromLibrary, buffer)) {
            from.closed = true;
            return;
        }
        Bytes packet;
        while (from.fromLibrary.Next(&packet)) {
            // Forwarded unchanged and before decoding, so requests and packets that do not decode
            // reach the device too.
            if (!SendAll(from.device, packet.data(), packet.size(), kSendTimeoutMs)) {
                from.closed = true;
                return;
            }
            DecodedPacket decoded;
            if (DecodePacket(packet, &decoded)) RelayToAll(decoded);
        }
    }

    void RelayToAll(const DecodedPacket& sent) {
        for (auto& to : clients_) {
            // Built anew for each client because the time stamps count from that client's own
            // start. Packets other than CAN or CAN FD frames yield an empty list.
            for (const Bytes& relayed : RelayedFrames(sent, setup_.plan, to->DeviceTimeUs())) Send(*to, relayed);
        }
    }

    // The frames the devices' periodic-send tables played, relayed as if their library
    // had transmitted them.
    void RelayPlayed() {
        std::vector<FrameItem> played;
        {
            platform::MutexLock lock(playedMutex_);
            // The swap keeps the lock short: the sends below may block, and the devices' I/O
            // threads must not wait for them.
            played.swap(played_);
        }
        for (const FrameItem& frame : played) {
            DecodedPacket sent;
            sent.type = (frame.flags & kFlagFd) != 0 ? PACKET_TYPE_CANFD : PACKET_TYPE_CAN;
            sent.frames.push_back(frame);
            RelayToAll(sent);
        }
    }

    void FromDevice(Client& c, std::vector<uint8_t>& buffer) {
        if (!Read(c.device, c.fromDevice, buffer)) {
            c.closed = true;
            return;
        }
        Bytes packet;
        while (c.fromDevice.Next(&packet)) Send(c, packet);
    }

    // Held by reference, so the setup must outlive the relay.
    const RelaySetup& setup_;
    SimSocket listener_;
    std::vector<std::unique_ptr<Client>> clients_;
    platform::Mutex playedMutex_;
    std::vector<FrameItem> played_ TL_GUARDED_BY(playedMutex_);
};

}  // namespace

bool ParseRelayCopy(const std::string& text, RelayPlan* plan, std::string* error) {
    const size_t colon = text.find(':');
    unsigned from = 256, to = 256;
    char rest = 0;
    // The trailing %c catches leftovers: "1:2" converts two fields and passes, "1:2x" converts
    // three and "1:" one, and both fail.
    if (colon == std::string::npos || std::sscanf(text.c_str(), "%u:%u%c", &from, &to, &rest) != 2 || from > 255 ||
        to > 255) {
        if (error) *error = "--relay-copy needs FROM:TO, two channels of 0 to 255, not '" + text + "'";
        return false;
    }
    plan->copies.emplace_back(static_cast<uint8_t>(from), static_cast<uint8_t>(to));
    return true;
}

std::vector<Bytes> RelayedFrames(const DecodedPacket& sent, const RelayPlan& plan, uint64_t deviceTimeUs) {
    if (sent.type != PACKET_TYPE_CAN && sent.type != PACKET_TYPE_CANFD) return {};
    std::vector<FrameItem> frames;
    for (FrameItem item : sent.frames) {
        // These flags concern the sender's own transmission; the other clients must see a plain
        // received frame.
        item.flags = static_cast<uint16_t>(item.flags & ~(kFlagEchoRequest | kFlagDelayed | kFlagEcho));
        item.timestamp = deviceTimeUs;
        frames.push_back(item);
        for (const auto& [from, to] : plan.copies) {
            // Compared with the original channel, so copies do not chain: with 0:1 and 1:2, a
            // frame on 0 appears on 0 and 1 but not on 2. A pair such as 3:3 adds no duplicate.
            if (from != item.channel || to == item.channel) continue;
            FrameItem copy = item;
            copy.channel = to;
            frames.push_back(copy);
        }
    }
    // Copies count towards the limit: 130 CAN frames leave as packets of 60, 60 and 10.
    const size_t perPacket = sent.type == PACKET_TYPE_CANFD ? kItemsCanFd : kItemsCan;
    std::vector<Bytes> packets;
    for (size_t i = 0; i < frames.size(); i += perPacket) {
        const size_t n = std::min(perPacket, frames.size() - i);
        packets.push_back(BuildFramePacket(sent.type, std::span(frames).subspan(i, n)));
    }
    return packets;
}

int RunRelay(const RelaySetup& setup, const std::atomic<bool>& stop) {
    if (setup.config.mode != SimMode::kTcpListen) {
        std::fprintf(stderr, "ternlink-sim: --relay works with --tcp-listen only\n");
        return 2;
    }
    Relay relay(setup);
    std::string error;
    if (!relay.Listen(&error)) {
        std::fprintf(stderr, "ternlink-sim: %s\n", error.c_str());
        return 1;
    }
    // Called while the socket already listens, so clients that connect on the announcement wait in
    // the backlog until Serve accepts them.
    if (setup.ready && !setup.ready(relay.LocalEndpoint())) return 1;
    relay.Serve(stop);
    return 0;
}

}  // namespace ternlink::sim
