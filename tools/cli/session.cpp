/*
 * Connects the command-line tool to the YCAN library: it checks device options, opens and starts a
 * device, and converts between Frame and the library's records. A Session comes from Open, which
 * only configures the device; Start must follow before frames can move, since it starts the
 * channels and then sends any bit rates. Transmit and Receive then carry the traffic, while
 * LinkNews turns library log lines, client counts and arriving frames into messages about the
 * connection. Start and LinkNews share linkUp_, so that only changes are reported. The channels
 * recorded as started are what the destructor resets before it closes the device.
 */
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "diagnostics.h"
#include "interrupt.h"
#include "lin.h"

namespace ternlink::cli {

namespace {

// clang-format off
const std::vector<ModelInfo> kModels = {
// generated from facts/models.txt by scripts/facts.py: models
    {YCAN_MODEL_TERNLINK_A2_TCP, "TERNLINK-A2-TCP", 2, 0, false},
    {YCAN_MODEL_TERNLINK_A2_UDP, "TERNLINK-A2-UDP", 2, 0, true},
    {YCAN_MODEL_TERNAIR_A1_TCP, "TERNAIR-A1-TCP", 1, 0, false},
    {YCAN_MODEL_TERNAIR_A1_UDP, "TERNAIR-A1-UDP", 1, 0, true},
    {YCAN_MODEL_TERNLINK_A4_TCP, "TERNLINK-A4-TCP", 4, 0, false},
    {YCAN_MODEL_TERNLINK_A4_UDP, "TERNLINK-A4-UDP", 4, 0, true},
    {YCAN_MODEL_TERNLINK_M1_TCP, "TERNLINK-M1-TCP", 1, 0, false},
    {YCAN_MODEL_TERNLINK_M1_UDP, "TERNLINK-M1-UDP", 1, 0, true},
    {YCAN_MODEL_TERNLINK_A8_TCP, "TERNLINK-A8-TCP", 8, 0, false},
    {YCAN_MODEL_TERNLINK_A8_UDP, "TERNLINK-A8-UDP", 8, 0, true},
    {YCAN_MODEL_TERNBOX_B4_TCP, "TERNBOX-B4-TCP", 4, 4, false},
    {YCAN_MODEL_TERNBOX_B4_UDP, "TERNBOX-B4-UDP", 4, 4, true},
    {YCAN_MODEL_TERNAIR_A2_TCP, "TERNAIR-A2-TCP", 2, 0, false},
    {YCAN_MODEL_TERNAIR_A2_UDP, "TERNAIR-A2-UDP", 2, 0, true},
    {YCAN_MODEL_TERNBOX_B8_TCP, "TERNBOX-B8-TCP", 8, 4, false},
    {YCAN_MODEL_TERNBOX_B8_UDP, "TERNBOX-B8-UDP", 8, 4, true},
    {YCAN_MODEL_TERNBOX_B8W_TCP, "TERNBOX-B8W-TCP", 8, 4, false},
    {YCAN_MODEL_TERNBOX_B8W_UDP, "TERNBOX-B8W-UDP", 8, 4, true},
    {YCAN_MODEL_TERNBOX_B6W_TCP, "TERNBOX-B6W-TCP", 6, 0, false},
    {YCAN_MODEL_TERNBOX_B6W_UDP, "TERNBOX-B6W-UDP", 6, 0, true},
    {YCAN_MODEL_TERNBOX_CHAIN_TCP, "TERNBOX_CHAIN_TCP", 30, 0, false},
    {YCAN_MODEL_TERNBOX_CHAIN_UDP, "TERNBOX_CHAIN_UDP", 30, 0, true},
// end of generated models
};
// clang-format on

// clang-format off
// generated from facts/bit_rates.txt by scripts/facts.py: bit rates
constexpr uint32_t kNominalBitrates[] = {
    YCAN_NOMINAL_BAUD_1M,
    YCAN_NOMINAL_BAUD_800K,
    YCAN_NOMINAL_BAUD_500K,
    YCAN_NOMINAL_BAUD_250K,
    YCAN_NOMINAL_BAUD_125K,
    YCAN_NOMINAL_BAUD_100K,
    YCAN_NOMINAL_BAUD_50K,
};
// Shown to the user when a rate is refused. Nothing ties it to the array at compile time, so the
// two must change together; the same holds for the data rates below.
constexpr const char* kNominalBitratesText = "1000000, 800000, 500000, 250000, 125000, 100000, 50000";
constexpr uint32_t kDataBitrates[] = {
    YCAN_DATA_BAUD_5M,
    YCAN_DATA_BAUD_4M,
    YCAN_DATA_BAUD_2M,
    YCAN_DATA_BAUD_1M,
    YCAN_DATA_BAUD_800K,
    YCAN_DATA_BAUD_500K,
    YCAN_DATA_BAUD_250K,
    YCAN_DATA_BAUD_125K,
    YCAN_DATA_BAUD_100K,
};
constexpr const char* kDataBitratesText = "5000000, 4000000, 2000000, 1000000, 800000, 500000, 250000, 125000, 100000";
// end of generated bit rates
// clang-format on

constexpr size_t kRxBatch = 1024;
// Taken from the library's own struct, so the place where SetBitrates writes the value follows the
// size of the key field. The operand of sizeof is not evaluated.
constexpr size_t kPropertyKeySize = sizeof(tagYCANProperty{}.key);

// An explicit mode wins; otherwise a UDP model gives kUdp, and every other model, known or not,
// gives kClient. Callers therefore never see kDefault, and should ask here instead of reading
// o.mode.
LinkMode EffectiveMode(const DeviceOptions& o) {
    if (o.mode != LinkMode::kDefault) return o.mode;
    const ModelInfo* m = FindModel(o.model);
    return m && m->udp ? LinkMode::kUdp : LinkMode::kClient;
}

// The id and its flags share one word, so the mask is needed to keep the flag bits out of f->id.
// The CAN FD and echo marks are not in this word; Receive sets them from other fields.
void FromIdWord(uint32_t word, Frame* f) {
    f->id = word & YCAN_ID_MASK;
    f->extended = (word & YCAN_ID_EXTENDED) != 0;
    f->remote = (word & YCAN_ID_REMOTE) != 0;
}

// One periodic-send entry of the public records, classic or CAN FD.
template <typename Entry>
Entry PeriodicEntry(uint16_t slot, uint32_t intervalMs, const Frame& frame, bool enable) {
    // Starts from zeros, so that fields not set below do not carry leftover bytes to the library.
    Entry entry{};
    entry.enable = enable ? 1 : 0;
    entry.index = slot;
    entry.interval = intervalMs;
    entry.frame.frame.id = IdWord(frame);
    entry.frame.frame.length = frame.len;
    // The bit-rate switch exists only in CAN FD, so brs on a classic frame is dropped here.
    entry.frame.frame.flags = frame.fd && frame.brs ? YCAN_FRAME_BRS : 0;
    // Fills the record's whole data field, whose size depends on Entry, and not just len bytes.
    // Frame::data must be at least as large as the larger of the two.
    std::memcpy(entry.frame.frame.data, frame.data.data(), sizeof entry.frame.frame.data);
    return entry;
}

}  // namespace

// Returns a pointer into the static table, which the caller must not free, or nullptr for a number
// not listed.
const ModelInfo* FindModel(uint32_t model) {
    for (const ModelInfo& m : kModels) {
        if (m.model == model) return &m;
    }
    return nullptr;
}

const std::vector<ModelInfo>& Models() { return kModels; }

// Adds a plain "s" except for exactly one: "0 frames", "1 frame", "2 frames". Nouns with another
// plural do not fit.
std::string Count(uint64_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// An unknown model still gives usable text, just the number without a name, so error messages can
// call this without checking first.
std::string ModelText(uint32_t model) {
    const ModelInfo* m = FindModel(model);
    return "model " + std::to_string(model) + (m ? std::string(" ") + m->name : "");
}

bool IsNominalBitrate(uint32_t bitrate) {
    return std::find(std::begin(kNominalBitrates), std::end(kNominalBitrates), bitrate) != std::end(kNominalBitrates);
}

bool IsDataBitrate(uint32_t bitrate) {
    return std::find(std::begin(kDataBitrates), std::end(kDataBitrates), bitrate) != std::end(kDataBitrates);
}

// Returns the first problem found as text for the user, or an empty string if there is none. The
// model is looked up first because the mode checks need its entry.
std::string CheckDeviceOptions(const DeviceOptions& o) {
    const ModelInfo* model = FindModel(o.model);
    if (!model) return "--model: " + std::to_string(o.model) + " is not a known model (ternlink --help lists them)";
    const LinkMode mode = EffectiveMode(o);
    // The transport belongs to the model, so the mode has to agree in both directions: UDP mode
    // needs a UDP model, and a UDP model refuses client and server mode alike.
    if (mode == LinkMode::kUdp && !model->udp) {
        return "--mode udp: " + ModelText(o.model) + " is reached over TCP";
    }
    if (mode != LinkMode::kUdp && model->udp) {
        return "--mode: " + ModelText(o.model) + " is reached over UDP (--mode udp)";
    }
    // In server mode the device connects to us, so no address is needed, only the local port
    // checked next. In the other modes a local port of 0 passes.
    if (mode != LinkMode::kServer && (o.host.empty() || o.port == 0)) {
        return "--host and --port: the device's address and port are needed";
    }
    if (mode == LinkMode::kServer && o.localPort == 0) {
        return "--local-port: server mode needs the port to listen on";
    }
    if (o.index > 255) return "--index: " + std::to_string(o.index) + " is beyond 255";
    if (o.bitrate && !IsNominalBitrate(*o.bitrate)) {
        return "--bitrate: " + std::to_string(*o.bitrate) + " is not one of " + kNominalBitratesText;
    }
    if (o.dataBitrate && !IsDataBitrate(*o.dataBitrate)) {
        return "--data-bitrate: " + std::to_string(*o.dataBitrate) + " is not one of " + kDataBitratesText;
    }
    return "";
}

// On failure returns nullptr with *error set and leaves no device open. Success says only that the
// settings were accepted; the connection is made in Start.
std::unique_ptr<Session> Session::Open(const DeviceOptions& options, std::string* error) {
    const YCANDeviceHandle dev = YCAN_OpenDevice(options.model, options.index, options.localPort);
    if (dev == 0) {
        *error = "cannot open " + ModelText(options.model) + " index " + std::to_string(options.index);
        return nullptr;
    }
    const uint32_t type = options.model;
    const uint32_t index = options.index;
    const LinkMode mode = EffectiveMode(options);
    // The library is given just two work modes, so UDP goes in as client; the difference from TCP
    // lies in the model number.
    const uint32_t workMode = mode == LinkMode::kServer ? YCAN_WORK_MODE_SERVER : YCAN_WORK_MODE_CLIENT;
    // Goes with Receive, which reads from the device handle rather than from each channel and
    // takes the channel number from every object.
    const uint32_t merge = 1;
    // Local copies, because the library call takes non-const pointers and the options are const.
    std::string host = options.host;
    uint16_t port = options.port;
    uint16_t localPort = options.localPort;
    // The chain stops at the first setting refused, and all of these are made before Start starts
    // a channel.
    bool ok = YCAN_SetReference(type, index, 0, YCAN_REF_WORK_MODE, const_cast<uint32_t*>(&workMode)) == 1 &&
              YCAN_SetReference(type, index, 0, YCAN_REF_SRC_PORT, &localPort) == 1 &&
              YCAN_SetReference(type, index, 0, YCAN_REF_SET_RECV_MERGE, const_cast<uint32_t*>(&merge)) == 1;
    // A server has no destination to set, so the host may be empty there.
    if (ok && mode != LinkMode::kServer) {
        ok = YCAN_SetReference(type, index, 0, YCAN_REF_DEST_IP, host.data()) == 1 &&
             YCAN_SetReference(type, index, 0, YCAN_REF_DEST_PORT, &port) == 1;
    }
    if (!ok) {
        *error = "cannot set up " + ModelText(type) + " (is '" + host + "' an IPv4 address?)";
        // No Session owns the handle yet, so it has to be closed here; after the constructor has
        // run, the destructor does it.
        YCAN_CloseDevice(dev);
        return nullptr;
    }
    // The channel count comes from the model: asking the device itself is for after
    // the start, when it is connected.
    const ModelInfo* model = FindModel(type);
    return std::unique_ptr<Session>(new Session(options, dev, model ? model->canChannels : 0));
}

// Takes over dev and closes it at the end. The receive buffer is allocated once at kRxBatch
// objects, which is also the most that one Receive call can return.
Session::Session(const DeviceOptions& options, YCANDeviceHandle dev, uint32_t channelCount)
    : options_(options), dev_(dev), channelCount_(channelCount), rxBuffer_(kRxBatch) {}

// Channels are reset before the device is closed, because their handles belong to it. CAN handles
// are not stored: YCAN_InitCAN is called again with the channel number to get each one.
Session::~Session() {
    for (YCANChannelHandle lin : linStarted_) YCAN_ResetLIN(lin);
    for (uint8_t ch : started_) YCAN_ResetCAN(YCAN_InitCAN(dev_, ch, nullptr));
    YCAN_CloseDevice(dev_);
}

std::string Session::Where() const {
    switch (EffectiveMode(options_)) {
        case LinkMode::kServer:
            return "port " + std::to_string(options_.localPort);
        case LinkMode::kUdp:
            return options_.host + ":" + std::to_string(options_.port) + " over UDP";
        default:
            return options_.host + ":" + std::to_string(options_.port);
    }
}

// Returns text for the first channel that does not fit, or an empty string. Channels count from 0,
// so a model with 2 channels accepts can0 and can1 and refuses can2.
std::string Session::CheckChannels(const std::vector<uint8_t>& channels) const {
    for (uint8_t ch : channels) {
        if (ch >= channelCount_) {
            return ChannelName(ch) + ": " + ModelText(options_.model) + " has " + Count(channelCount_, "CAN channel") +
                   " (can0 to " + ChannelName(static_cast<uint8_t>(channelCount_ - 1)) + ")";
        }
        // This second limit comes from the configuration records, not from the model, so it
        // matters only when a bit rate was asked for. A channel beyond it can still be used
        // without one.
        if ((options_.bitrate || options_.dataBitrate) && ch >= YCAN_MAX_CFG_CHANNELS) {
            return "--bitrate: bit rates can be set on can0 to can" + std::to_string(YCAN_MAX_CFG_CHANNELS - 1) +
                   " only, not on " + ChannelName(ch);
        }
    }
    return "";
}

// May be called again with more channels. On false, channels started before the failure stay in
// started_ and are reset by the destructor, so the caller only has to drop the Session.
bool Session::Start(const std::vector<uint8_t>& channels, bool waitForPeer, std::string* error) {
    const LinkMode mode = EffectiveMode(options_);
    for (uint8_t ch : channels) {
        // Passes over channels that already run, including a number given twice in the same call.
        if (std::find(started_.begin(), started_.end(), ch) != started_.end()) continue;
        // What a failed start means depends on the mode: listening, binding or connecting. The
        // message is chosen accordingly, with the library's own reason added if it logged one.
        if (YCAN_StartCAN(YCAN_InitCAN(dev_, ch, nullptr)) != 1) {
            *error = mode == LinkMode::kServer ? "cannot listen on " + Where()
                     : mode == LinkMode::kUdp  ? "cannot bind UDP port " + std::to_string(options_.localPort)
                                               : "cannot connect to " + Where();
            *error += Reason();
            return false;
        }
        // Recorded only after success, since this list decides what is reset later and which
        // channels get bit rates.
        started_.push_back(ch);
    }
    const bool bitrates = options_.bitrate || options_.dataBitrate;
    // Bit rates need a device at the other end to accept them, so they force the wait even when
    // the caller did not ask for it.
    if (mode == LinkMode::kServer && (waitForPeer || bitrates)) {
        const uint32_t timeoutMs = options_.connectTimeoutMs.value_or(kDefaultConnectTimeoutMs);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint32_t clients = 0;
        // The count is read before the clock is checked, so a client that is already there is
        // accepted even with a timeout of 0.
        while (YCAN_GetReference(options_.model, options_.index, 0, YCAN_REF_CLIENT_COUNT, &clients) == 1 &&
               clients == 0) {
            if (std::chrono::steady_clock::now() >= until || Interrupted()) {
                *error = "no device connected to " + Where() + " within " + std::to_string(timeoutMs) + " ms";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Sets the starting state for LinkNews. Without it, a device connected by now could be
    // announced as news, or a missing one go unnoticed as a change.
    if (mode == LinkMode::kServer) {
        uint32_t clients = 0;
        YCAN_GetReference(options_.model, options_.index, 0, YCAN_REF_CLIENT_COUNT, &clients);
        linkUp_ = clients > 0;
    }
    // Comes last because the configuration is sent to a connected device. Without bit rates,
    // success is already certain here.
    return !bitrates || SetBitrates(error);
}

// Works in two steps: one record per channel and rate is handed over, then a single apply covers
// them all. It goes through started_, so channels from earlier Start calls are set again as well.
bool Session::SetBitrates(std::string* error) {
    struct Setting {
        const char* key;
        std::optional<uint32_t> value;
    };
    const Setting settings[] = {{YCAN_CFG_NOMINAL_BAUD, options_.bitrate}, {YCAN_CFG_DATA_BAUD, options_.dataBitrate}};
    for (uint8_t ch : started_) {
        for (const Setting& s : settings) {
            // A rate the user left out is not sent at all, so nothing is written for it.
            if (!s.value) continue;
            // The record is a key field followed by the value text up to its terminator.
            const std::string key = "CAN" + std::to_string(ch) + s.key;
            const std::string value = std::to_string(*s.value);
            // For 500000 the record is the key field plus 7 bytes: six digits and a zero. The zero
            // fill ends both texts, so the key must be shorter than its field.
            std::vector<char> record(kPropertyKeySize + value.size() + 1, '\0');
            std::memcpy(record.data(), key.c_str(), key.size());
            std::memcpy(record.data() + kPropertyKeySize, value.c_str(), value.size());
            if (YCAN_SetReference(options_.model, options_.index, 0, YCAN_REF_DYNAMIC_CFG, record.data()) != 1) {
                *error = "the library refused the setting " + key + "=" + value;
                return false;
            }
        }
    }
    // Applied once, after all the records. A refusal is reported as the device's here, and as the
    // library's in the loop above.
    int32_t flag = 0;
    if (YCAN_SetReference(options_.model, options_.index, 0, YCAN_REF_APPLY_DYNAMIC_CFG, &flag) != 1) {
        *error = "the device at " + Where() + " did not accept the bit-rate configuration";
        return false;
    }
    return true;
}

// Returns how many frames were accepted. They are always the first ones of the list, as sending
// stops at the first run cut short, so callers can use the count as an index.
size_t Session::Transmit(const std::vector<Frame>& frames, bool echo) {
    const uint8_t echoFlag = echo ? YCAN_FRAME_ECHO : 0;
    size_t sent = 0;
    size_t i = 0;
    while (i < frames.size()) {
        // One call per run of frames of the same kind on the same channel.
        size_t end = i + 1;
        // Only neighbours are joined, which keeps the order. Two classic frames on can0, then a
        // CAN FD frame on can0 and one on can1, make three calls with 2, 1 and 1 frames.
        while (end < frames.size() && frames[end].fd == frames[i].fd && frames[end].channel == frames[i].channel) {
            ++end;
        }
        const YCANChannelHandle chn = YCAN_InitCAN(dev_, frames[i].channel, nullptr);
        const uint32_t n = static_cast<uint32_t>(end - i);
        uint32_t done = 0;
        if (frames[i].fd) {
            std::vector<tagYCANTxFrameFD> tx(n);
            for (uint32_t k = 0; k < n; ++k) {
                const Frame& f = frames[i + k];
                tx[k] = {};
                tx[k].frame.id = IdWord(f);
                tx[k].frame.length = f.len;
                // Echo and bit-rate switch share one flags byte in a CAN FD record; the classic
                // record below gets the echo flag alone.
                tx[k].frame.flags = static_cast<uint8_t>(echoFlag | (f.brs ? YCAN_FRAME_BRS : 0));
                std::memcpy(tx[k].frame.data, f.data.data(), sizeof tx[k].frame.data);
            }
            done = YCAN_TransmitFD(chn, tx.data(), n);
        } else {
            std::vector<tagYCANTxFrame> tx(n);
            for (uint32_t k = 0; k < n; ++k) {
                const Frame& f = frames[i + k];
                tx[k] = {};
                tx[k].frame.id = IdWord(f);
                tx[k].frame.length = f.len;
                tx[k].frame.flags = echoFlag;
                std::memcpy(tx[k].frame.data, f.data.data(), sizeof tx[k].frame.data);
            }
            done = YCAN_Transmit(chn, tx.data(), n);
        }
        // Added before the check, so the accepted part of a run cut short is counted too.
        sent += done;
        if (done < n) break;
        i = end;
    }
    return sent;
}

// Appends to *out without clearing it, so a caller that reuses the vector clears it first. Returns
// the number of frames added, which is lower than the number of objects read if some were of a
// kind not handled.
size_t Session::Receive(std::vector<Frame>* out, uint32_t max, int32_t waitMs) {
    // The library writes straight into rxBuffer_, so max must not exceed its size.
    max = std::min<uint32_t>(max, static_cast<uint32_t>(rxBuffer_.size()));
    const uint32_t n = YCAN_ReceiveData(dev_, rxBuffer_.data(), max, waitMs);
    size_t added = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const tagYCANDataObj& obj = rxBuffer_[i];
        if (obj.dataType == YCAN_DATA_CAN) {
            const tagYCANDataObjCAN& c = obj.payload.can;
            Frame f;
            f.channel = obj.channel;
            f.timestampUs = c.timestamp;
            FromIdWord(c.frame.id, &f);
            // Two flag fields are in play: the object's frameFlags tell CAN FD and echo, the
            // frame's own flags tell brs and esi. The last two count only for CAN FD.
            f.fd = (c.frameFlags & YCAN_OBJ_FD) != 0;
            f.echo = (c.frameFlags & YCAN_OBJ_ECHO) != 0;
            f.brs = f.fd && (c.frame.flags & YCAN_FRAME_BRS) != 0;
            f.esi = f.fd && (c.frame.flags & YCAN_FRAME_ESI) != 0;
            // Capped before it sets the size of the copy: a classic frame that gives its length as
            // 15 is kept with 8 bytes.
            f.len = std::min<uint8_t>(c.frame.length, f.fd ? 64 : 8);
            std::memcpy(f.data.data(), c.frame.data, f.len);
            out->push_back(f);
            ++added;
        } else if (obj.dataType == YCAN_DATA_CAN_ERROR) {
            // Bus errors become frames in the same list, so they keep their place among the data
            // frames.
            const tagYCANDataObjErr& e = obj.payload.err;
            out->push_back(ErrorFrame(obj.channel, e.timestamp,
                                      {e.errorType, e.errorSubType, e.nodeState, e.rxErrorCount, e.txErrorCount}));
            ++added;
        } else if (Frame lin; LinFrameFromObject(obj, &lin)) {
            out->push_back(lin);
            ++added;
        }
    }
    return added;
}

// Gives the last reason found among the new log lines, since a later line is closer to the failure
// being reported. The text starts with ": " so it can be appended directly, and is empty if there
// is none.
std::string Session::Reason() {
    std::string reason;
    for (const std::string& line : diagnostics::NewLines()) {
        const std::string r = diagnostics::ReasonOf(line);
        if (!r.empty()) reason = r;
    }
    return reason.empty() ? "" : ": " + reason;
}

// Returns one message per change since the last call, oldest first, and an empty list if nothing
// changed. framesArrived tells whether the caller has just received something.
std::vector<std::string> Session::LinkNews(bool framesArrived) {
    std::vector<std::string> news;
    for (const std::string& line : diagnostics::NewLines()) {
        // The library's line for a TCP connection that ended.
        if (line.find("TCP disconneced") != std::string::npos && linkUp_) {
            linkUp_ = false;
            // Forgets the reason of an earlier outage, so the same reason is reported again for
            // this one.
            lastReason_.clear();
            news.push_back("the link to " + Where() + " dropped; reconnecting");
        }
        const std::string reason = diagnostics::ReasonOf(line);
        if (!linkUp_ && !reason.empty() && reason != lastReason_) {
            // Repeated attempts tend to fail alike, so a reason is reported once and again only
            // after a different one.
            lastReason_ = reason;
            news.push_back("still reconnecting to " + Where() + ": " + reason);
        }
    }
    const LinkMode mode = EffectiveMode(options_);
    if (mode == LinkMode::kServer) {
        // A server can ask for the number of clients. Only the step between none and some counts:
        // going from 1 to 2 gives no message, and neither does a count of 0 after a log line has
        // already cleared linkUp_.
        uint32_t clients = 0;
        if (YCAN_GetReference(options_.model, options_.index, 0, YCAN_REF_CLIENT_COUNT, &clients) == 1 &&
            (clients > 0) != linkUp_) {
            linkUp_ = clients > 0;
            news.push_back(linkUp_ ? "a device connected to " + Where()
                                   : "no device connected to " + Where() + " any more; waiting for one");
        }
    } else if (mode == LinkMode::kClient && !linkUp_ && framesArrived) {
        // A client has no such count, so an arriving frame is the sign that the connection works
        // again. UDP mode has no branch here.
        linkUp_ = true;
        news.push_back("the link to " + Where() + " is back");
    }
    return news;
}

// Classic and CAN FD entries differ in record type and in the reference they are set through, so
// frame.fd must pick both together. Disabling sends a full entry too, with enable at 0 for the
// same slot.
bool Session::SetPeriodic(uint8_t channel, uint16_t slot, uint32_t intervalMs, const Frame& frame, bool enable) {
    if (frame.fd) {
        auto entry = PeriodicEntry<tagYCANAutoSendFD>(slot, intervalMs, frame, enable);
        return YCAN_SetReference(options_.model, options_.index, channel, YCAN_REF_SEND_AUTO_SEND_FD, &entry) == 1;
    }
    auto entry = PeriodicEntry<tagYCANAutoSend>(slot, intervalMs, frame, enable);
    return YCAN_SetReference(options_.model, options_.index, channel, YCAN_REF_SEND_AUTO_SEND, &entry) == 1;
}

bool Session::Counters(tagYCANDeviceCounters* counters) const {
    *counters = {};
    // The counters were zeroed first, so fields the library does not fill read as 0. They count
    // only if this returns true.
    return YCAN_GetReference(options_.model, options_.index, 0, YCAN_REF_DEVICE_COUNTERS, counters) == 1;
}

}  // namespace ternlink::cli
