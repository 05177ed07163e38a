// The gateway between one device and any number of clients of the socketcand text
// protocol. Each client opens one of the device's channels and works in one mode at a
// time: broadcast-manager (the default after open: cyclic jobs and subscriptions),
// raw (every frame of the channel) or control (statistics). Frames from the device fan
// out to every client of their channel; a frame one client sends is seen by the others
// of that channel, as on a shared bus.
//
// Everything runs on the thread that calls Run: the device's receive, the sockets, the
// timers. Nothing a client sends can stop the gateway or reach another client: bad
// input gets an error answer, and a client that does not read has its frames dropped
// and counted once its buffer is full.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "host_time.h"
#include "net.h"
#include "protocol.h"
#include "session.h"

namespace ternlink::cli::socketcand {

struct GatewayConfig {
    net::Address listen;
    bool beacon = false;
    net::Address beaconTo;         // where the discovery datagram goes (port 42000)
    size_t clientBuffer = 262144;  // bytes of frames held for one client that does not read
    uint32_t rawSettleMs = 50;     // frames reach a client this long after its rawmode answer
    uint32_t beaconPeriodMs = 3000;
};

// What the gateway did, for the summary at its end.
struct GatewayTotals {
    uint64_t clients = 0;         // connections accepted
    uint64_t forwarded = 0;       // frame lines queued for clients
    uint64_t dropped = 0;         // frame lines dropped at full client buffers
    uint64_t fdNotForwarded = 0;  // CAN FD frames from the device, which the protocol cannot carry
    uint64_t sent = 0;            // frames the clients had the device send
    uint64_t badInput = 0;        // elements answered with an error
};

class Gateway {
public:
    // The session's channels are started; the session outlives the gateway.
    Gateway(Session& session, const GatewayConfig& config);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens (and opens the beacon's socket). False with *error when it cannot.
    bool Start(std::string* error);
    // The address clients connect to, with the port the system chose for port 0.
    const net::Address& Listening() const { return bound_; }
    // Serves until Interrupted().
    void Run();
    const GatewayTotals& Totals() const { return totals_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum Mode : uint8_t { kNoBus = 1, kBcm = 2, kRaw = 4, kControl = 8 };

    // A broadcast-manager receive job for one identifier.
    struct Subscription {
        uint64_t throttleUs = 0;
        bool content = false;  // filter: only frames whose masked bits or length changed pass
        std::array<uint8_t, 8> mask{};
        bool seen = false;
        Frame last;  // the last frame of the identifier, for the change check
        bool everSent = false;
        TimePoint lastSent{};
        bool pending = false;  // a throttled frame waits for its time
        Frame pendingFrame;
        uint64_t pendingTimeUs = 0;
    };
    // A broadcast-manager cyclic transmission, in the device's table or timed here.
    struct Job {
        Frame frame;
        uint64_t intervalUs = 0;
        int deviceSlot = -1;
        TimePoint next{};
        bool failing = false;  // the last send failed and was reported
    };
    struct Client {
        uint64_t number = 0;
        net::Socket socket;
        std::string peer;
        ElementReader reader;
        Mode mode = kNoBus;
        uint8_t channel = 0;
        std::string out;  // unsent bytes from outStart on
        size_t outStart = 0;
        TimePoint holdUntil{};
        uint64_t dropped = 0;
        std::map<uint32_t, Job> jobs;  // by identifier key
        std::map<uint32_t, Subscription> subscriptions;
        uint32_t statsMs = 0;
        TimePoint nextStats{};
        bool closeWhenSent = false;
        std::string gone;  // why the client is to be removed; empty while it stays
    };
    struct ChannelTotals {
        uint64_t rxFrames = 0;
        uint64_t rxBytes = 0;
        uint64_t txFrames = 0;
        uint64_t txBytes = 0;
        uint64_t fdNotForwarded = 0;
        bool haveUsage = false;
        uint16_t usage = 0;
        std::array<bool, YCAN_MAX_AUTO_SEND> slots{};  // periodic-send slots in use
    };
    using Handler = void (Gateway::*)(Client&, const std::vector<std::string_view>&);
    struct Command {
        const char* name;
        uint8_t modes;    // where it is understood
        Handler handler;  // null: known to the protocol but not offered here
    };
    static const Command kCommands[];

    void Accept();
    void ReadFrom(Client& c);
    void Handle(Client& c, const Element& e);
    void FromDevice(const Frame& f);
    void Deliver(const Frame& f, uint64_t timeUs, const Client* except);
    void Offer(Client& c, Subscription& s, const Frame& f, uint64_t timeUs, TimePoint now);
    void QueueFrame(Client& c, const std::string& line);
    void Reply(Client& c, const std::string& line);
    void Error(Client& c, const std::string& message);
    // Sends f for c and shows it to the channel's other clients; a failure is answered
    // with an error unless quiet.
    bool Transmit(Client& c, const Frame& f, bool quiet = false);
    void Flush(Client& c, TimePoint now);
    void RunTimers(TimePoint now);
    void SendStatistics(Client& c);
    void SendBeacon();
    void DropJob(uint8_t channel, Job& job);
    void LeaveBcm(Client& c);
    void Reap();
    int WaitBudgetMs(TimePoint now) const;

    void Open(Client& c, const std::vector<std::string_view>& w);
    void Echo(Client& c, const std::vector<std::string_view>& w);
    void RawMode(Client& c, const std::vector<std::string_view>& w);
    void BcmMode(Client& c, const std::vector<std::string_view>& w);
    void ControlMode(Client& c, const std::vector<std::string_view>& w);
    void Send(Client& c, const std::vector<std::string_view>& w);
    void SendRtr(Client& c, const std::vector<std::string_view>& w);
    void Add(Client& c, const std::vector<std::string_view>& w);
    void Update(Client& c, const std::vector<std::string_view>& w);
    void Delete(Client& c, const std::vector<std::string_view>& w);
    void Filter(Client& c, const std::vector<std::string_view>& w);
    void Subscribe(Client& c, const std::vector<std::string_view>& w);
    void Unsubscribe(Client& c, const std::vector<std::string_view>& w);
    void Statistics(Client& c, const std::vector<std::string_view>& w);

    Session& session_;
    GatewayConfig config_;
    net::Socket listener_;
    net::Address bound_;
    net::Socket beaconSocket_;
    std::string beaconText_;
    TimePoint nextBeacon_{};
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<ChannelTotals> channels_;
    Clock clock_;
    GatewayTotals totals_;
    uint64_t nextNumber_ = 1;
    std::vector<Frame> rx_;
    std::vector<uint8_t> readBuffer_;
};

}  // namespace ternlink::cli::socketcand
