// `ternlink web`: the device opened on every CAN channel, a reader thread filing what
// arrives into the Monitor, a ticker sampling plots and bus usage, a prober watching the
// link, and the HTTP server that serves the page, its update stream and its commands.
//
// The page is a control surface for a bus, so every request passes the same gate: the
// Host must be this server's own address (no DNS rebinding), the request must carry the
// token made at start (in the printed address once, then in a cookie), a request that
// changes anything must come from the page's own Origin, and bodies, pages and threads
// are bounded. --read-only refuses every transmit.
//
// The session's Receive runs on the reader thread alone; its Transmit, which touches
// nothing Receive uses, runs on the HTTP threads one at a time under transmitMutex_.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "assets.h"
#include "commands.h"
#include "interrupt.h"
#include "json.h"
#include "monitor.h"
#include "web.h"

#ifndef TERNLINK_OPEN_COMMAND
// A build may define another command. RunWeb pastes it unquoted in front of the quoted address, so
// a definition may carry options of its own.
#define TERNLINK_OPEN_COMMAND "xdg-open"
#endif

namespace ternlink::cli {

namespace {

using web::AppendJsonNumber;
using web::AppendJsonString;

// Each open stream occupies one server thread for as long as it lasts, so this must stay well
// below kServerThreads: with 4 of 12 taken, 8 are left for commands and assets.
constexpr size_t kMaxPages = 4;           // update streams open at once
constexpr size_t kServerThreads = 12;     // connections served at once
constexpr size_t kMaxBodyBytes = 4096;    // a command's form
// Also the interval of TickLoop, so a page normally finds about one new plot sample in each
// update.
constexpr int kUpdateMs = 250;            // the pages' update interval
constexpr int kProbeMs = 1000;            // how often the link is asked after
constexpr uint32_t kMaxPeriodMs = 60000;  // the longest period of a periodic send
constexpr size_t kTokenBytes = 16;

// The parsed --listen value. Port 0 stands for any free port; the number really taken ends up in
// WebServer::port_.
struct Listen {
    std::string address;
    uint16_t port = 0;
};

// "A.B.C.D" with four decimal parts of 0-255.
bool IsIpv4(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    // The bound includes text.size() so that a trailing dot gets one more round: in "1.2.3." the
    // last round starts at the end, finds no digit and fails. An empty text fails the same way.
    while (i <= text.size()) {
        size_t j = i;
        unsigned value = 0;
        // At most three digits are taken, so value cannot overflow. In "1234.0.0.1" the scan stops
        // at the 4, which is not a dot, and the text is refused.
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 3) {
            value = value * 10 + static_cast<unsigned>(text[j] - '0');
            ++j;
        }
        if (j == i || value > 255) return false;
        ++parts;
        if (j == text.size()) break;
        if (text[j] != '.') return false;
        i = j + 1;
    }
    // Needed for texts that are well formed but of the wrong length: "1.2.3" leaves the loop with
    // 3 parts, "1.2.3.4.5" with 5.
    return parts == 4;
}

// Writes *out only on success; on failure *error holds the text for the user and *out is
// untouched.
bool ParseListen(const std::string& text, Listen* out, std::string* error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        *error = "--listen: '" + text + "' is not ADDR:PORT (for example 127.0.0.1:8080)";
        return false;
    }
    Listen l;
    l.address = text.substr(0, colon);
    // The one name accepted. It is replaced here because the check below, the bind and the Host
    // list all work with the numeric form.
    if (l.address == "localhost") l.address = "127.0.0.1";
    if (!IsIpv4(l.address)) {
        *error = "--listen: '" + l.address + "' is not an IPv4 address";
        return false;
    }
    const std::string port = text.substr(colon + 1);
    unsigned long value = 0;
    // The order matters: std::stoul throws on text without digits and on overflow, so it runs only
    // once the text is known to be one to five digits. "70000" passes those tests and is then
    // refused by its value.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stoul(port)) > 65535) {
        *error = "--listen: '" + port + "' is not a port number (0-65535; 0 takes a free one)";
        return false;
    }
    l.port = static_cast<uint16_t>(value);
    *out = l;
    return true;
}

// Draws one random value per byte and writes it as two hex digits, so the 16 bytes become 32
// characters that need no escaping in an address or a cookie.
std::string MakeToken() {
    std::random_device random;
    std::string token;
    for (size_t i = 0; i < kTokenBytes; ++i) {
        // Two digits and the terminating null.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xFF));
        token += hex;
    }
    return token;
}

// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    // Lengths may be compared openly, since the token's length is fixed and no secret.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits are gathered over the whole text instead of stopping at the first difference;
    // diff stays 0 only if all characters agree.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// One periodic send in the device's table, as the page lists it.
struct Periodic {
    uint8_t channel;
    uint16_t index;
    uint32_t intervalMs;
    std::string frame;
};

// Call Bind first, then Url, then Run: Bind settles the port, the cookie name and the accepted
// hosts, and Run starts the threads that read them. Those values no longer change after that, so
// they are read without a lock. The options and the session are held by reference and must outlive
// this object.
class WebServer {
public:
    WebServer(const WebOptions& options, Session& session, const Listen& listen)
        : options_(options), session_(session), listen_(listen), monitor_(session.ChannelCount()) {
        token_ = MakeToken();
    }

    // Sets up limits, gate and routes before it takes the port, so no connection can meet a
    // half-configured server. Requests are answered only once Run calls listen_after_bind.
    bool Bind(std::string* error) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
        server_.set_payload_max_length(kMaxBodyBytes);
        server_.set_keep_alive_max_count(100);
        // An idle kept-alive connection still holds one of the few server threads, hence the short
        // wait; the read and write timeouts below bound a stalled peer in the same way.
        server_.set_keep_alive_timeout(2);
        server_.set_read_timeout(5, 0);
        server_.set_write_timeout(5, 0);
        // no-referrer keeps the address with the token out of the Referer header. The content
        // policy ties scripts and connections to this server, with inline styles and data: images
        // as the exceptions.
        server_.set_default_headers({
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy",
             "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'"},
        });
        // Runs before route matching, so a route added later is covered as well. Handled sends the
        // answer Gate has set; Unhandled passes the request on.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return Gate(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
        });
        Routes();
        int port = listen_.port;
        if (port == 0) {
            port = server_.bind_to_any_port(listen_.address);
        } else if (!server_.bind_to_port(listen_.address, port)) {
            port = -1;
        }
        if (port <= 0) {
            *error = "cannot listen on " + listen_.address + ":" + std::to_string(listen_.port);
            return false;
        }
        port_ = static_cast<uint16_t>(port);
        // Browsers do not separate cookies by port. With the port in the name, for example
        // ternlink_token_8080, two servers on one host do not overwrite each other's token.
        cookieName_ = "ternlink_token_" + std::to_string(port_);
        const std::string self = listen_.address + ":" + std::to_string(port_);
        hosts_ = {self};
        if (listen_.address.rfind("127.", 0) == 0 || listen_.address == "0.0.0.0") {
            hosts_.push_back("localhost:" + std::to_string(port_));
            hosts_.push_back("127.0.0.1:" + std::to_string(port_));
        }
        return true;
    }

    std::string Url() const {
        const std::string host = listen_.address == "0.0.0.0" ? "127.0.0.1" : listen_.address;
        return "http://" + host + ":" + std::to_string(port_) + "/?token=" + token_;
    }

    // Runs until interrupted; the frames received.
    uint64_t Run() {
        std::thread reader([this] { ReadLoop(); });
        std::thread ticker([this] { TickLoop(); });
        std::thread prober([this] { ProbeLoop(); });
        std::thread http([this] { server_.listen_after_bind(); });
        while (!Interrupted()) {
            SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        }
        {
            // The flag is set under the mutex so that a waiter cannot test it, miss the
            // notification and then sleep out its whole interval.
            std::scoped_lock lock(stopMutex_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        // By now the streams have been told to end, which matters because the http thread finishes
        // only after the server's worker threads have.
        server_.stop();
        http.join();
        prober.join();
        ticker.join();
        reader.join();
        // Has to follow http.join(): while a handler can still run, AddPeriodic could start a send
        // after the table was cleared.
        StopAllPeriodic();
        return monitor_.TotalFrames();
    }

private:
    // ---------------------------------------------------------------- the gate

    bool HostAllowed(const std::string& host) const {
        if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return true;
        // Listening on every address: any IPv4 literal of this port, but never a name,
        // so that a name bound to this address by another site gets nowhere.
        if (listen_.address != "0.0.0.0") return false;
        // Splits at the last colon and compares the port as text. On port 8080, "A.B.C.D:8080"
        // with numeric parts passes, while "name:8080" and an address without a port do not.
        const size_t colon = host.rfind(':');
        return colon != std::string::npos && host.substr(colon + 1) == std::to_string(port_) &&
               IsIpv4(host.substr(0, colon));
    }

    // Finds the cookie by its name and returns the text up to the next semicolon or the end of the
    // header.
    std::string CookieToken(const httplib::Request& req) const {
        const std::string cookies = req.get_header_value("Cookie");
        const std::string key = cookieName_ + "=";
        size_t pos = 0;
        while ((pos = cookies.find(key, pos)) != std::string::npos) {
            // Accepts a match only where a cookie name can begin. Otherwise a cookie whose name
            // merely ends in this one, such as "xternlink_token_8080", would be taken for it.
            if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';') {
                const size_t start = pos + key.size();
                const size_t end = cookies.find(';', start);
                return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
            pos += key.size();
        }
        return "";
    }

    // Plain text, for answers a person sees directly in the browser; Bad is the JSON counterpart
    // for the page's own requests.
    static void Refuse(httplib::Response& res, int status, const std::string& why) {
        res.status = status;
        res.set_content("ternlink web: " + why + "\n", "text/plain; charset=utf-8");
    }

    // True when the request may go on to its route; otherwise the answer is set.
    bool Gate(const httplib::Request& req, httplib::Response& res) {
        if (!HostAllowed(req.get_header_value("Host"))) {
            Refuse(res, 421, "this server answers only to its own address");
            return false;
        }
        const std::string origin = req.get_header_value("Origin");
        const bool changes = req.method != "GET" && req.method != "HEAD";
        // A GET may come without an Origin, as plain navigation does, but one that is present has
        // to match. For other methods a missing Origin is refused too.
        if ((!origin.empty() || changes) && origin != "http://" + req.get_header_value("Host")) {
            Refuse(res, 403, "requests from another origin are refused");
            return false;
        }
        // Catches cross-site GETs that carry no Origin, such as an embedded image. Browsers that
        // do not send this header pass on to the token check.
        if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
            Refuse(res, 403, "requests from another site are refused");
            return false;
        }
        // The token is accepted as a parameter on "/" alone; the other paths need the cookie.
        if (req.path == "/" && req.has_param("token")) {
            if (!SameSecret(req.get_param_value("token"), token_)) {
                Refuse(res, 403, "wrong token; open the address the tool printed");
                return false;
            }
            // The token moves into a cookie and out of the address bar and history.
            res.set_header("Set-Cookie", cookieName_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
            // The browser follows with a plain GET of "/", now carrying the cookie. False is
            // returned because the answer is already complete.
            res.set_redirect("/", 303);
            return false;
        }
        if (!SameSecret(CookieToken(req), token_)) {
            Refuse(res, 403, "this page needs the token; open the address the tool printed");
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------------- routes

    static void Ok(httplib::Response& res, const std::string& json = "{}") {
        res.set_content(json, "application/json");
    }

    // The reason may contain text the user typed, so it goes through AppendJsonString instead of
    // being pasted between quotes.
    static void Bad(httplib::Response& res, const std::string& why, int status = 400) {
        std::string json = "{\"error\":";
        AppendJsonString(&json, why);
        json += '}';
        res.status = status;
        res.set_content(json, "application/json");
    }

    // Each handler that sends to the bus or alters the device's table begins with this. On false
    // the 403 is already set and the handler just returns. Filter, signal and recording stay
    // usable, as they change only what this tool shows or keeps.
    bool Writable(httplib::Response& res) const {
        if (!options_.readOnly) return true;
        Bad(res, "read-only: this server was started with --read-only and sends nothing", 403);
        return false;
    }

    // The channel parameter: "can0" and a channel of this device.
    bool ChannelParam(const httplib::Request& req, httplib::Response& res, uint8_t* channel) const {
        const std::string name = req.get_param_value("channel");
        // *channel is read only after the name has parsed. The count check is what lets later code
        // pass the channel to the session unchecked.
        if (!ParseChannelName(name, channel) || *channel >= session_.ChannelCount()) {
            Bad(res, "bad channel '" + name + "': can0 to can" + std::to_string(session_.ChannelCount() - 1));
            return false;
        }
        return true;
    }

    bool FrameParam(const httplib::Request& req, httplib::Response& res, uint8_t channel, Frame* frame) const {
        std::string error;
        if (!ParseFrameText(req.get_param_value("frame"), frame, &error)) {
            Bad(res, error);
            return false;
        }
        // The channel comes from its own parameter, so it is set after the parse and replaces
        // whatever the parse left there.
        frame->channel = channel;
        return true;
    }

    // Takes the whole text or nothing: "12ms" fails because strtod stops before the end. *value is
    // written only on success, and *error only on failure, which AddPeriodic relies on to tell its
    // two errors apart.
    static bool NumberParam(const httplib::Request& req, const char* name, double low, double high, double* value,
                            std::string* error) {
        const std::string text = req.get_param_value(name);
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // Empty text is tested separately because strtod then consumes nothing and end would equal
        // the end of the text. Writing the range as a negated "inside" also refuses NaN, for which
        // both comparisons are false.
        if (text.empty() || end != text.c_str() + text.size() || !(v >= low && v <= high)) {
            char range[64];
            std::snprintf(range, sizeof range, " is not a number from %g to %g", low, high);
            *error = std::string(name) + ": '" + text + "'" + range;
            return false;
        }
        *value = v;
        return true;
    }

    void Routes() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { Asset(res, "/"); });
        // The pattern has no slash, so the name stays a single path segment; FindAsset then
        // decides whether it exists.
        server_.Get(R"(/assets/([A-Za-z0-9._-]+))", [](const httplib::Request& req, httplib::Response& res) {
            Asset(res, "/" + req.matches[1].str());
        });
        server_.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
        server_.Post("/api/filter", [this](const httplib::Request& req, httplib::Response& res) { Filter(req, res); });
        server_.Post("/api/signal", [this](const httplib::Request& req, httplib::Response& res) { Signal(req, res); });
        server_.Post("/api/send", [this](const httplib::Request& req, httplib::Response& res) { Send(req, res); });
        server_.Post("/api/periodic",
                     [this](const httplib::Request& req, httplib::Response& res) { AddPeriodic(req, res); });
        server_.Post("/api/periodic/stop",
                     [this](const httplib::Request& req, httplib::Response& res) { StopPeriodic(req, res); });
        server_.Post("/api/record/start", [this](const httplib::Request&, httplib::Response& res) {
            monitor_.StartRecording();
            Ok(res);
        });
        server_.Post("/api/record/stop", [this](const httplib::Request&, httplib::Response& res) {
            monitor_.StopRecording();
            Ok(res);
        });
        server_.Get("/api/record", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"ternlink.log\"");
            res.set_content(monitor_.Recording(), "text/plain; charset=utf-8");
        });
    }

    static void Asset(httplib::Response& res, const std::string& path) {
        const web::Asset* a = web::FindAsset(path);
        if (!a) {
            Refuse(res, 404, "no such file");
            return;
        }
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->contentType);
    }

    // Tells the page what stays fixed while it is open. It needs the client number to name itself
    // in /api/filter.
    std::string Hello(int client) const {
        const ModelInfo* model = FindModel(session_.Model());
        std::string json = "{\"client\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(client));
        json += ",\"readOnly\":";
        json += options_.readOnly ? "true" : "false";
        json += ",\"model\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(session_.Model()));
        json += ",\"modelName\":";
        AppendJsonString(&json, model ? model->name : "?");
        json += ",\"index\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(session_.Index()));
        json += ",\"channels\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(session_.ChannelCount()));
        json += ",\"where\":";
        AppendJsonString(&json, session_.Where());
        json += ",\"updateMs\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(kUpdateMs));
        json += ",\"rowsPerUpdate\":";
        AppendJsonNumber(&json, static_cast<uint64_t>(web::kRowsPerUpdate));
        json += '}';
        return json;
    }

    // The update stream: a hello, then one update per interval until the page goes or
    // the server stops. Only this connection's thread waits on a slow page.
    void Events(httplib::Response& res) {
        // Counts first and looks afterwards, so two pages arriving together cannot both take the
        // last place. The old values 0 to 3 get in; a page that finds 4 gives its place back.
        if (pages_.fetch_add(1) >= kMaxPages) {
            pages_.fetch_sub(1);
            Refuse(res, 503, "too many pages open (at most " + std::to_string(kMaxPages) + ")");
            return;
        }
        const int client = monitor_.Attach();
        // The provider is called again for each message, and std::function may copy it, so the
        // flag lives in shared memory where all copies see the same value.
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, client, first](size_t, httplib::DataSink& sink) {
                std::string message;
                if (*first) {
                    *first = false;
                    message = "event: hello\ndata: " + Hello(client) + "\n\n";
                } else {
                    // Waiting on the condition instead of sleeping lets a stop end the stream at
                    // once, not up to 250 ms later.
                    std::unique_lock lock(stopMutex_);
                    stopCv_.wait_for(lock, std::chrono::milliseconds(kUpdateMs), [this] { return stopping_; });
                    if (stopping_) return false;
                    // Released before the update is built and written, since the other streams and
                    // threads need this mutex to notice the stop.
                    lock.unlock();
                    // Status() is evaluated before TakeUpdate is entered, so the status lock and
                    // the monitor's lock are never held together here.
                    message = "data: " + monitor_.TakeUpdate(client, Status()) + "\n\n";
                }
                // A failed write returns false, which ends the stream once the page has gone.
                return sink.write(message.data(), message.size());
            },
            [this, client](bool) {
                // The library calls this when the response is finished, whether it succeeded or
                // not. It undoes both steps taken above, the attached client and the counted page.
                monitor_.Detach(client);
                pages_.fetch_sub(1);
            });
    }

    void Filter(const httplib::Request& req, httplib::Response& res) {
        const std::string text = req.get_param_value("filter");
        ChannelSelection selection;
        std::string error;
        // An empty filter is a request for all frames, not a syntax error, so it skips the parser.
        const bool any = text.empty();
        if (!any && !ParseChannelSelection(text, &selection, &error)) return Bad(res, error);
        // atoi gives 0 for text without a number; SetFilter refuses a number that belongs to no
        // attached page.
        const int client = std::atoi(req.get_param_value("client").c_str());
        if (!monitor_.SetFilter(client, selection, any)) return Bad(res, "no such page");
        Ok(res);
    }

    // The monitor holds a single signal, so a change made by one page applies to all of them.
    void Signal(const httplib::Request& req, httplib::Response& res) {
        web::Signal s;
        if (req.get_param_value("enabled") != "1") {
            // A default Signal has enabled false, so this switches the plot off.
            monitor_.SetSignal(s);
            return Ok(res);
        }
        if (!ChannelParam(req, res, &s.channel)) return;
        Frame f;
        std::string error;
        // The identifier as in the send syntax: 3 hex digits standard, 8 extended.
        if (!ParseFrameText(req.get_param_value("id") + "#", &f, &error)) return Bad(res, error);
        s.id = f.id;
        s.extended = f.extended;
        double start = 0, length = 0;
        if (!NumberParam(req, "start", 0, 63, &start, &error) || !NumberParam(req, "length", 1, 8, &length, &error) ||
            !NumberParam(req, "scale", -1e12, 1e12, &s.scale, &error) ||
            !NumberParam(req, "offset", -1e12, 1e12, &s.offset, &error)) {
            return Bad(res, error);
        }
        // The range checks above make the casts to int well defined. A start of 2.5 becomes 2 and
        // no longer matches, so fractions are refused. Start 60 with length 4 just fits; 61 with 4
        // would need 65 bytes.
        if (start != static_cast<int>(start) || length != static_cast<int>(length) || start + length > 64) {
            return Bad(res, "start and length are whole bytes within the 64 a frame can have");
        }
        s.start = static_cast<uint8_t>(start);
        s.length = static_cast<uint8_t>(length);
        // Anything but "little" means big-endian, also a missing parameter.
        s.bigEndian = req.get_param_value("order") != "little";
        s.isSigned = req.get_param_value("signed") == "1";
        s.enabled = true;
        monitor_.SetSignal(s);
        Ok(res);
    }

    void Send(const httplib::Request& req, httplib::Response& res) {
        if (!Writable(res)) return;
        uint8_t channel = 0;
        Frame frame;
        if (!ChannelParam(req, res, &channel) || !FrameParam(req, res, channel, &frame)) return;
        size_t sent = 0;
        {
            // HTTP handlers run on several threads, so two pages may send at once. The lock covers
            // the transmit alone and is gone before the answer is written.
            std::scoped_lock lock(transmitMutex_);
            sent = session_.Transmit({frame}, true);
        }
        // 502 because the request itself was valid and it was the link behind this server that
        // failed.
        if (sent != 1) return Bad(res, "the link to " + session_.Where() + " refused the frame", 502);
        Ok(res);
    }

    void AddPeriodic(const httplib::Request& req, httplib::Response& res) {
        if (!Writable(res)) return;
        uint8_t channel = 0;
        Frame frame;
        if (!ChannelParam(req, res, &channel) || !FrameParam(req, res, channel, &frame)) return;
        double interval = 0;
        std::string error;
        if (!NumberParam(req, "interval", 1, kMaxPeriodMs, &interval, &error) ||
            interval != static_cast<uint32_t>(interval)) {
            // An empty error means the number was in range but not whole: 2.5 gives the text here,
            // while 0 gives the range message from NumberParam.
            return Bad(res, error.empty() ? "interval: whole milliseconds" : error);
        }
        // Held from the search for a slot until the entry is stored; otherwise two requests could
        // pick the same slot. Status waits on this lock too, so updates pause while the device is
        // asked.
        std::scoped_lock lock(periodicMutex_);
        uint16_t index = 0;
        // Finds the lowest free slot of this channel: with 0, 1 and 3 in use it stops at 2. Slots
        // are counted per channel, so the same index may be in use on another one.
        while (index < YCAN_MAX_AUTO_SEND && std::any_of(periodic_.begin(), periodic_.end(), [&](const Periodic& p) {
                   return p.channel == channel && p.index == index;
               })) {
            ++index;
        }
        if (index == YCAN_MAX_AUTO_SEND) {
            return Bad(res, "the periodic-send table of " + ChannelName(channel) + " is full (" +
                                std::to_string(YCAN_MAX_AUTO_SEND) + " entries)");
        }
        if (!session_.SetPeriodic(channel, index, static_cast<uint32_t>(interval), frame, true)) {
            return Bad(res, "the device at " + session_.Where() + " did not take the periodic send", 502);
        }
        // Stored only after the device has accepted the send, so the page does not list one that
        // was refused.
        periodic_.push_back({channel, index, static_cast<uint32_t>(interval), FrameText(frame)});
        Ok(res);
    }

    void StopPeriodic(const httplib::Request& req, httplib::Response& res) {
        if (!Writable(res)) return;
        uint8_t channel = 0;
        if (!ChannelParam(req, res, &channel)) return;
        double slot = 0;
        std::string error;
        if (!NumberParam(req, "index", 0, YCAN_MAX_AUTO_SEND - 1, &slot, &error)) return Bad(res, error);
        const int index = static_cast<int>(slot);
        std::scoped_lock lock(periodicMutex_);
        const auto it = std::find_if(periodic_.begin(), periodic_.end(),
                                     [&](const Periodic& p) { return p.channel == channel && p.index == index; });
        if (it == periodic_.end()) return Bad(res, "no periodic send " + std::to_string(index) + " on that channel");
        Frame frame;
        // The stop call wants the frame as well as the slot and the interval, so the frame is read
        // back from the stored text.
        ParseFrameText(it->frame, &frame, &error);
        // When the device refuses, the entry stays in the list, so the page still shows it and the
        // stop can be tried again.
        if (!session_.SetPeriodic(channel, it->index, it->intervalMs, frame, false)) {
            return Bad(res, "the device at " + session_.Where() + " did not take the stop", 502);
        }
        periodic_.erase(it);
        Ok(res);
    }

    // The sends are held in the device's table, so ending this tool's threads would not end them.
    // The clear names a channel and no slot; a channel with several entries is simply cleared more
    // than once.
    void StopAllPeriodic() {
        std::scoped_lock lock(periodicMutex_);
        for (const Periodic& p : periodic_) {
            int unused = 0;
            YCAN_SetReference(session_.Model(), session_.Index(), p.channel, YCAN_REF_CLEAR_AUTO_SEND, &unused);
        }
        periodic_.clear();
    }

    // ---------------------------------------------------------------- threads

    bool Stopping() {
        std::scoped_lock lock(stopMutex_);
        return stopping_;
    }

    // Waits up to ms or until the stop; false on the stop.
    bool Pause(int ms) {
        std::unique_lock lock(stopMutex_);
        // wait_for returns the predicate's value, so it is true on a stop and the result is
        // negated. The predicate is tested before waiting as well, so a stop already flagged
        // returns at once.
        return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    void ReadLoop() {
        std::vector<Frame> frames;
        while (!Stopping()) {
            // clear keeps the capacity, so the vector is reused from round to round.
            frames.clear();
            // No lock of this class is held during the call, so waiting for frames does not block
            // the page handlers.
            session_.Receive(&frames, 1024, 50);
            if (!frames.empty()) monitor_.Add(frames);
        }
    }

    void TickLoop() {
        const uint32_t channels = session_.ChannelCount();
        // Usage reports seen per channel since the start. Used by this thread alone, which is why
        // it needs no lock; the pages get the text made from it below.
        std::vector<uint64_t> reports(channels);
        while (Pause(kUpdateMs)) {
            // Starts at -1, which Tick takes as no report. It is built anew each round so that an
            // old load is not plotted again.
            std::vector<double> load(channels, -1);
            for (uint32_t ch = 0; ch < channels; ++ch) {
                tagYCANBusUsage usage{};
                if (YCAN_GetReference(session_.Model(), session_.Index(), ch, YCAN_REF_BUS_USAGE, &usage) == 1) {
                    // A reading of 2550 becomes 25.5 percent.
                    load[ch] = usage.busUsage / 100.0;  // hundredths of a percent
                    ++reports[ch];
                }
            }
            tagYCANDeviceCounters c;
            const bool haveCounters = session_.Counters(&c);
            // Done before statusMutex_ is taken, so the monitor's lock is not nested inside it.
            monitor_.Tick(WallClockUs(), load);
            std::scoped_lock lock(statusMutex_);
            // When the counters cannot be read, the previous text stays and the pages go on
            // showing the last known values.
            if (haveCounters) {
                const CounterSummary sum = SummarizeCounters(c);
                counters_ =
                    "{\"received\":" + std::to_string(sum.received) + ",\"dropped\":" + std::to_string(sum.dropped) +
                    ",\"skippedBytes\":" + std::to_string(c.skippedBytes) +
                    ",\"badChecks\":" + std::to_string(c.badCheckPackets) +
                    ",\"inflateFailures\":" + std::to_string(c.inflateFailures) +
                    ",\"rxBytes\":" + std::to_string(c.rxBytes) + ",\"txBytes\":" + std::to_string(c.txBytes) + "}";
            }
            // A JSON array indexed by channel, for example [12,0] when only the first of two
            // channels has reported.
            busReports_ = "[";
            for (uint32_t ch = 0; ch < channels; ++ch) {
                if (ch) busReports_ += ',';
                busReports_ += std::to_string(reports[ch]);
            }
            busReports_ += "]";
        }
    }

    // Whether the device answers: in server mode, whether it is connected; otherwise
    // whether it answers a request (the channel query, which any device answers).
    bool LinkUp() {
        const uint32_t model = session_.Model(), dev = session_.Index();
        if (session_.Options().mode == LinkMode::kServer) {
            uint32_t clients = 0;
            return YCAN_GetReference(model, dev, 0, YCAN_REF_CLIENT_COUNT, &clients) == 1 && clients > 0;
        }
        // Only whether the call succeeds matters; the number it returns is not used.
        uint32_t remain = 0;
        return YCAN_GetReference(model, dev, 0, YCAN_REF_CHANNEL_REMAIN, &remain) == 1;
    }

    // Probes once before the first pause, so a status is known soon after the start. The device is
    // queried before statusMutex_ is taken, so a slow answer does not hold up the pages' updates.
    void ProbeLoop() {
        bool wasUp = false;
        bool everUp = false;
        do {
            const bool up = LinkUp();
            std::string device;
            if (up) {
                tagYCAN_DEVICE_INF inf{};
                if (YCAN_GetDeviceInf(session_.Handle(), &inf) == 1 && (inf.hwVersion & 0x8000) != 0) {
                    device = "{\"model\":";
                    AppendJsonString(&device, FieldText(inf.modelName, sizeof inf.modelName));
                    device += ",\"serial\":";
                    AppendJsonString(&device, FieldText(inf.serialNumber, sizeof inf.serialNumber));
                    device += ",\"hardware\":";
                    AppendJsonString(&device, VersionText(inf.hwVersion));
                    device += ",\"firmware\":";
                    AppendJsonString(&device, VersionText(inf.fwVersion));
                    device += ",\"channels\":" + std::to_string(inf.canChannels) + "}";
                }
            }
            std::scoped_lock lock(statusMutex_);
            // linkSinceUs_ is still 0 in the first round, so a time is set then even if the link
            // is down from the start.
            if (up != wasUp || linkSinceUs_ == 0) {
                // The first connection is not a reconnect: up, down, up gives 1, because everUp is
                // still false the first time.
                if (up && everUp) ++reconnects_;
                everUp = everUp || up;
                linkSinceUs_ = WallClockUs();
            }
            wasUp = up;
            linkUp_ = up;
            // Replaced only when the details were read, so a lost link leaves the last known
            // device on the page.
            if (!device.empty()) device_ = device;
        } while (Pause(kProbeMs));
    }

    // Called on the stream threads for each update. Device, counters and bus reports are stored as
    // finished JSON, so they are only joined here, with null or an empty array until the first
    // values arrive.
    std::string Status() {
        std::string json = "{\"link\":{\"state\":";
        std::scoped_lock lock(statusMutex_);
        const char* down = session_.Options().mode == LinkMode::kServer ? "waiting for the device" : "reconnecting";
        AppendJsonString(&json, linkUp_ ? "connected" : down);
        json += ",\"reconnects\":" + std::to_string(reconnects_) + ",\"since\":" + std::to_string(linkSinceUs_);
        json += "},\"device\":" + (device_.empty() ? std::string("null") : device_);
        json += ",\"counters\":" + (counters_.empty() ? std::string("null") : counters_);
        json += ",\"busReports\":" + (busReports_.empty() ? std::string("[]") : busReports_);
        json += ",\"periodic\":[";
        {
            // Taken while statusMutex_ is held. No other code here may take the two in the
            // opposite order, or the threads could block each other for good.
            std::scoped_lock periodicLock(periodicMutex_);
            for (size_t i = 0; i < periodic_.size(); ++i) {
                const Periodic& p = periodic_[i];
                json += i ? "," : "";
                json += "{\"channel\":" + std::to_string(p.channel) + ",\"index\":" + std::to_string(p.index) +
                        ",\"interval\":" + std::to_string(p.intervalMs) + ",\"frame\":";
                AppendJsonString(&json, p.frame);
                json += '}';
            }
        }
        json += "]}";
        return json;
    }

    const WebOptions& options_;
    Session& session_;
    Listen listen_;
    web::Monitor monitor_;
    httplib::Server server_;
    std::string token_;
    std::string cookieName_;
    std::vector<std::string> hosts_;  // Host values this server answers to
    // The port really bound, which differs from listen_.port when that is 0.
    uint16_t port_ = 0;
    // Streams now open, counted by Events and by the callback that ends each stream, on different
    // server threads.
    std::atomic<size_t> pages_{0};

    std::mutex stopMutex_;  // guards stopping_
    // Wakes the ticker, the prober and the open streams; the reader does not wait on it and looks
    // at the flag between receives.
    std::condition_variable stopCv_;
    bool stopping_ = false;

    std::mutex transmitMutex_;  // one transmit at a time on the session

    std::mutex periodicMutex_;  // guards periodic_; taken after statusMutex_ when both are
    std::vector<Periodic> periodic_;

    std::mutex statusMutex_;  // guards the link state, the device text and the counters below
    bool linkUp_ = false;
    uint64_t reconnects_ = 0;
    // Wall clock of the last change of the link state; 0 until the first probe has finished.
    uint64_t linkSinceUs_ = 0;
    std::string device_;
    std::string counters_;
    std::string busReports_;
};

}  // namespace

int RunWeb(const WebOptions& o) {
    Listen listen;
    std::string error;
    // Checked before the device is opened, so a mistyped address ends the command without touching
    // the hardware.
    if (!ParseListen(o.listen, &listen, &error)) return Fail("web", kExitUsage, error);
    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("web", o.device, &code);
    if (!session) return code;
    std::vector<uint8_t> channels;
    for (uint32_t ch = 0; ch < session->ChannelCount(); ++ch) channels.push_back(static_cast<uint8_t>(ch));
    if (!StartOrFail("web", *session, channels, false, &code)) return code;

    // Declared after the session and so destroyed before it, as the server keeps a reference to
    // it.
    WebServer server(o, *session, listen);
    if (!server.Bind(&error)) return Fail("web", kExitDevice, error);
    // Only now is the address complete, since a requested port 0 has been replaced by the bound
    // one.
    const std::string url = server.Url();
    std::printf("ternlink web: serving %s on %s%s\n", session->Where().c_str(), url.c_str(),
                o.readOnly ? " (read-only)" : "");
    // Output to a pipe or file is buffered, and Run blocks for the whole session; without the
    // flush, a program waiting for the address would not see it.
    std::fflush(stdout);
    if (listen.address.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "ternlink web: listening on %s: the page can be reached from other hosts\n",
                     listen.address.c_str());
    }
    if (!o.urlFile.empty()) std::ofstream(o.urlFile) << url << "\n";
    if (o.open) {
        // The quotes keep the shell from treating the "?" in the address as a pattern. A browser
        // that fails to start costs only a notice, because the address has already been printed.
        const std::string command = std::string(TERNLINK_OPEN_COMMAND) + " \"" + url + "\"";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ternlink web: could not start a browser\n");
    }
    const uint64_t frames = server.Run();
    std::fprintf(stderr, "ternlink web: %llu frames received\n", static_cast<unsigned long long>(frames));
    return kExitOk;
}

}  // namespace ternlink::cli
