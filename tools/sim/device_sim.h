// One simulated interface device on a real socket: it listens for the library (the
// library is a TCP client), connects to the library (the library is a TCP server, and
// the device reconnects when dropped), or exchanges UDP datagrams with it, unicast or
// through a multicast group.
//
// The device records every packet it receives, answers what a device answers (frame
// echoes, keep-alive requests, requests, authentication), sends traffic on demand and
// injects faults. Tests configure answers, read the record and wait for packets.
//
// Threads: an I/O thread owns the sockets (accept, connect, receive, decode, answer)
// and plays the periodic-send table while a peer is there; a timer thread sends answers that are due later; a traffic
// thread runs while a traffic plan does. Every public operation may be called from any thread once the object is built,
// except Start and Stop, which the owner calls from one thread, and StartTraffic and StopTraffic, which one thread at a
// time calls. The log callback is called from all three threads, autoSendPlayed from the I/O thread. Stop (and the
// destructor) ends and joins all three threads and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"
#include "platform/mutex.h"
#include "sim_codec.h"
#include "sim_socket.h"
#include "traffic.h"

namespace ternlink::sim {

enum class SimMode : uint8_t {
    kTcpListen,   // the device is the TCP server; the library connects
    kTcpConnect,  // the device connects to the library's TCP server
    kUdp,         // datagrams between a bound port and the library's source port
    kMulticast,   // datagrams through a multicast group
};

struct SimConfig {
    SimMode mode = SimMode::kTcpListen;
    // kTcpListen: where to listen. kUdp: where to bind. kMulticast: the port to bind,
    // on all addresses. Port 0: the system chooses; LocalEndpoint tells which.
    Endpoint local{"127.0.0.1", 0};
    // kTcpConnect: the library's listening address. kUdp: where datagrams go (the
    // library's source port); port 0: to the sender of the latest datagram.
    // kMulticast: the group and the port the library hears it on (not the bound port,
    // or the device would hear itself).
    Endpoint remote;
    std::string multicastInterface;  // address of the group's interface; "" lets routing decide
    uint32_t reconnectMs = 200;
    uint32_t connectTimeoutMs = 1000;
    uint32_t sendTimeoutMs = 2000;  // a send that the peer's window holds up longer fails
    bool echo = true;               // echo frames that ask for one
    bool answerKeepAlive = true;    // answer PACKET_TYPE_DEV_REQ code 0
    bool answerLinHeaders = true;   // answer header requests from the LIN publish table
    // One line per event (connections, faults, and with logPackets every packet).
    std::function<void(const std::string&)> log;
    // With every packet received, also every frame the periodic-send table plays, as
    // "auto-send index=0 ch=0 id=0x321 flags=0x0000 len=2 data=11 22".
    bool logPackets = false;
    // Each frame the periodic-send table plays, as it goes on the bus (no echo request,
    // no delayed send; stamped with the device's time).
    std::function<void(const FrameItem&)> autoSendPlayed;
};

// How the device answers one request or authentication block. The default is the
// device's ordinary answer.
struct Answer {
    bool silent = false;              // no answer at all
    std::optional<uint8_t> result{};  // replaces the result byte
    std::optional<Bytes> body{};      // replaces the body (for authentication: 16 bytes)
    bool malformedJson = false;       // cuts the JSON text so it no longer parses
    uint32_t delayMs = 0;             // answers this much later
    uint8_t seqOffset = 0;            // added to seq (modulo 8)
    uint8_t tidOffset = 0;            // added to tid (modulo 256); for authentication, to the tag

    static Answer Silent() { return {.silent = true}; }
    static Answer ResultZero() { return {.result = uint8_t{0}}; }
    static Answer Malformed() { return {.malformedJson = true}; }
    static Answer Late(uint32_t ms) { return {.delayMs = ms}; }
    static Answer WrongSeq() { return {.seqOffset = 1}; }
    static Answer WrongTid() { return {.tidOffset = 1}; }
    static Answer WithBody(Bytes body) { return {.body = std::move(body)}; }
};

// Damage applied to the packets the device sends (answers and traffic alike).
struct FaultPlan {
    Bytes garbage{};                // sent ahead of every garbageEvery-th packet
    uint32_t garbageEvery = 0;      // 0: never
    uint32_t damageEvery = 0;       // every n-th packet goes out with a wrong check byte; 0: never
    std::vector<size_t> splitAt{};  // offsets where each packet is cut into separate sends
    uint32_t splitPauseMs = 0;      // pause between the pieces
    // TCP: once this many packets went out on a connection the device closes it (and
    // sends no more on it); 0: never.
    uint32_t dropAfter = 0;
};

struct RecordedPacket {
    std::string sender;  // "address:port" of the peer
    DecodedPacket packet;
};

class DeviceSim {
public:
    explicit DeviceSim(SimConfig config);
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // Opens the socket of the mode and starts the threads. False (with *error) when
    // the address cannot be bound or the mode's settings are incomplete.
    bool Start(std::string* error = nullptr);
    void Stop();

    // The bound address, with the port the system chose.
    Endpoint LocalEndpoint() const;

    // ---- link ----
    // TCP: a connection is up. UDP: a destination is known.
    bool IsConnected() const;
    Endpoint Peer() const;
    // TCP connections accepted or made so far; UDP destinations configured or learnt.
    uint32_t ConnectionCount() const;
    // True once ConnectionCount reached n and the link is up.
    bool WaitForConnectionCount(uint32_t n, std::chrono::milliseconds timeout) const;

    // ---- sending ----
    // One packet through the fault plan; true when it was handed over whole.
    bool SendPacket(const Bytes& packet);
    // Bytes exactly as given, outside the fault plan.
    bool SendRaw(const Bytes& bytes);
    uint64_t PacketsSent() const { return packetsSent_.load(); }

    // ---- traffic ----
    // Starts a plan on the traffic thread; false when one is running or the plan is not
    // valid (ValidatePlan). Packets wait for the link; a failed send is retried. The rate
    // counts from the moment the link is up, again after every loss: a peer that comes
    // late or back gets the rate, not the packets that were due meanwhile.
    bool StartTraffic(const TrafficPlan& plan, std::string* error = nullptr);
    void StopTraffic();
    bool WaitTrafficDone(std::chrono::milliseconds timeout) const;
    uint64_t TrafficPacketsSent() const { return trafficSent_.load(); }

    // ---- answers ----
    // Applies to every later request with this command.
    void SetAnswer(uint8_t command, const Answer& answer);
    // Applies to the next request with this command only, ahead of SetAnswer; queued
    // answers are used in order.
    void QueueAnswer(uint8_t command, const Answer& answer);
    void SetAuthAnswer(const Answer& answer);
    void QueueAuthAnswer(const Answer& answer);
    void ResetAnswers();
    // Reads or changes what the device knows, under its lock.
    template <typename F>
    auto WithModel(F&& f) TL_EXCLUDES(modelMutex_) {
        platform::MutexLock lock(modelMutex_);
        return f(model_);
    }

    // ---- record ----
    // A packet enters the record once the device has acted on it: its answer is sent or
    // scheduled and what it changed in the model is changed.
    std::vector<RecordedPacket> Received() const;
    std::vector<RecordedPacket> ReceivedOfType(uint8_t type) const;
    size_t ReceivedCount() const;
    // True once at least n packets (of the type) are in the record.
    bool WaitForPackets(size_t n, std::chrono::milliseconds timeout) const;
    bool WaitForPackets(uint8_t type, size_t n, std::chrono::milliseconds timeout) const;
    void ClearReceived();
    // Garbage, bad heads and bad check bytes met in the received streams.
    PacketStream::Damage ReceiveDamage() const;

    // ---- faults ----
    void SetFaults(const FaultPlan& faults);
    // TCP: closes the connection (in connect mode the device reconnects after
    // reconnectMs). UDP: forgets a learnt destination.
    void CloseConnection();
    // The device goes away: listen mode closes the listening socket and the
    // connection; connect mode drops the connection and stops reconnecting; UDP modes
    // close the socket. RestartListening comes back on the same address and port.
    bool StopListening();
    bool RestartListening(std::string* error = nullptr);
    // For this long the device neither reads nor sends (sends wait).
    void Stall(std::chrono::milliseconds duration);

private:
    using Clock = std::chrono::steady_clock;

    bool OpenLink(std::string* error);  // I/O thread or before it starts
    void CloseLink();                   // I/O thread or after it ends
    void SetConnection(SimSocket socket, std::optional<Endpoint> peer);
    void DropConnection(const char* why);
    void IoLoop();
    void TryConnect();
    void ReadConnection(uint8_t* buffer, size_t size);
    void ReadDatagrams(uint8_t* buffer, size_t size);
    void Consume(const std::string& sender, PacketStream& stream);
    void Dispatch(const DecodedPacket& packet);
    void AnswerFrames(const DecodedPacket& packet);
    // The periodic-send table as the I/O thread plays it: each enabled entry with an
    // interval plays one interval after it was stored, then on every multiple of the
    // interval from then on (drift-free); a due time missed, or passed without a peer,
    // is skipped. Replacing an entry starts its count again; disabling it ends it.
    void SchedulePeriodic(const std::vector<AutoSendItem>& items);
    // Plays the entries that are due; the time the next one is due.
    Clock::time_point PlayPeriodic();
    void AnswerRequest(const RequestMessage& request);
    void AnswerUds(const RequestMessage& request, const Answer& rule);
    void AnswerAuth(const DecodedPacket& packet);
    void AnswerLin(const DecodedPacket& packet);
    void SendAnswer(const RequestMessage& request, ModelAnswer answer, const Answer& rule, uint32_t extraDelayMs);
    Answer TakeAnswer(int key);
    // Runs fn on the I/O thread and waits for it; runs it here when that thread is not running.
    void RunOnIoThread(const std::function<void()>& fn);
    void RunTasks();
    void Wake();
    void SendLater(uint32_t delayMs, std::function<void()> fn);
    void TimerLoop();
    void TrafficLoop(TrafficPlan plan);
    // Waits on trafficCv_ until the time or a stop; false on a stop.
    bool TrafficSleepUntil(Clock::time_point until);
    void WaitWhileStalled();
    // True while the fault plan's drop of the current connection is due.
    bool DropDue() TL_EXCLUDES(sendMutex_);
    bool WriteLink(const uint8_t* data, size_t count) TL_EXCLUDES(linkMutex_);
    bool IsTcp() const { return config_.mode == SimMode::kTcpListen || config_.mode == SimMode::kTcpConnect; }
    int64_t NowMs() const;
    uint64_t DeviceTimeUs() const;
    void Log(const std::string& line) const;
    // The I/O thread's view of conn_. Only that thread changes conn_ while it runs (and
    // the owner while it does not), so its own reads need no lock; others take linkMutex_.
    const SimSocket& IoConn() const TL_NO_THREAD_SAFETY_ANALYSIS { return conn_; }

    const SimConfig config_;
    const Clock::time_point started_ = Clock::now();
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int64_t> stallUntilMs_{0};  // Clock milliseconds since started_
    std::atomic<uint64_t> packetsSent_{0};

    // Owned by the I/O thread while it runs (before Start and after Stop by the owner).
    SimSocket listener_;
    SimSocket wakeRead_;
    SimSocket wakeWrite_;     // written by any thread to wake the I/O thread's poll
    bool linkWanted_ = true;  // false between StopListening and RestartListening
    Clock::time_point nextConnect_{};
    std::string lastConnectError_;
    PacketStream tcpStream_;
    std::map<std::string, PacketStream> udpStreams_;
    struct Periodic {
        uint8_t index = 0;
        FrameItem frame;
        Clock::time_point stored;
        Clock::duration interval;
        Clock::time_point next;
    };
    std::map<uint16_t, Periodic> periodic_;  // key: channel << 8 | index, at most the table's slots
    std::thread ioThread_;

    // Guards the socket that carries packets (conn_), the destination and the
    // connection counters; held for each write to that socket.
    mutable platform::Mutex linkMutex_;
    mutable std::condition_variable linkCv_;
    SimSocket conn_ TL_GUARDED_BY(linkMutex_);
    Endpoint local_ TL_GUARDED_BY(linkMutex_);
    std::optional<Endpoint> peer_ TL_GUARDED_BY(linkMutex_);
    uint32_t connectionCount_ TL_GUARDED_BY(linkMutex_) = 0;

    // Serialises whole packets (the pieces of a split packet stay together) and guards
    // the fault plan and its packet counter. Taken before linkMutex_, never after.
    platform::Mutex sendMutex_;
    FaultPlan faults_ TL_GUARDED_BY(sendMutex_);
    uint64_t faultCounter_ TL_GUARDED_BY(sendMutex_) = 0;
    uint32_t countedConnection_ TL_GUARDED_BY(sendMutex_) = 0;  // the connection sentOnConnection_ counts
    uint32_t sentOnConnection_ TL_GUARDED_BY(sendMutex_) = 0;
    // The connection (by ConnectionCount) the I/O thread is to close; 0: none.
    std::atomic<uint32_t> dropConnection_{0};

    // Guards the tasks posted to the I/O thread and whether it still takes them.
    platform::Mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_ TL_GUARDED_BY(tasksMutex_);
    bool ioAccepting_ TL_GUARDED_BY(tasksMutex_) = false;

    // Guards the device's knowledge.
    platform::Mutex modelMutex_;
    DeviceModel model_ TL_GUARDED_BY(modelMutex_);

    // Guards the answer rules: key = command, or kAuthKey.
    platform::Mutex answersMutex_;
    std::map<int, Answer> answers_ TL_GUARDED_BY(answersMutex_);
    std::map<int, std::deque<Answer>> queuedAnswers_ TL_GUARDED_BY(answersMutex_);

    // Guards the record and the receive damage counters.
    mutable platform::Mutex recordMutex_;
    mutable std::condition_variable recordCv_;
    std::vector<RecordedPacket> record_ TL_GUARDED_BY(recordMutex_);
    PacketStream::Damage damage_ TL_GUARDED_BY(recordMutex_);

    // Guards the timer queue (due time, then order of posting).
    platform::Mutex timerMutex_;
    std::condition_variable timerCv_;
    std::multimap<Clock::time_point, std::function<void()>> timers_ TL_GUARDED_BY(timerMutex_);
    std::thread timerThread_;

    // Guards the traffic thread's state and wakes its waits.
    mutable platform::Mutex trafficMutex_;
    mutable std::condition_variable trafficCv_;
    bool trafficRunning_ TL_GUARDED_BY(trafficMutex_) = false;
    std::atomic<bool> trafficStop_{false};
    std::atomic<uint64_t> trafficSent_{0};
    std::thread trafficThread_;
};

}  // namespace ternlink::sim
