/*
 * Relays CAN traffic between one started device session and TCP clients on a single thread. Run
 * repeats one turn: it receives from the device, reads and executes client commands, runs due
 * timers, writes out the queued bytes and finally removes clients that are done. Frames travel
 * through Deliver into each interested client's out buffer, and only Flush writes that buffer to
 * the socket. A client is never erased where a fault is noticed: its gone text is set, the other
 * steps skip it and Reap deletes it at the end of the turn, so references held during the turn
 * stay valid. Start must have succeeded before Run is called.
 */
#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interrupt.h"

namespace ternlink::cli::socketcand {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The longest the device's receive waits while nothing else is due, and so the
// longest a client's command waits for its answer.
constexpr int kMaxWaitMs = 2;
// Used only while no client is connected, so a new connection may wait this long before it is
// accepted.
constexpr int kIdleWaitMs = 50;
constexpr size_t kReadChunk = 16384;
// With full chunks, one client gets at most 4 x 16384 = 65536 bytes read in a turn; the rest waits
// in its socket, so a busy sender cannot hold up the device or the other clients.
constexpr int kReadsPerTurn = 4;
constexpr size_t kMaxBusName = 16;
// Answers and errors may exceed the frame buffer by this much before a client that
// keeps sending without reading is disconnected.
constexpr size_t kReplySlack = 16384;
constexpr int kSocketSendBuffer = 65536;

// Identifiers have at most 29 bits, which leaves bit 31 free to keep the two formats apart in the
// job and subscription maps: standard 0x123 stays 0x123, extended 0x123 becomes 0x80000123.
uint32_t Key(const Frame& f) { return f.id | (f.extended ? 0x80000000u : 0); }

// The interval or throttle time of add, filter and subscribe: seconds and microseconds
// in words 1 and 2.
bool IntervalOf(const std::vector<std::string_view>& w, uint64_t* us) {
    // The seconds are widened to 64 bits before they are multiplied, so even the largest 32-bit
    // value does not overflow. Words "1" and "500000" give 1500000. The microseconds are not held
    // below one million, and extra words are left for the caller to judge.
    uint32_t sec = 0;
    uint32_t usec = 0;
    if (w.size() < 3 || !ParseCount(w[1], &sec) || !ParseCount(w[2], &usec)) return false;
    *us = uint64_t{sec} * 1000000 + usec;
    return true;
}

std::string IdText(const Frame& f) {
    char id[16];
    // Zero padding shows the format as well as the number: identifier 0x12 prints as 012 when
    // standard and as 00000012 when extended.
    std::snprintf(id, sizeof id, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.id));
    return id;
}

const char* ModeName(uint8_t mode) {
    switch (mode) {
        case 1:
            return "no bus opened";
        case 2:
            return "bcm";
        case 4:
            return "raw";
        default:
            return "control";
    }
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// What each mode understands. Rows without a handler are commands of the protocol that
// this gateway does not offer; they get an error that says so.
const Gateway::Command Gateway::kCommands[] = {
    {"open", kNoBus, &Gateway::Open},
    {"echo", kNoBus | kBcm | kRaw | kControl, &Gateway::Echo},
    {"rawmode", kBcm | kRaw | kControl, &Gateway::RawMode},
    {"bcmmode", kBcm | kRaw | kControl, &Gateway::BcmMode},
    {"controlmode", kBcm | kRaw | kControl, &Gateway::ControlMode},
    {"send", kBcm | kRaw, &Gateway::Send},
    {"sendrtr", kBcm | kRaw, &Gateway::SendRtr},
    {"add", kBcm, &Gateway::Add},
    {"update", kBcm, &Gateway::Update},
    {"delete", kBcm, &Gateway::Delete},
    {"filter", kBcm, &Gateway::Filter},
    {"subscribe", kBcm, &Gateway::Subscribe},
    {"unsubscribe", kBcm, &Gateway::Unsubscribe},
    {"statistics", kControl, &Gateway::Statistics},
    {"muxfilter", kBcm, nullptr},
    {"isotpmode", kBcm | kRaw | kControl, nullptr},
    {"isotpconf", kBcm | kRaw | kControl, nullptr},
    {"sendpdu", kBcm | kRaw | kControl, nullptr},
};

// channels_ gets its full size here and is never resized, so references into it stay good.
// FromDevice and Open check a channel number against the count before it is used as an index.
Gateway::Gateway(Session& session, const GatewayConfig& config)
    : session_(session), config_(config), channels_(session.ChannelCount()), readBuffer_(kReadChunk) {}

Gateway::~Gateway() {
    // Jobs placed in the device's table would go on being sent without the gateway, so they are
    // switched off while the session still exists.
    for (auto& c : clients_) LeaveBcm(*c);
}

bool Gateway::Start(std::string* error) {
    if (!net::Startup(error)) return false;
    // Listen fills bound_, which the beacon text below needs: with a configured port of 0 only
    // bound_ holds the port that clients can reach.
    listener_ = net::Listen(config_.listen, &bound_, error);
    if (!listener_.Valid()) return false;
    if (!config_.beacon) return true;
    beaconSocket_ = net::BroadcastSender(error);
    if (!beaconSocket_.Valid()) return false;
    // The address clients are told: the one listened on, or for all addresses the one
    // the system sends from toward the beacon's destination.
    uint32_t ip = bound_.ip;
    if (net::IsAnyAddress(ip)) ip = net::SourceAddressToward(config_.beaconTo.ip);
    const ModelInfo* model = FindModel(session_.Model());
    const std::string name = std::string(model ? model->name : "TERNLINK") + "-" + std::to_string(session_.Index());
    // The text is built once because nothing in it changes while the gateway runs. The name and
    // description are escaped since they are put into XML attributes.
    beaconText_ = "<CANBeacon name=\"" + XmlEscaped(name) + "\" type=\"adapter\" description=\"" +
                  XmlEscaped("ternlink socketcand: model " + std::to_string(session_.Model()) + " index " +
                             std::to_string(session_.Index()) + " at " + session_.Where()) +
                  "\"><URL>can://" + net::IpText(ip) + ":" + std::to_string(bound_.port) + "</URL>";
    for (uint32_t ch = 0; ch < session_.ChannelCount(); ++ch) {
        beaconText_ += "<Bus name=\"" + ChannelName(static_cast<uint8_t>(ch)) + "\"/>";
    }
    beaconText_ += "</CANBeacon>";
    // Due at once, so the first beacon goes out in the first turn of Run.
    nextBeacon_ = steady_clock::now();
    return true;
}

void Gateway::Run() {
    std::vector<platform::SocketHandle> handles;
    std::vector<bool> ready;
    while (!Interrupted()) {
        rx_.clear();
        // The one place where a turn waits. The socket poll below uses a time-out of 0, so the
        // wait budget alone decides how late a command or timer can be noticed.
        session_.Receive(&rx_, 1024, WaitBudgetMs(steady_clock::now()));
        for (const Frame& f : rx_) FromDevice(f);

        handles.clear();
        // The listener takes place 0, which is why client i is found at ready[i + 1].
        handles.push_back(listener_.Handle());
        for (auto& c : clients_) handles.push_back(c->socket.Handle());
        if (net::PollRead(handles, 0, &ready) > 0) {
            // Clients accepted now are not in this poll's list.
            const size_t polled = clients_.size();
            for (size_t i = 0; i < polled; ++i) {
                if (ready[i + 1] && clients_[i]->gone.empty()) ReadFrom(*clients_[i]);
            }
            if (ready[0]) Accept();
        }
        const TimePoint now = steady_clock::now();
        RunTimers(now);
        // Flushing after the reads and timers lets answers and frames queued in this turn leave in
        // the same turn.
        for (auto& c : clients_) Flush(*c, now);
        Reap();
    }
}

int Gateway::WaitBudgetMs(TimePoint now) const {
    // With no client there is no command to answer; only a connection waits, and the
    // device's frames wake the receive at once anyway.
    if (clients_.empty()) return kIdleWaitMs;
    // Starts from the cap and is only ever lowered. Held-back subscription frames are not looked
    // at here, so one may go out up to about kMaxWaitMs after its time.
    TimePoint next = now + milliseconds(kMaxWaitMs);
    for (const auto& c : clients_) {
        for (const auto& [key, job] : c->jobs) {
            // Jobs in a device slot are timed by the device and need no wake-up here.
            if (job.deviceSlot < 0) next = std::min(next, job.next);
        }
        if (c->statsMs != 0) next = std::min(next, c->nextStats);
    }
    const auto ms = duration_cast<milliseconds>(next - now).count();
    // Time already past gives a negative value, which becomes 0: poll without waiting. Part
    // milliseconds are cut off, so a job due in 1.7 ms gives 1 and the loop wakes early rather
    // than late.
    return static_cast<int>(std::clamp<long long>(ms, 0, kMaxWaitMs));
}

void Gateway::Accept() {
    net::Address peer;
    // One connection is taken per turn; others that are waiting stay queued for the next turns.
    net::Socket s = net::Accept(listener_, kSocketSendBuffer, &peer);
    if (!s.Valid()) return;
    auto c = std::make_unique<Client>();
    c->number = nextNumber_++;
    c->socket = std::move(s);
    c->peer = net::AddressText(peer);
    ++totals_.clients;
    std::fprintf(stderr, "ternlink socketcand: client %llu connected from %s\n",
                 static_cast<unsigned long long>(c->number), c->peer.c_str());
    // The greeting is only queued here; the Flush later in the same turn sends it.
    Reply(*c, "< hi >");
    clients_.push_back(std::move(c));
}

void Gateway::ReadFrom(Client& c) {
    std::vector<Element> elements;
    for (int i = 0; i < kReadsPerTurn && c.gone.empty(); ++i) {
        const long n = net::Read(c.socket, readBuffer_.data(), readBuffer_.size());
        // Tested before the check for n <= 0, so that a socket with nothing to read is not taken
        // for a closed or failed one.
        if (n == net::kWouldBlock) break;
        if (n <= 0) {
            c.gone = n == 0 ? "closed the connection" : "connection failed";
            break;
        }
        elements.clear();
        c.reader.Feed(readBuffer_.data(), static_cast<size_t>(n), &elements);
        for (const Element& e : elements) {
            // An element can end the client's service, by an unread backlog or a refused bus. The
            // elements after it in the same chunk are then discarded.
            if (!c.gone.empty() || c.closeWhenSent) break;
            Handle(c, e);
        }
        // A chunk that was not filled means the socket had no more for now, which saves a read
        // that would find nothing.
        if (static_cast<size_t>(n) < readBuffer_.size()) break;
    }
}

void Gateway::Handle(Client& c, const Element& e) {
    switch (e.kind) {
        case Element::Kind::kTooLong:
            return Error(c, "element longer than " + std::to_string(kMaxElement) + " characters");
        case Element::Kind::kNotAscii:
            return Error(c, "element with bytes that are not printable ASCII");
        case Element::Kind::kStray:
            return Error(c, "text outside an element");
        case Element::Kind::kUnclosed:
            return Error(c, "element not closed before the next '<'");
        case Element::Kind::kCommand:
            break;
    }
    // The words are views, not copies, so a handler must copy whatever it keeps beyond the call.
    const std::vector<std::string_view> words = Words(e.text);
    if (words.empty()) return Error(c, "empty element");
    for (const Command& command : kCommands) {
        if (words[0] != command.name) continue;
        std::string quoted = "'";
        quoted += words[0];
        quoted += "'";
        if (!command.handler) return Error(c, quoted + " is not offered by this gateway");
        // Modes are single bits, so one AND tests membership: "add" carries 2 and a raw client is
        // 4, which gives 0 and an error, while "send" carries 2 | 4 = 6 and passes.
        if ((command.modes & c.mode) == 0) return Error(c, quoted + " is not a command of mode " + ModeName(c.mode));
        return (this->*command.handler)(c, words);
    }
    // The quoted word is cut to 32 characters to keep the answer short however long the input was.
    Error(c, "unknown command '" + std::string(words[0].substr(0, 32)) + "'");
}

void Gateway::FromDevice(const Frame& f) {
    // Echoes of what this gateway sent were fanned out when it was sent.
    if (f.echo || f.channel >= channels_.size()) return;
    ChannelTotals& ch = channels_[f.channel];
    // Counted before the CAN FD check, so the receive totals include frames that no client gets.
    // Error frames and remote frames count as frames but add no bytes: a remote frame with length
    // 8 carries no data.
    ++ch.rxFrames;
    if (!f.error && !f.remote) ch.rxBytes += f.len;
    if (f.fd) {
        ++ch.fdNotForwarded;
        ++totals_.fdNotForwarded;
        return;
    }
    Deliver(f, clock_.Absolute(f.timestampUs), nullptr);
}

// except is the client that sent the frame, or null for a frame from the device. Only clients in
// raw or broadcast-manager mode receive anything, so one that has not opened a bus gets nothing
// although its channel field is 0.
void Gateway::Deliver(const Frame& f, uint64_t timeUs, const Client* except) {
    std::string line;
    const TimePoint now = steady_clock::now();
    for (auto& c : clients_) {
        if (c.get() == except || !c->gone.empty() || c->channel != f.channel) continue;
        if (c->mode == kRaw) {
            // Formatted at the first raw client and reused for the others; with no raw client on
            // the channel the work is saved.
            if (line.empty()) line = FrameLine(f, timeUs);
            QueueFrame(*c, line);
        } else if (c->mode == kBcm && !f.error) {
            const auto s = c->subscriptions.find(Key(f));
            if (s != c->subscriptions.end()) Offer(*c, s->second, f, timeUs, now);
        }
    }
}

// Two gates in order: the content check drops repeats, then the throttle sends the frame now or
// holds it. RunTimers sends the held frame when its time has come.
void Gateway::Offer(Client& c, Subscription& s, const Frame& f, uint64_t timeUs, TimePoint now) {
    if (s.content) {
        // The first frame counts as changed because there is nothing to compare it with. With mask
        // FF 00, data going from 12 34 to 12 35 differs only in unmasked bits and is dropped;
        // going to 13 34 passes.
        bool changed = !s.seen || f.len != s.last.len || f.remote != s.last.remote;
        for (size_t i = 0; i < s.mask.size() && !changed; ++i)
            changed = ((f.data[i] ^ s.last.data[i]) & s.mask[i]) != 0;
        s.seen = true;
        // The comparison is with the last frame received, not the last one sent, so a change still
        // held by the throttle is not reported again when the same data repeats.
        s.last = f;
        if (!changed) return;
    }
    if (s.throttleUs == 0 || !s.everSent || now - s.lastSent >= microseconds(s.throttleUs)) {
        QueueFrame(c, FrameLine(f, timeUs));
        s.everSent = true;
        s.lastSent = now;
        // A newer frame going out directly replaces one still held, which would otherwise follow
        // it with older data.
        s.pending = false;
    } else {
        s.pending = true;
        // Only the newest held frame is kept. With a throttle of 100 ms, frames at 0, 30 and 60 ms
        // give one line at 0 and one at about 100 ms, which carries the frame and time stamp of 60
        // ms.
        s.pendingFrame = f;
        s.pendingTimeUs = timeUs;
    }
}

void Gateway::QueueFrame(Client& c, const std::string& line) {
    // Only unsent bytes count, plus one for the blank. With a limit of 262144 and 262100 bytes
    // waiting, a line of 43 characters still fits and one of 44 is dropped. Whole lines are
    // dropped, so the client never sees part of a frame.
    if (c.out.size() - c.outStart + line.size() + 1 > config_.clientBuffer) {
        ++c.dropped;
        ++totals_.dropped;
        return;
    }
    // A blank follows each frame line. Some clients skip the character after the last
    // element they parsed; a blank is the one character they can lose. Answers go out
    // without it, for clients that compare them whole.
    c.out += line;
    c.out += ' ';
    ++totals_.forwarded;
}

void Gateway::Reply(Client& c, const std::string& line) {
    // Answers are not dropped like frames, since a client could then no longer match them to its
    // commands. They may use kReplySlack beyond the frame limit, and when that is full too the
    // client is given up.
    if (c.out.size() - c.outStart + line.size() > config_.clientBuffer + kReplySlack) {
        c.gone = "sends commands but does not read the answers";
        return;
    }
    c.out += line;
}

void Gateway::Error(Client& c, const std::string& message) {
    // Failed sends come through here as well, including those of cyclic jobs, so this counts more
    // than malformed input.
    ++totals_.badInput;
    Reply(c, "< error " + message + " >");
}

bool Gateway::Transmit(Client& c, const Frame& f, bool quiet) {
    // The session returns how many frames were taken, so anything but 1 is a failure for this
    // single frame. No echo is requested, because Deliver below shows the frame to the other
    // clients itself.
    if (session_.Transmit({f}, false) != 1) {
        if (!quiet) Error(c, "the device did not take the frame");
        return false;
    }
    ++totals_.sent;
    ChannelTotals& ch = channels_[f.channel];
    ++ch.txFrames;
    if (!f.remote) ch.txBytes += f.len;
    Deliver(f, WallClockUs(), &c);
    return true;
}

void Gateway::Flush(Client& c, TimePoint now) {
    // While the hold lasts, answers and frames both collect in out and keep their order.
    if (!c.gone.empty() || now < c.holdUntil) return;
    while (c.outStart < c.out.size()) {
        const long n = net::Write(c.socket, c.out.data() + c.outStart, c.out.size() - c.outStart);
        if (n < 0) {
            c.gone = "connection failed";
            return;
        }
        // The socket takes no more for now; the rest stays from outStart on and is tried again
        // next turn.
        if (n == 0) break;
        c.outStart += static_cast<size_t>(n);
    }
    if (c.outStart == c.out.size()) {
        c.out.clear();
        c.outStart = 0;
        // Reached only when the buffer is empty, so the refusal has been handed to the socket
        // before the connection is ended.
        if (c.closeWhenSent) c.gone = "was refused its bus";
    } else if (c.outStart > config_.clientBuffer) {
        // A client that keeps up only partly might never empty its buffer. The sent part is cut
        // off once it exceeds the buffer limit, which bounds the memory without moving the
        // remainder after every partial write.
        c.out.erase(0, c.outStart);
        c.outStart = 0;
    }
}

void Gateway::RunTimers(TimePoint now) {
    for (auto& c : clients_) {
        if (!c->gone.empty()) continue;
        // Transmit may mark clients as gone and queue lines, but it neither adds nor removes
        // clients or jobs, so both loops may continue over it.
        for (auto& [key, job] : c->jobs) {
            if (job.deviceSlot >= 0 || now < job.next) continue;
            // A job whose sends fail reports the first failure of a run only.
            job.failing = !Transmit(*c, job.frame, job.failing);
            // Counting from the due time keeps the rhythm: a 10 ms job due at 100 and served at
            // 102 is next due at 110, not 112. Served only at 125, it would be due at 110, already
            // past, and the next line moves it to 135.
            job.next += microseconds(job.intervalUs);
            // A job that fell behind goes on from now rather than sending a burst.
            if (job.next <= now) job.next = now + microseconds(job.intervalUs);
        }
        for (auto& [key, s] : c->subscriptions) {
            if (s.pending && now - s.lastSent >= microseconds(s.throttleUs)) {
                // The line carries the time the frame arrived, not the time it is released.
                QueueFrame(*c, FrameLine(s.pendingFrame, s.pendingTimeUs));
                s.pending = false;
                s.lastSent = now;
            }
        }
        if (c->statsMs != 0 && now >= c->nextStats) {
            SendStatistics(*c);
            // Counted from now, so a delayed turn does not lead to several statistics lines in a
            // row.
            c->nextStats = now + milliseconds(c->statsMs);
        }
    }
    if (config_.beacon && now >= nextBeacon_) {
        SendBeacon();
        nextBeacon_ = now + milliseconds(config_.beaconPeriodMs);
    }
}

void Gateway::SendStatistics(Client& c) {
    ChannelTotals& ch = channels_[c.channel];
    // The gateway's own count covers what passed through Transmit; the library's counters replace
    // it when they can be had. The test on the channel keeps the index inside the counters array.
    uint64_t txFrames = ch.txFrames;
    tagYCANDeviceCounters counters;
    if (session_.Counters(&counters) && c.channel < YCAN_MAX_CAN_CHANNELS) {
        const tagYCANChannelCounters& k = counters.channels[c.channel];
        txFrames = k.txCAN + k.txCANFD;
    }
    tagYCANBusUsage usage{};
    if (YCAN_GetReference(session_.Model(), session_.Index(), c.channel, YCAN_REF_BUS_USAGE, &usage) == 1) {
        // Once a usage value has been read it is kept, so a later failed query repeats the last
        // value instead of dropping the field from the line.
        ch.haveUsage = true;
        ch.usage = usage.busUsage;
    }
    auto u = [](uint64_t v) { return std::to_string(v); };
    std::string line = "< stat " + u(ch.rxBytes) + " " + u(ch.rxFrames) + " " + u(ch.txBytes) + " " + u(txFrames) +
                       " fd_not_forwarded " + u(ch.fdNotForwarded) + " dropped " + u(c.dropped);
    if (ch.haveUsage) line += " bus_usage " + u(ch.usage);
    line += " >";
    // Queued like a frame: a client that does not read loses the line and has it counted, but is
    // not disconnected for it.
    QueueFrame(c, line);
}

void Gateway::SendBeacon() { net::SendTo(beaconSocket_, config_.beaconTo, beaconText_); }

void Gateway::DropJob(uint8_t channel, Job& job) {
    // Jobs timed by the gateway hold nothing on the device, so erasing them from the map is
    // enough.
    if (job.deviceSlot < 0) return;
    // The interval of 1 only satisfies the permitted range of 1 to 65535; the entry is being
    // switched off.
    session_.SetPeriodic(channel, static_cast<uint16_t>(job.deviceSlot), 1, job.frame, false);
    channels_[channel].slots[static_cast<size_t>(job.deviceSlot)] = false;
    job.deviceSlot = -1;
}

void Gateway::LeaveBcm(Client& c) {
    for (auto& [key, job] : c.jobs) DropJob(c.channel, job);
    c.jobs.clear();
    c.subscriptions.clear();
}

void Gateway::Reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it;
        if (c.gone.empty()) {
            ++it;
            continue;
        }
        // Must come before the erase: the slot numbers are stored in the client's jobs, and
        // without them the device's entries could no longer be switched off.
        LeaveBcm(c);
        std::fprintf(stderr, "ternlink socketcand: client %llu (%s) %s; %llu frames dropped for it\n",
                     static_cast<unsigned long long>(c.number), c.peer.c_str(), c.gone.c_str(),
                     static_cast<unsigned long long>(c.dropped));
        it = clients_.erase(it);
    }
}

// ---- commands ----

void Gateway::Open(Client& c, const std::vector<std::string_view>& w) {
    uint8_t channel = 0;
    // The bus can be chosen once: open is accepted only before a bus is opened, and no command
    // leads back to that state. Jobs and their slots can therefore rely on c.channel staying the
    // same.
    if (w.size() != 2 || w[1].size() > kMaxBusName || !ParseChannelName(w[1], &channel) ||
        channel >= session_.ChannelCount()) {
        Error(c, "no such bus: this gateway serves can0 to " +
                     ChannelName(static_cast<uint8_t>(session_.ChannelCount() - 1)));
        // A client refused its bus is disconnected once it has the answer.
        c.closeWhenSent = true;
        return;
    }
    c.channel = channel;
    c.mode = kBcm;
    Reply(c, "< ok >");
}

void Gateway::Echo(Client& c, const std::vector<std::string_view>& w) {
    if (w.size() != 1) return Error(c, "echo takes no arguments");
    Reply(c, "< echo >");
}

void Gateway::RawMode(Client& c, const std::vector<std::string_view>& w) {
    if (w.size() != 1) return Error(c, "rawmode takes no arguments");
    LeaveBcm(c);
    c.statsMs = 0;
    // Read before the mode is overwritten: a repeated rawmode gets its answer without a new pause
    // in the frames.
    const bool switched = c.mode != kRaw;
    c.mode = kRaw;
    Reply(c, "< ok >");
    if (switched) {
        // Clients read the answer on its own before they parse frames: it goes out now,
        // and frames follow a moment later.
        const TimePoint now = steady_clock::now();
        // Has to come before holdUntil is set, since Flush returns at once during a hold and would
        // keep the answer back.
        Flush(c, now);
        c.holdUntil = now + milliseconds(config_.rawSettleMs);
    }
}

void Gateway::BcmMode(Client& c, const std::vector<std::string_view>& w) {
    if (w.size() != 1) return Error(c, "bcmmode takes no arguments");
    // Jobs and subscriptions are left alone, so a client already in this mode keeps them;
    // switching to raw or control mode is what clears them.
    c.statsMs = 0;
    c.mode = kBcm;
    Reply(c, "< ok >");
}

void Gateway::ControlMode(Client& c, const std::vector<std::string_view>& w) {
    if (w.size() != 1) return Error(c, "controlmode takes no arguments");
    LeaveBcm(c);
    c.mode = kControl;
    Reply(c, "< ok >");
}

void Gateway::Send(Client& c, const std::vector<std::string_view>& w) {
    Frame f;
    std::string error;
    if (!ParseFrameWords(w, 1, c.channel, &f, &error)) return Error(c, "send: " + error);
    // Success is not answered; the client hears back only when the device refuses the frame.
    Transmit(c, f);
}

void Gateway::SendRtr(Client& c, const std::vector<std::string_view>& w) {
    Frame f;
    f.channel = c.channel;
    f.remote = true;
    uint32_t len = 0;
    // The length must be a single character, so "8" is accepted and "08" is refused.
    if (w.size() != 3 || !ParseId(w[1], &f.id, &f.extended) || w[2].size() != 1 || !ParseCount(w[2], &len) || len > 8) {
        return Error(c, "sendrtr: an identifier and a length of 0 to 8 are needed");
    }
    f.len = static_cast<uint8_t>(len);
    Transmit(c, f);
}

void Gateway::Add(Client& c, const std::vector<std::string_view>& w) {
    Job job;
    Frame f;
    std::string error;
    if (!IntervalOf(w, &job.intervalUs)) return Error(c, "add: seconds and microseconds of the interval are needed");
    if (!ParseFrameWords(w, 3, c.channel, &f, &error)) return Error(c, "add: " + error);
    const auto old = c.jobs.find(Key(f));
    if (old != c.jobs.end()) {
        // The old job goes first, which frees its slot for the new one. It is gone even when the
        // new interval is 0 or the new job then fails.
        DropJob(c.channel, old->second);
        c.jobs.erase(old);
    }
    job.frame = f;
    // An interval of 0 asks for a single send, so no job is stored.
    if (job.intervalUs == 0) {
        Transmit(c, f);
        return;
    }
    // Whole milliseconds within the table's range go to the device's own table, while
    // it has a free slot on the channel; the gateway times the rest.
    const uint64_t ms = job.intervalUs / 1000;
    ChannelTotals& ch = channels_[c.channel];
    // 100000 us is 100 ms and suits the device's table. 1500 us is not a whole millisecond and 70
    // s is 70000 ms, above 65535, so the gateway times both. As 0 was handled above, ms is at
    // least 1 here.
    if (job.intervalUs % 1000 == 0 && ms <= 0xFFFF) {
        const auto slot = std::find(ch.slots.begin(), ch.slots.end(), false);
        // The slot is marked as used only after the device accepted the entry. When it refuses,
        // deviceSlot stays -1 and the gateway takes over the timing.
        if (slot != ch.slots.end() && session_.SetPeriodic(c.channel, static_cast<uint16_t>(slot - ch.slots.begin()),
                                                           static_cast<uint32_t>(ms), f, true)) {
            *slot = true;
            job.deviceSlot = static_cast<int>(slot - ch.slots.begin());
        }
    }
    if (job.deviceSlot < 0) {
        const TimePoint now = steady_clock::now();
        job.next = now + microseconds(job.intervalUs);
        // The first frame goes out at once and later ones follow the interval. If this send fails,
        // the client gets the error and the job is not kept.
        if (!Transmit(c, f)) return;
    }
    c.jobs[Key(f)] = job;
}

void Gateway::Update(Client& c, const std::vector<std::string_view>& w) {
    Frame f;
    std::string error;
    if (!ParseFrameWords(w, 1, c.channel, &f, &error)) return Error(c, "update: " + error);
    const auto job = c.jobs.find(Key(f));
    if (job == c.jobs.end()) return Error(c, "update: no send job for " + IdText(f));
    // Only the frame is exchanged. A job timed by the gateway sends the new data at its next due
    // time, and its rhythm does not change.
    job->second.frame = f;
    if (job->second.deviceSlot >= 0 &&
        !session_.SetPeriodic(c.channel, static_cast<uint16_t>(job->second.deviceSlot),
                              static_cast<uint32_t>(job->second.intervalUs / 1000), f, true)) {
        Error(c, "update: the device did not take the new frame");
    }
}

void Gateway::Delete(Client& c, const std::vector<std::string_view>& w) {
    Frame f;
    if (w.size() != 2 || !ParseId(w[1], &f.id, &f.extended)) return Error(c, "delete: an identifier is needed");
    const auto job = c.jobs.find(Key(f));
    if (job == c.jobs.end()) return Error(c, "delete: no send job for " + IdText(f));
    // Switches the device's entry off and frees the slot while the job still holds the slot
    // number.
    DropJob(c.channel, job->second);
    c.jobs.erase(job);
}

void Gateway::Filter(Client& c, const std::vector<std::string_view>& w) {
    Subscription s;
    Frame mask;
    std::string error;
    if (!IntervalOf(w, &s.throttleUs)) {
        return Error(c, "filter: seconds and microseconds of the throttle time are needed");
    }
    if (!ParseFrameWords(w, 3, c.channel, &mask, &error)) return Error(c, "filter: " + error);
    // The frame in the command serves as a mask: its identifier selects, its data bytes are the
    // bits to watch. With a length of 0 there is no content check, and the filter acts like
    // subscribe.
    s.content = mask.len > 0;
    std::copy_n(mask.data.begin(), s.mask.size(), s.mask.begin());
    // Filter and subscribe share one map, so either replaces the other for the same identifier.
    // The new entry starts empty: the next matching frame counts as changed and is not throttled.
    c.subscriptions[Key(mask)] = s;
}

void Gateway::Subscribe(Client& c, const std::vector<std::string_view>& w) {
    Subscription s;
    Frame f;
    if (w.size() != 4 || !IntervalOf(w, &s.throttleUs) || !ParseId(w[3], &f.id, &f.extended)) {
        return Error(c, "subscribe: seconds, microseconds and an identifier are needed");
    }
    c.subscriptions[Key(f)] = s;
}

void Gateway::Unsubscribe(Client& c, const std::vector<std::string_view>& w) {
    Frame f;
    if (w.size() != 2 || !ParseId(w[1], &f.id, &f.extended)) return Error(c, "unsubscribe: an identifier is needed");
    // A frame still held by the throttle is discarded together with its subscription.
    if (c.subscriptions.erase(Key(f)) == 0) return Error(c, "unsubscribe: no subscription for " + IdText(f));
}

void Gateway::Statistics(Client& c, const std::vector<std::string_view>& w) {
    uint32_t ms = 0;
    if (w.size() != 2 || !ParseCount(w[1], &ms)) return Error(c, "statistics: an interval in milliseconds is needed");
    // An interval of 0 switches the statistics off. Otherwise the first line comes after one full
    // interval, and repeating the command starts the interval anew.
    c.statsMs = ms;
    c.nextStats = steady_clock::now() + milliseconds(ms);
}

}  // namespace ternlink::cli::socketcand
