/*
 * Gathers received frames into what the page shows and hands it out as JSON. Add folds each batch
 * into totals, per-identifier statistics, the recording, and the pending rows and signal points of
 * the attached clients; Tick turns counters into a bounded history of samples. A client gets its
 * number from Attach, and TakeUpdate joins the shared state with that client's pending part, then
 * empties the part, so clients can poll at their own pace. One mutex guards this state; AddRow and
 * AddToStats run under the lock that Add takes.
 */
#include "monitor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json.h"

namespace ternlink::cli::web {

namespace {

// Marks a value that is not known. AppendJsonNumber writes it as null, so the page can tell it
// from a real 0.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kRateWindowUs = 1000000;

// Row flags as the page reads them.
constexpr unsigned kRowExtended = 1, kRowFd = 2, kRowBrs = 4, kRowEsi = 8, kRowRemote = 16, kRowEcho = 32,
                   kRowError = 64;

void AppendHex(std::string* out, const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        *out += kDigits[bytes[i] >> 4];
        *out += kDigits[bytes[i] & 0xF];
    }
}

void AppendSeries(std::string* out, const std::vector<double>& values) {
    *out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) *out += ',';
        AppendJsonNumber(out, values[i]);
    }
    *out += ']';
}

}  // namespace

bool SignalValue(const Signal& s, const Frame& f, double* value) {
    if (!s.enabled || f.error || f.remote || f.channel != s.channel || f.id != s.id || f.extended != s.extended) {
        return false;
    }
    // This check keeps the byte indexes below inside the received data; a frame too short for the
    // signal simply yields no value.
    if (s.length < 1 || s.length > 8 || s.start + s.length > f.len) return false;
    uint64_t raw = 0;
    for (unsigned i = 0; i < s.length; ++i) {
        // The most significant byte is taken first in either order. With start 2, length 2 and
        // data[2..3] = 34 12, little-endian reads byte 3, then byte 2, and gives 0x1234;
        // big-endian gives 0x3412.
        const unsigned byte = s.bigEndian ? s.start + i : s.start + s.length - 1 - i;
        raw = raw << 8 | f.data[byte];
    }
    double v = static_cast<double>(raw);
    // With the top bit set, subtracting 2^(8*length) gives the two's complement value: 0xFFFE in
    // two bytes is 65534 - 65536 = -2.
    if (s.isSigned && s.length < 8 && (raw >> (8 * s.length - 1)) != 0) {
        v -= std::ldexp(1.0, 8 * s.length);
    } else if (s.isSigned && s.length == 8) {
        // Eight bytes go through int64_t because a double cannot hold them all exactly: -1 would
        // round up to 2^64 as an unsigned value and come out as 0 after the subtraction.
        v = static_cast<double>(static_cast<int64_t>(raw));
    }
    *value = v * s.scale + s.offset;
    return true;
}

Monitor::Monitor(uint32_t channelCount)
    : channels_(channelCount),
      channelFrames_(channelCount),
      channelFramesAtTick_(channelCount),
      rxErrors_(channelCount, kNone),
      txErrors_(channelCount, kNone),
      state_(channelCount, kNone) {}

void Monitor::AddRow(Client& c, const Frame& f, uint64_t absoluteUs) const {
    if (c.filtered && !SelectionAccepts(c.filter, f)) return;
    // seen counts what passed the filter, listed what was kept, so the page can tell how many rows
    // the cap left out.
    ++c.seen;
    if (c.listed >= kRowsPerUpdate) return;
    ++c.listed;
    const unsigned flags = (f.extended ? kRowExtended : 0u) | (f.fd ? kRowFd : 0u) | (f.brs ? kRowBrs : 0u) |
                           (f.esi ? kRowEsi : 0u) | (f.remote ? kRowRemote : 0u) | (f.echo ? kRowEcho : 0u) |
                           (f.error ? kRowError : 0u);
    if (!c.rows.empty()) c.rows += ',';
    c.rows += '[';
    c.rows += std::to_string(absoluteUs);
    c.rows += ',';
    c.rows += std::to_string(f.channel);
    c.rows += ',';
    c.rows += std::to_string(f.id);
    c.rows += ',';
    c.rows += std::to_string(flags);
    c.rows += ',';
    c.rows += std::to_string(f.len);
    c.rows += ",\"";
    // A remote frame carries no data although its len may be above 0, so its hex text stays empty.
    if (!f.remote) AppendHex(&c.rows, f.data.data(), f.len);
    c.rows += '"';
    // Only error frames have this extra last item, the description in words.
    if (f.error) {
        c.rows += ',';
        AppendJsonString(&c.rows, DescribeError(f));
    }
    c.rows += ']';
}

void Monitor::AddToStats(const Frame& f, uint64_t hostUs) {
    // The channel sits above the 32-bit identifier word, so the same identifier on two channels
    // has two entries.
    const uint64_t key = uint64_t{f.channel} << 32 | IdWord(f);
    auto it = ids_.find(key);
    if (it == ids_.end()) {
        // When the table is full, known identifiers go on being updated. idsOverflow_ counts the
        // frames turned away, not distinct identifiers.
        if (ids_.size() >= kMaxIdentifiers) {
            ++idsOverflow_;
            return;
        }
        it = ids_.emplace(key, IdStats{}).first;
        it->second.channel = f.channel;
        it->second.word = IdWord(f);
    }
    IdStats& s = it->second;
    if (s.count > 0) {
        // A timestamp that runs backwards counts as a gap of 0; the unsigned difference would
        // otherwise be huge.
        const double gap = f.timestampUs >= s.lastUs ? static_cast<double>(f.timestampUs - s.lastUs) : 0.0;
        const double n = static_cast<double>(s.count);  // gaps so far, this one included
        const double delta = gap - s.meanGap;
        // Running mean and sum of squared deviations, without storing the gaps. Gaps of 10 and 20
        // give a mean of 10, then 15, and m2Gap 0, then 10 * 5 = 50; TakeUpdate makes sqrt(50 / 2)
        // = 5 of it. The second factor must use the updated mean.
        s.meanGap += delta / n;
        s.m2Gap += delta * (gap - s.meanGap);
        uint64_t changed = 0;
        for (unsigned i = 0; i < f.len; ++i) {
            // Bit i marks byte i as changed or new: 11 22 followed by 11 23 33 sets bits 1 and 2,
            // giving 6. This has to come before len and data are overwritten below.
            if (i >= s.len || f.data[i] != s.data[i]) changed |= uint64_t{1} << i;
        }
        s.changed = changed;
    } else {
        s.firstUs = f.timestampUs;
    }
    ++s.count;
    s.lastUs = f.timestampUs;
    s.lastHostUs = hostUs;
    s.fd = f.fd;
    s.len = f.len;
    s.data = f.data;
}

void Monitor::Add(const std::vector<Frame>& frames) {
    // One host time serves the whole batch, and it is read before the lock is taken.
    const uint64_t hostUs = WallClockUs();
    std::scoped_lock lock(mutex_);
    for (const Frame& f : frames) {
        const uint64_t absoluteUs = clock_.Absolute(f.timestampUs);
        ++total_;
        // Error frames count here too, so they are part of the frame rate. The bounds check
        // protects the per-channel vectors; a frame from a higher channel still counts in the
        // total.
        if (f.channel < channels_) ++channelFrames_[f.channel];
        if (f.error) {
            ++errors_;
            if (f.channel < channels_) {
                rxErrors_[f.channel] = f.data[7];
                txErrors_[f.channel] = f.data[6];
                state_[f.channel] = ErrorNodeState(f);
            }
        } else {
            AddToStats(f, hostUs);
        }
        for (auto& [id, client] : clients_) {
            AddRow(client, f, absoluteUs);
            double v = 0;
            if (SignalValue(signal_, f, &v)) {
                ++client.signalSeen;
                // The continue goes on to the next client; signalSeen has already counted the
                // point left out.
                if (client.signalPoints >= kSignalPointsPerUpdate) continue;
                ++client.signalPoints;
                if (!client.signal.empty()) client.signal += ',';
                client.signal += '[';
                AppendJsonNumber(&client.signal, static_cast<double>(absoluteUs) / 1e6);
                client.signal += ',';
                AppendJsonNumber(&client.signal, v);
                client.signal += ']';
            }
        }
        if (recording_ && !recordingFull_) {
            // The size is tested before a line is added, so the text can pass the limit by part of
            // one line. Once full, it takes no more until StartRecording clears it.
            if (recordingText_.size() >= kMaxRecordingBytes) {
                recordingFull_ = true;
            } else {
                recordingText_ += LogLine(absoluteUs, f);
                recordingText_ += '\n';
                ++recordedFrames_;
            }
        }
    }
}

void Monitor::Tick(uint64_t hostUs, const std::vector<double>& busUsage) {
    std::scoped_lock lock(mutex_);
    TickSample t;
    t.hostUs = hostUs;
    const double dt = lastTickUs_ != 0 && hostUs > lastTickUs_ ? static_cast<double>(hostUs - lastTickUs_) / 1e6 : 0;
    for (uint32_t ch = 0; ch < channels_; ++ch) {
        // The rate is the growth since the last tick over the time between: 500 frames in 0.5 s
        // give 1000. The first tick has nothing to compare with and stores kNone.
        t.fps.push_back(dt > 0 ? static_cast<double>(channelFrames_[ch] - channelFramesAtTick_[ch]) / dt : kNone);
        channelFramesAtTick_[ch] = channelFrames_[ch];
        t.load.push_back(ch < busUsage.size() && busUsage[ch] >= 0 ? busUsage[ch] : kNone);
        t.rxErrors.push_back(rxErrors_[ch]);
        t.txErrors.push_back(txErrors_[ch]);
        t.state.push_back(state_[ch]);
    }
    lastTickUs_ = hostUs;
    ticks_.push_back(std::move(t));
    if (ticks_.size() > kTickHistory) {
        ticks_.pop_front();
        // Ticks are numbered from the start of the run, and firstTick_ is the number of the oldest
        // one kept. It must move with every pop, or the clients' nextTick would point at the wrong
        // samples.
        ++firstTick_;
    }
    // Identifier rates over a window of about a second.
    if (rateWindowStartUs_ == 0) rateWindowStartUs_ = hostUs;
    if (hostUs - rateWindowStartUs_ >= kRateWindowUs) {
        const double window = static_cast<double>(hostUs - rateWindowStartUs_) / 1e6;
        for (auto& [key, s] : ids_) {
            // The division uses the time that really passed, not the nominal second, so late ticks
            // do not distort the rate.
            s.rate = static_cast<double>(s.count - s.countAtTick) / window;
            s.countAtTick = s.count;
        }
        rateWindowStartUs_ = hostUs;
    }
}

int Monitor::Attach() {
    std::scoped_lock lock(mutex_);
    const int id = nextClient_++;
    Client& c = clients_[id];
    // Starting at the oldest kept tick gives a new client the whole history in its first update.
    c.nextTick = firstTick_;
    return id;
}

void Monitor::Detach(int client) {
    std::scoped_lock lock(mutex_);
    clients_.erase(client);
}

size_t Monitor::Clients() const {
    std::scoped_lock lock(mutex_);
    return clients_.size();
}

bool Monitor::SetFilter(int client, const ChannelSelection& selection, bool any) {
    std::scoped_lock lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    it->second.filter = selection;
    // any turns filtering off, whatever the selection holds. Rows already pending stay as they
    // are.
    it->second.filtered = !any;
    return true;
}

void Monitor::SetSignal(const Signal& signal) {
    std::scoped_lock lock(mutex_);
    signal_ = signal;
}

void Monitor::StartRecording() {
    std::scoped_lock lock(mutex_);
    // A new recording discards the last one, while StopRecording leaves the text for Recording to
    // return.
    recordingText_.clear();
    recordedFrames_ = 0;
    recordingFull_ = false;
    recording_ = true;
}

void Monitor::StopRecording() {
    std::scoped_lock lock(mutex_);
    recording_ = false;
}

std::string Monitor::Recording() const {
    std::scoped_lock lock(mutex_);
    return recordingText_;
}

uint64_t Monitor::TotalFrames() const {
    std::scoped_lock lock(mutex_);
    return total_;
}

// Each call consumes the client's pending rows, points and ticks, so the result has to reach the
// page or they are lost to it. status is inserted as it stands and must be valid JSON; an unknown
// client gets an empty string.
std::string Monitor::TakeUpdate(int client, const std::string& status) {
    const uint64_t now = WallClockUs();
    std::scoped_lock lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return "";
    Client& c = it->second;
    std::string out;
    out.reserve(c.rows.size() + 64 * ids_.size() + 4096);
    out += "{\"now\":";
    AppendJsonNumber(&out, now);
    out += ",\"total\":";
    AppendJsonNumber(&out, total_);
    out += ",\"errors\":";
    AppendJsonNumber(&out, errors_);
    out += ",\"channels\":[";
    for (uint32_t ch = 0; ch < channels_; ++ch) {
        if (ch > 0) out += ',';
        AppendJsonNumber(&out, channelFrames_[ch]);
    }
    out += "],\"seen\":";
    AppendJsonNumber(&out, c.seen);
    out += ",\"listed\":";
    AppendJsonNumber(&out, static_cast<uint64_t>(c.listed));
    out += ",\"rows\":[";
    out += c.rows;
    out += "],\"ids\":[";
    bool first = true;
    for (const auto& [key, s] : ids_) {
        if (!first) out += ',';
        first = false;
        // n frames have n - 1 gaps between them, so mean and deviation are null until a second
        // frame has come.
        const double gaps = static_cast<double>(s.count > 1 ? s.count - 1 : 0);
        out += '[';
        out += std::to_string(s.channel);
        out += ',';
        out += std::to_string(s.word);
        out += ',';
        out += s.fd ? '1' : '0';
        out += ',';
        AppendJsonNumber(&out, s.count);
        out += ',';
        AppendJsonNumber(&out, s.rate);
        out += ',';
        AppendJsonNumber(&out, gaps > 0 ? s.meanGap : kNone);
        out += ',';
        AppendJsonNumber(&out, gaps > 0 ? std::sqrt(s.m2Gap / gaps) : kNone);
        out += ",\"";
        if ((s.word & YCAN_ID_REMOTE) == 0) AppendHex(&out, s.data.data(), s.len);
        out += "\",";
        AppendJsonNumber(&out, s.changed);
        out += ',';
        // A batch may have been added between reading now and taking the lock, which puts
        // lastHostUs after now; the age is then 0 instead of a wrapped number.
        AppendJsonNumber(&out, static_cast<double>(now > s.lastHostUs ? now - s.lastHostUs : 0) / 1000.0);
        out += ']';
    }
    out += "],\"idsOverflow\":";
    AppendJsonNumber(&out, idsOverflow_);
    out += ",\"ticks\":[";
    // A client that polled too rarely skips the ticks already dropped. With ticks 5 to 7 kept and
    // nextTick at 3, it gets 5, 6 and 7, and continues at 8.
    if (c.nextTick < firstTick_) c.nextTick = firstTick_;
    for (uint64_t i = c.nextTick; i < firstTick_ + ticks_.size(); ++i) {
        const TickSample& t = ticks_[i - firstTick_];
        if (i != c.nextTick) out += ',';
        out += '[';
        AppendJsonNumber(&out, static_cast<double>(t.hostUs) / 1e6);
        for (const std::vector<double>* series : {&t.fps, &t.load, &t.rxErrors, &t.txErrors, &t.state}) {
            out += ',';
            AppendSeries(&out, *series);
        }
        out += ']';
    }
    c.nextTick = firstTick_ + ticks_.size();
    out += "],\"signal\":{\"on\":";
    out += signal_.enabled ? "true" : "false";
    out += ",\"seen\":";
    AppendJsonNumber(&out, c.signalSeen);
    out += ",\"points\":[";
    out += c.signal;
    out += "]},\"recording\":{\"on\":";
    out += recording_ ? "true" : "false";
    out += ",\"full\":";
    out += recordingFull_ ? "true" : "false";
    out += ",\"frames\":";
    AppendJsonNumber(&out, recordedFrames_);
    out += ",\"bytes\":";
    // The cast picks the integer overload; where size_t is a different type from uint64_t, the
    // call would be ambiguous.
    AppendJsonNumber(&out, static_cast<uint64_t>(recordingText_.size()));
    out += "},\"status\":";
    out += status.empty() ? "{}" : status;
    out += '}';
    // Only this client's own part is emptied; counters, statistics and the recording are shared
    // and stay.
    c.rows.clear();
    c.listed = 0;
    c.seen = 0;
    c.signal.clear();
    c.signalPoints = 0;
    c.signalSeen = 0;
    return out;
}

}  // namespace ternlink::cli::web
