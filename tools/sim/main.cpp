// ternlink-sim: one simulated interface device, started from a shell or a script.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "device_sim.h"
#include "platform/mutex.h"
#include "relay.h"
#include "sim_cli.h"

namespace {

// Written by the signal handler and read by the main loop, or by the relay's loop, which gets it
// by reference.
std::atomic<bool> g_interrupted{false};
// A signal handler may touch an atomic only when it is lock-free: one built on a lock could
// deadlock if the signal interrupted the thread holding that lock. A platform without a lock-free
// bool fails to compile here.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only sets the flag. Joining threads and closing sockets is not allowed in a signal handler, so
// that work is left to the loop that reads the flag.
void OnSignal(int) { g_interrupted = true; }

// Written to a temporary name first, so a script that polls the file never reads half a line.
bool WritePortFile(const std::string& path, uint16_t port) {
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the file, which writes out its buffer, before the rename makes it
        // visible under the final name.
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

const char* ModeName(ternlink::sim::SimMode mode) {
    switch (mode) {
        case ternlink::sim::SimMode::kTcpListen:
            return "tcp-listen";
        case ternlink::sim::SimMode::kTcpConnect:
            return "tcp-connect";
        case ternlink::sim::SimMode::kUdp:
            return "udp";
        case ternlink::sim::SimMode::kMulticast:
            return "multicast";
    }
    return "?";
}

// The faults that follow the clock rather than the packets: a connection closed some
// time after it came up, and the stalls of a slow reader. Run from the main loop.
class TimedFaults {
public:
    // The first stall comes one full interval after construction. nextStall_ reads stallEvery_, so
    // it must stay declared after it: members are initialised in declaration order.
    explicit TimedFaults(const ternlink::sim::CliOptions& options)
        : dropAfter_(options.dropAfterMs),
          stallEvery_(options.stallEveryMs),
          stall_(options.stallMs),
          nextStall_(Clock::now() + stallEvery_) {}

    // Does nothing between deadlines, so it has to be called often; an interval of 0 turns its
    // fault off. Deadlines are met at the first call after they pass, about 20 ms late at worst
    // with the main loop's sleep.
    void Run(ternlink::sim::DeviceSim& sim) {
        const auto now = Clock::now();
        if (dropAfter_.count() != 0 && sim.IsConnected()) {
            const uint32_t connection = sim.ConnectionCount();
            // The connection count serves as the connection's identity. It differs from the
            // initial 0 once a link is up, so the first connection also starts the clock. With
            // dropAfter_ at 500 ms, a connection first seen at 1000 ms is closed by the first call
            // at or after 1500 ms.
            if (connection != connection_) {
                connection_ = connection;
                connectedAt_ = now;
                dropped_ = false;
            } else if (!dropped_ && now - connectedAt_ >= dropAfter_) {
                dropped_ = true;  // once per connection
                sim.CloseConnection();
            }
        }
        if (stallEvery_.count() != 0 && now >= nextStall_) {
            sim.Stall(stall_);
            // Counted from this call and not from the missed deadline, so a late call shifts the
            // schedule instead of causing stalls in quick succession.
            nextStall_ = now + stallEvery_;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds dropAfter_;
    const std::chrono::milliseconds stallEvery_;
    const std::chrono::milliseconds stall_;
    Clock::time_point nextStall_;
    uint32_t connection_ = 0;
    Clock::time_point connectedAt_{};
    bool dropped_ = false;
};

// Says where the device is, on standard output and in the port file.
bool Announce(const ternlink::sim::CliOptions& options, const ternlink::sim::Endpoint& local) {
    using ternlink::sim::SimMode;
    // In connect mode the useful address is the one the device dials, so the remote end is printed
    // there instead of the local one.
    std::printf("ternlink-sim: %s%s %s\n", ModeName(options.config.mode), options.relay ? " relay" : "",
                options.config.mode == SimMode::kTcpConnect ? options.config.remote.ToString().c_str()
                                                            : local.ToString().c_str());
    // Standard output to a pipe is block-buffered; without the flush a waiting script would not
    // see the line until exit.
    std::fflush(stdout);
    if (!options.portFile.empty() && !WritePortFile(options.portFile, local.port)) {
        std::fprintf(stderr, "ternlink-sim: cannot write %s\n", options.portFile.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Exit codes: 0 after a normal run, help or version; 2 for a command line that cannot be used; 1
// when something fails to start.
int main(int argc, char** argv) {
    using namespace ternlink::sim;
    CliOptions options;
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "ternlink-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", VersionText().c_str());
        return 0;
    }

    // Static, so the log lambda can use it without a capture and it outlives the device whose
    // threads log through it.
    static ternlink::platform::Mutex printMutex;  // keeps lines of different threads whole
    options.config.log = [](const std::string& line) {
        ternlink::platform::MutexLock lock(printMutex);
        std::fprintf(stderr, "ternlink-sim: %s\n", line.c_str());
    };
    options.config.logPackets = options.verbose;

    // Installed before the device starts, so a signal during start-up still leads through the
    // loop, which then ends at once, to the orderly Stop.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (options.relay) {
        if (options.traffic) {
            std::fprintf(stderr, "ternlink-sim: --relay sends no traffic of its own (see --help)\n");
            return 2;
        }
        const RelaySetup relay{options.config, *options.relay,
                               [&](DeviceModel& model) { ApplyModelOptions(options, model); },
                               [&](const Endpoint& local) { return Announce(options, local); }, options.durationMs};
        return RunRelay(relay, g_interrupted);
    }

    DeviceSim sim(options.config);
    // Model and faults are set before Start so that the very first connection already meets them.
    sim.WithModel([&](DeviceModel& model) { ApplyModelOptions(options, model); });
    sim.SetFaults(options.faults);
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "ternlink-sim: %s\n", error.c_str());
        return 1;
    }
    // Must follow Start: with port 0 the real port is known only once the socket is bound.
    if (!Announce(options, sim.LocalEndpoint())) {
        sim.Stop();
        return 1;
    }
    if (options.traffic && !sim.StartTraffic(*options.traffic, &error)) {
        std::fprintf(stderr, "ternlink-sim: %s\n", error.c_str());
        sim.Stop();
        return 1;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.durationMs);
    TimedFaults faults(options);
    while (!g_interrupted && (options.durationMs == 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        faults.Run(sim);
    }
    // Stop joins the device's threads, so the totals printed next are final.
    sim.Stop();
    std::printf("ternlink-sim: received %zu packets, sent %llu\n", sim.ReceivedCount(),
                static_cast<unsigned long long>(sim.PacketsSent()));
    return 0;
}
