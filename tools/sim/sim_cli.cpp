/*
 * Parses arguments against one table, kOptions, whose rows pair an option's name and help text
 * with a function that checks the value and writes it into the CliOptions being filled.
 * ParseCommandLine walks the arguments, looks each name up and calls that row's function; rules
 * that span several options wait for CheckTogether at the end, so they do not depend on the order
 * of the options. A failed step leaves its message in *error and returns false, which stops the
 * parse. UsageText prints from the same table, and ApplyModelOptions carries the device's settings
 * into a DeviceModel.
 */
#include "sim_cli.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace ternlink::sim {

namespace {

// Accepts decimal digits and nothing else: a sign, a blank or an empty text fails, and *out is
// written only on success.
bool ParseU32(const std::string& text, uint32_t* out) {
    // Ten digits are enough for UINT32_MAX (4294967295) and keep the 64-bit sum from overflowing
    // before the range check. An eleventh digit is refused even if it is a leading zero.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseNonNegative(const std::string& text, double* out) {
    // strtod converts nothing from an empty text and leaves end on the terminating zero, which the
    // check below would take for a complete number 0.
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Text left over after the number, as in 5s, fails here, and so do inf, nan and values too
    // large for a double, which strtod returns as infinity.
    if (*end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

bool Fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// Always returns true, which lets a table row whose value needs no check assign and report success
// in one expression.
template <typename Target, typename Value>
bool Set(Target& target, const Value& value) {
    target = value;
    return true;
}

template <typename Target>
bool StoreU32(const std::string& text, std::string* error, Target& target) {
    uint32_t n = 0;
    if (!ParseU32(text, &n)) return Fail(error, "expected a whole number, got '" + text + "'");
    target = n;
    return true;
}

// Fills one end of config: an address to bind goes to local, one to connect or send to goes to
// remote. The multicast case leaves local to --udp.
bool SetMode(CliOptions& o, SimMode mode, const std::string& value, std::string* error) {
    Endpoint ep;
    if (!ParseEndpoint(value, &ep)) return Fail(error, "expected ADDR:PORT, got '" + value + "'");
    const bool udpFamily = mode == SimMode::kUdp || mode == SimMode::kMulticast;
    const bool chosenUdp = o.config.mode == SimMode::kUdp || o.config.mode == SimMode::kMulticast;
    // A second mode option passes only if it and the mode chosen before are both of the UDP
    // family. --tcp-listen given twice fails, while --udp given twice keeps the later address.
    if (o.modeChosen && !(udpFamily && chosenUdp)) return Fail(error, "choose one connection mode");
    o.modeChosen = true;
    switch (mode) {
        case SimMode::kTcpListen:
            o.config.local = ep;
            break;
        case SimMode::kTcpConnect:
            o.config.remote = ep;
            break;
        case SimMode::kUdp:
            o.config.local = ep;
            break;
        case SimMode::kMulticast:
            if (!IsMulticastAddress(ep.ip)) return Fail(error, ep.ip + " is not a multicast group");
            if (ep.port == 0) return Fail(error, "the multicast port cannot be 0");
            o.config.remote = ep;
            break;
    }
    // Multicast wins over plain UDP in either order: with --multicast first, a later --udp sets
    // only local and the mode stays kMulticast; with --udp first, --multicast changes the mode and
    // keeps local.
    if (mode == SimMode::kMulticast || o.config.mode != SimMode::kMulticast) o.config.mode = mode;
    return true;
}

// Creates the traffic plan on first use, so options such as --rate may come before --traffic.
// CheckTogether refuses a plan that still has no kinds at the end.
TrafficPlan& Plan(CliOptions& o) {
    if (!o.traffic) {
        o.traffic.emplace();
        o.traffic->kinds.clear();  // filled by --traffic; empty means it was not given
    }
    return *o.traffic;
}

bool SetKinds(CliOptions& o, const std::string& value, std::string* error) {
    TrafficPlan& plan = Plan(o);
    plan.kinds.clear();
    std::stringstream list(value);
    std::string name;
    // getline yields no item after a trailing comma, so "can," is one kind; an empty value yields
    // none at all, which the check after the loop catches.
    while (std::getline(list, name, ',')) {
        TrafficKind kind;
        if (!ParseTrafficKind(name, &kind)) return Fail(error, "unknown traffic kind '" + name + "'");
        plan.kinds.push_back(kind);
    }
    if (plan.kinds.empty()) return Fail(error, "--traffic needs at least one kind");
    return true;
}

// Clears the list first, so a repeated --channels replaces the earlier one. Order and duplicates
// are kept as typed.
bool SetChannels(CliOptions& o, const std::string& value, std::string* error) {
    TrafficPlan& plan = Plan(o);
    plan.channels.clear();
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
        uint32_t ch = 0;
        // The bound of 255 makes the cast to uint8_t exact; without it channel 256 would turn into
        // 0. An empty item, as in "0,,1", fails in ParseU32.
        if (!ParseU32(item, &ch) || ch > 255) return Fail(error, "bad channel '" + item + "'");
        plan.channels.push_back(static_cast<uint8_t>(ch));
    }
    if (plan.channels.empty()) return Fail(error, "--channels needs at least one channel");
    return true;
}

// Reads two digits per key byte, the first pair into key[0]; o.authKey is set only after every
// pair has passed.
bool SetAuthKey(CliOptions& o, const std::string& value, std::string* error) {
    AuthBlock key{};
    if (value.size() != key.size() * 2) return Fail(error, "--auth-key needs 32 hexadecimal digits");
    for (size_t i = 0; i < key.size(); ++i) {
        char* end = nullptr;
        const std::string pair = value.substr(i * 2, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        // strtol takes a sign, so "+5" or "-5" would otherwise pass as a number. A pair such as
        // "7G" stops at the G and leaves end short of the terminating zero.
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+')
            return Fail(error, "bad hexadecimal digits in --auth-key");
        key[i] = static_cast<uint8_t>(v);
    }
    o.authKey = key;
    return true;
}

// A repeated --split replaces the offsets, which are stored in the order typed. Offset 0 is
// refused, since a cut there would separate nothing.
bool SetSplit(CliOptions& o, const std::string& value, std::string* error) {
    o.faults.splitAt.clear();
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
        uint32_t at = 0;
        if (!ParseU32(item, &at) || at == 0) return Fail(error, "bad offset '" + item + "', expected 1 or more");
        o.faults.splitAt.push_back(at);
    }
    if (o.faults.splitAt.empty()) return Fail(error, "--split needs at least one offset");
    return true;
}

// SECONDS:MS, as in 5:2000.
bool SetStall(CliOptions& o, const std::string& value, std::string* error) {
    const size_t colon = value.find(':');
    double every = 0;
    uint32_t ms = 0;
    // The test for a missing colon has to come first, because the substr calls behind it need a
    // real position. An interval under 1 ms is refused, as 0 in stallEveryMs means never.
    if (colon == std::string::npos || !ParseNonNegative(value.substr(0, colon), &every) ||
        !ParseU32(value.substr(colon + 1), &ms) || every * 1000 < 1 || every * 1000 > UINT32_MAX || ms == 0) {
        return Fail(error, "expected SECONDS:MS, as in 5:2000, got '" + value + "'");
    }
    // "5:2000" arrives here as every = 5 and ms = 2000, and is stored as 5000 and 2000.
    o.stallEveryMs = static_cast<uint32_t>(std::lround(every * 1000));
    o.stallMs = ms;
    return true;
}

// Seconds, decimals allowed, as milliseconds into target; at least 1 ms.
bool StoreSeconds(const std::string& text, std::string* error, uint32_t& targetMs) {
    double s = 0;
    // The limits are checked in milliseconds, before the cast: 1.5 becomes 1500, and 0.0004 is
    // refused as less than 1 ms. A 0 must not get through, since durationMs and dropAfterMs use it
    // for no limit.
    if (!ParseNonNegative(text, &s) || s * 1000 > UINT32_MAX || s * 1000 < 1) {
        return Fail(error, "bad duration '" + text + "'");
    }
    targetMs = static_cast<uint32_t>(std::lround(s * 1000));
    return true;
}

// A whole number above 0 into target.
template <typename Target>
bool StoreEvery(const std::string& text, std::string* error, Target& target) {
    uint32_t n = 0;
    if (!ParseU32(text, &n) || n == 0) return Fail(error, "expected a number above 0, got '" + text + "'");
    target = n;
    return true;
}

// Seven bytes with no start byte among them, so the packet after them is found again
// as soon as they are skipped.
const Bytes kGarbage = {0x00, 0xFF, 0x13, 0x37, 0xAA, 0x01, 0x02};

using Apply = bool (*)(CliOptions& o, const std::string& value, std::string* error);

// One row of the option table. ParseCommandLine uses name, value and apply, UsageText uses name,
// value, group and help, so an added row is parsed and documented at once.
struct OptionInfo {
    const char* name;
    const char* value;  // nullptr: a switch without a value
    // UsageText prints a heading whenever this differs from the row before, so the rows of a group
    // must stay together or the heading appears twice.
    const char* group;
    const char* help;
    // A plain function pointer, which a lambda converts to only without captures. Switches are
    // called with an empty value.
    Apply apply;
};

constexpr const char* kModes = "Connection modes (choose one)";
constexpr const char* kLink = "Connection settings";
constexpr const char* kTraffic = "Traffic the device sends";
constexpr const char* kAnswers = "What the device answers";
constexpr const char* kFaults = "Faults the device injects";
constexpr const char* kRun = "Running";

// Names must be unique: FindOption returns the first match, so a second row of the same name would
// never be reached. The usage text keeps the order of the rows.
const OptionInfo kOptions[] = {
    {"--tcp-listen", "ADDR:PORT", kModes,
     "Be the TCP server at ADDR:PORT; the library, as a TCP client, connects here. Port 0 takes a free port "
     "(see --port-file). A new connection replaces the current one.",
     [](CliOptions& o, const std::string& v, std::string* e) { return SetMode(o, SimMode::kTcpListen, v, e); }},
    {"--tcp-connect", "ADDR:PORT", kModes,
     "Connect to the library listening at ADDR:PORT in its TCP server work mode, and connect again whenever the "
     "connection drops or fails.",
     [](CliOptions& o, const std::string& v, std::string* e) { return SetMode(o, SimMode::kTcpConnect, v, e); }},
    {"--udp", "ADDR:PORT", kModes,
     "Exchange UDP datagrams from this local address and port (the library's destination). Port 0 takes a free "
     "port.",
     [](CliOptions& o, const std::string& v, std::string* e) { return SetMode(o, SimMode::kUdp, v, e); }},
    {"--multicast", "GROUP:PORT", kModes,
     "UDP through a multicast group: send to GROUP at PORT (the library's source port) and hear the group on the "
     "port of --udp (default: a free port).",
     [](CliOptions& o, const std::string& v, std::string* e) { return SetMode(o, SimMode::kMulticast, v, e); }},
    {"--peer", "ADDR:PORT", kLink,
     "UDP unicast: send to this address and port (the library's source port). Default: to the sender of the "
     "latest datagram; traffic then waits for the library's first datagram.",
     [](CliOptions& o, const std::string& v, std::string* e) {
         // Kept apart from config.remote until CheckTogether, because --multicast writes that
         // field too and a later option may still change the mode.
         Endpoint peer;
         if (!ParseEndpoint(v, &peer)) return Fail(e, "expected ADDR:PORT, got '" + v + "'");
         o.peer = peer;
         return true;
     }},
    {"--multicast-if", "ADDR", kLink, "Address of the interface for the multicast group (default: as routed).",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.config.multicastInterface, v); }},
    {"--relay", nullptr, kLink,
     "Relay between clients of --tcp-listen: each client that connects gets a device of its own, and what one "
     "client sends on a channel, and what its periodic-send table plays, comes back received on that channel to "
     "every client (not with --traffic).",
     [](CliOptions& o, const std::string&, std::string*) { return o.relay = o.relay.value_or(RelayPlan{}), true; }},
    {"--relay-copy", "FROM:TO", kLink, "Relayed frames sent on channel FROM come back on channel TO as well.",
     [](CliOptions& o, const std::string& v, std::string* e) {
         // value_or keeps a plan that is already there, so copies from earlier options survive,
         // and --relay-copy turns relaying on even without --relay.
         o.relay = o.relay.value_or(RelayPlan{});
         return ParseRelayCopy(v, &*o.relay, e);
     }},
    {"--reconnect-ms", "N", kLink, "Pause between connection attempts of --tcp-connect (default 200).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreU32(v, e, o.config.reconnectMs); }},
    {"--traffic", "KINDS", kTraffic,
     "Send traffic, a comma list of: can, canfd, error (every error code in turn), bus-off (bus-off reports, "
     "both error counters 255), bus-usage, gps, lin, lin-error, dev-state, keep-alive. Kinds and channels take "
     "turns, one packet each. It runs until --count, --duration or the end of the program. Frames carry a "
     "sequence number per kind and channel in data bytes 0-3 (error frames in the identifier), counting from 0.",
     SetKinds},
    {"--channels", "LIST", kTraffic, "Channels the traffic is sent on, a comma list (default 0).", SetChannels},
    {"--count", "N", kTraffic, "Traffic packets to send in all.",
     [](CliOptions& o, const std::string& v, std::string* e) {
         uint32_t n = 0;
         if (!ParseU32(v, &n) || n == 0) return Fail(e, "--count needs a number above 0");
         Plan(o).count = n;
         return true;
     }},
    {"--rate", "N", kTraffic,
     "Traffic packets per second, counted from the moment a peer is there (again after a reconnect); 0 sends as "
     "fast as the link takes them (default 0).",
     [](CliOptions& o, const std::string& v, std::string* e) {
         if (!ParseNonNegative(v, &Plan(o).packetsPerSecond)) return Fail(e, "bad rate '" + v + "'");
         return true;
     }},
    {"--items", "N", kTraffic, "Items in each frame, error, GPS and LIN packet (default 1).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreU32(v, e, Plan(o).itemsPerPacket); }},
    {"--compress", nullptr, kTraffic, "Send CAN, CAN FD and error packets zlib-compressed.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(Plan(o).compress, true); }},
    {"--echo-request", nullptr, kTraffic, "Generated frames ask the library to echo them.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(Plan(o).askEcho, true); }},
    {"--no-echo", nullptr, kAnswers, "Do not echo the frames the library asks an echo for.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.config.echo, false); }},
    {"--no-keep-alive", nullptr, kAnswers, "Do not answer the library's keep-alive requests.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.config.answerKeepAlive, false); }},
    {"--model", "TEXT", kAnswers, "Model name of the identity answer (default \"Simulated Device\").",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.model, v); }},
    {"--firmware", "TEXT", kAnswers, "Firmware version of the identity answer (default V1.00.00).",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.firmware, v); }},
    {"--hardware", "TEXT", kAnswers, "Hardware version of the identity answer (default V1.00.00).",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.hardware, v); }},
    {"--sn", "TEXT", kAnswers, "Serial number of the identity answer (default SIM0000001).",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.sn, v); }},
    {"--state-text", "KIND=TEXT", kAnswers, "The state text of kind 1 to 4 (may be given for each kind).",
     [](CliOptions& o, const std::string& v, std::string* e) {
         // Splits at the first '=', so the text may contain more of them: "2=a=b" is kind 2 with
         // the text "a=b". The kind is limited to 1 to 4 because ApplyModelOptions uses kind - 1
         // as an index.
         const size_t eq = v.find('=');
         uint32_t kind = 0;
         if (eq == std::string::npos || !ParseU32(v.substr(0, eq), &kind) || kind < 1 || kind > 4) {
             return Fail(e, "--state-text needs KIND=TEXT with a kind of 1 to 4");
         }
         o.stateTexts[static_cast<int>(kind)] = v.substr(eq + 1);
         return true;
     }},
    {"--remain", "N", kAnswers,
     "The \"Remain\" number the CAN channel query answers, for every channel (default 1024).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreU32(v, e, o.remain); }},
    {"--uds-delay-ms", "N", kAnswers,
     "Time a UDS request takes before it is answered; status queries report it running meanwhile (default 0).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreU32(v, e, o.udsDelayMs); }},
    {"--auth-key", "HEX", kAnswers,
     "Authentication answers are the request block XOR this 16-byte key, given as 32 hexadecimal digits.", SetAuthKey},
    {"--compact-auto-send", nullptr, kAnswers,
     "Read-back of the periodic-send table lists only the used slots, numbered from 0 (default: all 32 slots "
     "under their own numbers, unused ones disabled).",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.compactAutoSend, true); }},
    {"--drop-after", "N", kFaults,
     "TCP: close each connection once N packets (answers and traffic) went out on it. --tcp-listen then takes the "
     "library's reconnect; --tcp-connect connects again after --reconnect-ms.",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreEvery(v, e, o.faults.dropAfter); }},
    {"--drop-after-seconds", "SECONDS", kFaults, "TCP: close each connection this long after it came up.",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreSeconds(v, e, o.dropAfterMs); }},
    {"--bad-check", "N", kFaults, "Every N-th packet goes out with a wrong check byte.",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreEvery(v, e, o.faults.damageEvery); }},
    {"--garbage", "N", kFaults, "Seven bytes of garbage (00 FF 13 37 AA 01 02) go out ahead of every N-th packet.",
     [](CliOptions& o, const std::string& v, std::string* e) {
         o.faults.garbage = kGarbage;
         return StoreEvery(v, e, o.faults.garbageEvery);
     }},
    {"--split", "OFFSETS", kFaults,
     "Every packet is cut at these byte offsets (a comma list, as in 3,10) into separate sends.", SetSplit},
    {"--split-pause-ms", "N", kFaults, "Pause between the pieces of a split packet (default 0).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreU32(v, e, o.faults.splitPauseMs); }},
    {"--stall", "SECONDS:MS", kFaults,
     "A slow reader: every SECONDS seconds the device neither reads nor sends for MS milliseconds, so what the "
     "library sends backs up.",
     SetStall},
    {"--bad-inflate", "N", kFaults,
     "With --compress: every N-th compressed packet carries a block that does not inflate (its check byte right).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreEvery(v, e, Plan(o).badInflateEvery); }},
    {"--port-file", "FILE", kRun, "Once ready, write the bound port to FILE as one decimal line.",
     [](CliOptions& o, const std::string& v, std::string*) { return Set(o.portFile, v); }},
    {"--duration", "SECONDS", kRun,
     "End the run after this long (decimals allowed); it also limits the traffic. Default: run until "
     "interrupted (Ctrl-C or SIGTERM).",
     [](CliOptions& o, const std::string& v, std::string* e) { return StoreSeconds(v, e, o.durationMs); }},
    {"--verbose", nullptr, kRun,
     "Print every packet received, decoded, and every frame the periodic-send table plays, as in \"auto-send "
     "index=0 ch=0 id=0x321 flags=0x0000 len=2 data=11 22\" (the entry's slot, then the frame as a received one "
     "lists it).",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.verbose, true); }},
    {"--help", nullptr, kRun, "Print this text and exit.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.help, true); }},
    {"--version", nullptr, kRun, "Print the version and exit.",
     [](CliOptions& o, const std::string&, std::string*) { return Set(o.version, true); }},
};

const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& option : kOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

// Runs once after the last argument, when the values no longer change. It also completes the
// settings: the peer goes into config.remote and the run's duration into the traffic plan.
bool CheckTogether(CliOptions& o, std::string* error) {
    if (!o.modeChosen) return Fail(error, "choose a connection mode: --tcp-listen, --tcp-connect or --udp");
    if (o.peer) {
        // In multicast mode config.remote already holds the group, which the copy below would
        // overwrite.
        if (o.config.mode != SimMode::kUdp) return Fail(error, "--peer is for UDP unicast");
        o.config.remote = *o.peer;
    }
    if (o.config.mode == SimMode::kTcpConnect && !o.portFile.empty()) {
        return Fail(error, "--port-file needs a mode that binds a port");
    }
    if (o.config.mode == SimMode::kTcpConnect && o.config.remote.port == 0) {
        return Fail(error, "--tcp-connect needs the library's port");
    }
    const bool tcp = o.config.mode == SimMode::kTcpListen || o.config.mode == SimMode::kTcpConnect;
    if (!tcp && (o.faults.dropAfter != 0 || o.dropAfterMs != 0)) {
        return Fail(error, "--drop-after and --drop-after-seconds are for TCP connections");
    }
    if (o.faults.splitPauseMs != 0 && o.faults.splitAt.empty()) return Fail(error, "--split-pause-ms needs --split");
    if (o.traffic) {
        if (o.traffic->kinds.empty()) return Fail(error, "traffic options need --traffic KINDS");
        // Copied here rather than in the --duration row, so the two options work in either order
        // and --duration alone does not create a traffic plan.
        o.traffic->durationMs = o.durationMs;
        const std::string why = ValidatePlan(*o.traffic);
        if (!why.empty()) return Fail(error, why);
    }
    return true;
}

}  // namespace

// Writes into *options as it goes, so after a failure the options are partly filled. "--rate=10"
// and "--rate" followed by "10" lead to the same call of the row's function.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* options, std::string* error) {
    CliOptions& o = *options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        const size_t eq = name.find('=');
        // Only the first '=' separates name and value: "--state-text=1=ok" gives the value "1=ok".
        // An argument without the leading dashes stays whole and ends as an unknown option.
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionInfo* option = FindOption(name);
        if (option == nullptr) return Fail(error, "unknown option '" + name + "'");
        if (option->value == nullptr) {
            // "--verbose=" fails too: the optional is set although its text is empty.
            if (value) return Fail(error, name + " takes no value");
            value = "";
        } else if (!value) {
            if (i + 1 >= args.size()) return Fail(error, name + " needs " + option->value);
            // The next argument is taken whatever it looks like, leading dashes included, and ++i
            // keeps the loop from reading it as an option.
            value = args[++i];
        }
        if (!option->apply(o, *value, error)) {
            *error = name + ": " + *error;
            return false;
        }
        // --help and --version end the parse at once: later arguments are not read and
        // CheckTogether is skipped, so neither needs a connection mode. A mistake before them is
        // still reported.
        if (o.help || o.version) return true;
    }
    return CheckTogether(o, error);
}

void ApplyModelOptions(const CliOptions& options, DeviceModel& model) {
    if (options.model) model.identity.model = *options.model;
    if (options.firmware) model.identity.firmware = *options.firmware;
    if (options.hardware) model.identity.hardware = *options.hardware;
    if (options.sn) model.identity.sn = *options.sn;
    // The --state-text row lets only kinds 1 to 4 through, so the index is 0 to 3.
    for (const auto& [kind, text] : options.stateTexts) model.stateTexts[kind - 1] = text;
    if (options.remain) {
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int ch = 0; ch < 256; ++ch) model.canChannels[static_cast<uint8_t>(ch)].remain = *options.remain;
    }
    if (options.udsDelayMs) model.uds.delayMs = *options.udsDelayMs;
    if (options.authKey) model.authKey = *options.authKey;
    // A plain bool has no unset state, so unlike the lines above this one replaces the model's
    // value in any case.
    model.compactAutoSendListing = options.compactAutoSend;
}

// Wraps text to the width, each line after the first indented by indent blanks.
static std::string Wrap(const std::string& text, size_t indent, size_t width) {
    std::string out;
    std::string line;
    std::stringstream words(text);
    std::string word;
    // Reading with >> squeezes a run of blanks or line breaks into a single blank, so breaks in
    // the input text are not kept.
    while (words >> word) {
        // Counts the indent, the line so far, one blank and the new word: with indent 28 and width
        // 100 a line holds up to 72 characters. An empty line takes any word, so one that is too
        // long stands alone.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line gets no line break, and the first got no indent: the caller supplies both.
    return out + line;
}

std::string UsageText() {
    constexpr size_t kColumn = 28;
    constexpr size_t kWidth = 100;
    std::string text =
        "Usage: ternlink-sim MODE [OPTIONS]\n"
        "\n" +
        Wrap(
            "A simulated CAN / CAN FD / LIN interface device on a real socket, to run in place of hardware. It "
            "answers what a device answers: echoes of frames that ask for one, keep-alive requests, "
            "authentication blocks, and the requests for identity, state texts, channel numbers, configuration, "
            "LIN channel information, the periodic-send table (kept from the entries it was sent) and UDS "
            "diagnostics. While a peer is connected it plays that table: each enabled entry's frame goes on the "
            "bus every interval (in milliseconds), counted from when the entry was stored. It prints one line per "
            "connection event to standard error.",
            0, kWidth) +
        "\n";
    const char* group = nullptr;
    for (const OptionInfo& option : kOptions) {
        if (group == nullptr || std::string(group) != option.group) {
            group = option.group;
            text += std::string("\n") + group + ":\n";
        }
        std::string head = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
        // A head shorter than the column is padded to it: "  --tcp-listen ADDR:PORT" has 24
        // characters and gets 4 blanks. "  --drop-after-seconds SECONDS" has 30, so its help
        // starts on the next line, indented by 28.
        head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + std::string(kColumn, ' ');
        text += head + Wrap(option.help, kColumn, kWidth) + "\n";
    }
    text +=
        "\nExamples:\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:0 --port-file sim.port --duration 60\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can,canfd --channels 0,1 --rate 100 --count 1000\n"
        "  ternlink-sim --tcp-connect 127.0.0.1:8001 --traffic error,bus-usage --duration 10 --rate 20\n"
        "  ternlink-sim --udp 127.0.0.1:9000 --peer 127.0.0.1:9001 --traffic gps --rate 10 --duration 30\n"
        "  ternlink-sim --udp 0.0.0.0:9000 --multicast 239.1.2.3:9001 --traffic lin --count 100\n"
        "\nFaults:\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can --rate 50 --drop-after 100\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can,canfd --rate 100 --bad-check 10 --garbage 7\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can --rate 20 --split 3,10 --split-pause-ms 20\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can --compress --items 50 --bad-inflate 5\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic error,bus-off --channels 0,1 --rate 10\n"
        "  ternlink-sim --tcp-listen 127.0.0.1:8000 --traffic can --rate 1000 --stall 5:2000 --drop-after-seconds 30\n";
    return text;
}

std::string VersionText() { return std::string("ternlink-sim ") + TERNLINK_VERSION_TEXT; }

}  // namespace ternlink::sim
