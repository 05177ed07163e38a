// What the page shows, counted in the tool: the trace rows each page is sent, the
// per-identifier statistics, the plot series sampled a few times a second, the value
// of one chosen signal and the recording in the log format of dump -L.
//
// One reader thread feeds Add with every frame received, in order; one ticker thread
// calls Tick at the update interval; the page handlers take their updates with
// TakeUpdate. All of it runs under the one lock, held only while a batch is filed or an
// update is built, never while anything is sent, so a slow page never holds up the
// reading. A page is listed at most kRowsPerUpdate rows an update; the rest are counted
// and the page says so.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "host_time.h"

namespace ternlink::cli::web {

inline constexpr size_t kRowsPerUpdate = 5000;
inline constexpr size_t kMaxIdentifiers = 4096;
inline constexpr size_t kTickHistory = 1200;
inline constexpr size_t kSignalPointsPerUpdate = 1000;
inline constexpr size_t kMaxRecordingBytes = size_t{256} << 20;

// The bytes of one identifier's data read as a number: data[start..start+length),
// big- or little-endian, signed or not, then value * scale + offset.
struct Signal {
    bool enabled = false;
    uint8_t channel = 0;
    uint32_t id = 0;
    bool extended = false;
    uint8_t start = 0;
    uint8_t length = 1;  // bytes, 1-8
    bool bigEndian = true;
    bool isSigned = false;
    double scale = 1;
    double offset = 0;
};
// The signal's value in the frame; false when the frame is not the identifier's or too short.
bool SignalValue(const Signal& signal, const Frame& frame, double* value);

class Monitor {
public:
    explicit Monitor(uint32_t channelCount);

    // Reader thread: files the frames received, in order.
    void Add(const std::vector<Frame>& frames);
    // Ticker thread: samples the plot series at hostUs (wall clock). busUsage holds the
    // channels' bus-usage reports of this interval (percent; negative: none).
    void Tick(uint64_t hostUs, const std::vector<double>& busUsage);

    // Page handlers. A page is a client from Attach to Detach; it gets a number, and its
    // first update brings the whole history of the plots.
    int Attach();
    void Detach(int client);
    // false when the client is not attached.
    bool SetFilter(int client, const ChannelSelection& selection, bool any);
    // The JSON object of the client's next update; status is a JSON object of the server's
    // own (link, counters, periodic sends) placed under "status".
    std::string TakeUpdate(int client, const std::string& status);
    size_t Clients() const;

    void SetSignal(const Signal& signal);

    // Recording: start empties it, stop keeps it until the next start.
    void StartRecording();
    void StopRecording();
    std::string Recording() const;

    uint64_t TotalFrames() const;

private:
    struct IdStats {
        uint8_t channel = 0;
        uint32_t word = 0;  // identifier with the extended and remote flags of a filter word
        bool fd = false;
        uint64_t count = 0;
        uint64_t firstUs = 0, lastUs = 0;  // device time
        double meanGap = 0, m2Gap = 0;     // running mean and squared deviations of the period
        uint64_t lastHostUs = 0;
        uint8_t len = 0;
        std::array<uint8_t, 64> data{};
        uint64_t changed = 0;  // bit i: data byte i differs from the frame before
        uint64_t countAtTick = 0;
        double rate = 0;
    };
    struct Client {
        ChannelSelection filter;
        bool filtered = false;
        std::string rows;  // JSON array elements, comma separated
        size_t listed = 0;
        uint64_t seen = 0;
        uint64_t nextTick = 0;  // index of the first tick not yet sent
        std::string signal;     // signal points not yet sent
        size_t signalPoints = 0;
        uint64_t signalSeen = 0;
    };
    struct TickSample {
        uint64_t hostUs;
        std::vector<double> fps, load, rxErrors, txErrors, state;  // per channel; NaN: no value
    };

    void AddRow(Client& client, const Frame& frame, uint64_t absoluteUs) const;
    void AddToStats(const Frame& frame, uint64_t hostUs);

    mutable std::mutex mutex_;  // guards everything below
    uint32_t channels_;
    Clock clock_;
    std::map<int, Client> clients_;
    int nextClient_ = 1;
    std::unordered_map<uint64_t, IdStats> ids_;
    uint64_t idsOverflow_ = 0;  // frames of identifiers beyond kMaxIdentifiers
    std::vector<uint64_t> channelFrames_;
    std::vector<uint64_t> channelFramesAtTick_;
    std::vector<double> rxErrors_, txErrors_, state_;  // last error frame's, per channel (NaN: none)
    uint64_t total_ = 0;
    uint64_t errors_ = 0;
    uint64_t lastTickUs_ = 0;
    uint64_t rateWindowStartUs_ = 0;
    std::deque<TickSample> ticks_;
    uint64_t firstTick_ = 0;  // index of ticks_.front()
    Signal signal_;
    bool recording_ = false;
    bool recordingFull_ = false;
    uint64_t recordedFrames_ = 0;
    std::string recordingText_;
};

}  // namespace ternlink::cli::web
