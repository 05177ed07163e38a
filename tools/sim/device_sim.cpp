/*
 * Plays the device end of a packet link over TCP, UDP or multicast. An I/O thread polls the
 * socket, cuts the received bytes into packets, acts on them through the device model and then
 * records them for waiting callers. Answers go out from that thread, or from a timer thread when
 * they are delayed, while a third thread can produce traffic from a plan. Packets from these
 * threads meet in SendPacket, which serialises them and applies the configured faults. Start must
 * succeed before traffic can run, and Stop joins the threads before it closes the link.
 */
#include "device_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>

namespace ternlink::sim {

namespace {

// Lies just above the uint8_t range of command codes (0 to 255), so the authentication rule can
// share the answer maps with the commands without a clash.
constexpr int kAuthKey = 0x100;
// Longest sleep of the I/O loop. The end of a stall and a due reconnect write nothing to the wake
// pipe, so they are noticed up to this much late.
constexpr int kIoPollMs = 20;
constexpr size_t kRecvBufferSize = 65536;
// Caps on the items in one echo packet: 130 CAN echoes leave as packets of 60, 60 and 10, and 40
// CAN FD echoes as 18, 18 and 4.
constexpr size_t kEchoItemsCan = 60;
constexpr size_t kEchoItemsCanFd = 18;

uint64_t UnixTimeUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

DeviceSim::DeviceSim(SimConfig config) : config_(std::move(config)) {}

DeviceSim::~DeviceSim() { Stop(); }

int64_t DeviceSim::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
}

uint64_t DeviceSim::DeviceTimeUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count());
}

void DeviceSim::Log(const std::string& line) const {
    if (config_.log) config_.log(line);
}

// ---------------------------------------------------------------- start and stop

bool DeviceSim::Start(std::string* error) {
    // Gives the code below a string to write to, so no later step has to test the pointer.
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (running_) {
        *error = "already started";
        return false;
    }
    if (config_.mode == SimMode::kTcpConnect && (config_.remote.ip.empty() || config_.remote.port == 0)) {
        *error = "connect mode needs the library's address and port";
        return false;
    }
    if (config_.mode == SimMode::kMulticast && (!IsMulticastAddress(config_.remote.ip) || config_.remote.port == 0)) {
        *error = "multicast mode needs a group address (224.0.0.0 to 239.255.255.255) and a port";
        return false;
    }
    // The pipe lets other threads interrupt poll. Both ends must be non-blocking: Wake may meet a
    // full pipe, and the drain loop in IoLoop ends only when a read on the empty pipe fails.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "pipe failed";
        return false;
    }
    wakeRead_ = SimSocket(fds[0]);
    wakeWrite_ = SimSocket(fds[1]);
    // Reset before the threads exist; after an earlier Stop the flag is still set and both loops
    // would exit at once.
    stop_ = false;
    linkWanted_ = true;
    // Runs before any thread is started, so a failed bind reaches the caller with only the pipe to
    // undo. In connect mode success does not mean connected: the first attempt is made later by
    // IoLoop.
    if (!OpenLink(error)) {
        wakeRead_.Close();
        wakeWrite_.Close();
        return false;
    }
    {
        platform::MutexLock lock(tasksMutex_);
        ioAccepting_ = true;
    }
    running_ = true;
    timerThread_ = std::thread(&DeviceSim::TimerLoop, this);
    ioThread_ = std::thread(&DeviceSim::IoLoop, this);
    Log("started, local " + LocalEndpoint().ToString());
    return true;
}

void DeviceSim::Stop() {
    if (!running_) return;
    // The traffic thread is joined first, while the I/O and timer threads still run, so nothing it
    // does meets a half-stopped device.
    StopTraffic();
    stop_ = true;
    {
        // TimerLoop holds this mutex from its check of stop_ until it waits. Taking it here means
        // the loop either sees the flag or is already waiting, so the notification cannot fall
        // between the two.
        platform::MutexLock lock(timerMutex_);
        timerCv_.notify_all();
    }
    Wake();
    if (ioThread_.joinable()) ioThread_.join();
    if (timerThread_.joinable()) timerThread_.join();
    {
        // Delayed answers that are still pending are dropped, not sent. This has to follow both
        // joins, because the last tasks of the I/O thread may still add timers.
        platform::MutexLock lock(timerMutex_);
        timers_.clear();
    }
    CloseLink();
    wakeRead_.Close();
    wakeWrite_.Close();
    running_ = false;
    Log("stopped");
}

bool DeviceSim::OpenLink(std::string* error) {
    // The first successful open stores the bound endpoint in local_, which CloseLink leaves alone.
    // If port 0 was configured and the socket got 40001, the next open asks for 40001, so peers
    // can find the device again.
    Endpoint bindTo = config_.local;
    {
        platform::MutexLock lock(linkMutex_);
        if (local_.port != 0) bindTo.port = local_.port;  // a restart comes back on the same port
    }
    switch (config_.mode) {
        case SimMode::kTcpListen: {
            listener_ = ListenTcp(bindTo, 16, error);
            if (!listener_.valid()) return false;
            platform::MutexLock lock(linkMutex_);
            local_ = listener_.LocalEndpoint();
            return true;
        }
        case SimMode::kTcpConnect:
            // Makes the connection due at once, so the first pass of IoLoop tries it without
            // waiting for reconnectMs.
            nextConnect_ = Clock::now();
            return true;
        case SimMode::kUdp:
        case SimMode::kMulticast: {
            const bool multicast = config_.mode == SimMode::kMulticast;
            if (multicast) bindTo.ip = "0.0.0.0";  // the group's datagrams are addressed to the group
            SimSocket socket = BindUdp(bindTo, error);
            if (!socket.valid()) return false;
            if (multicast && !JoinMulticast(socket, config_.remote.ip, config_.multicastInterface, error)) return false;
            {
                platform::MutexLock lock(linkMutex_);
                local_ = socket.LocalEndpoint();
            }
            // With a group or a configured remote the link counts as connected from the start.
            // Otherwise the peer stays empty, and sends fail, until ReadDatagrams learns it from a
            // sender.
            const bool peerKnown = multicast || config_.remote.port != 0;
            SetConnection(std::move(socket), peerKnown ? std::optional(config_.remote) : std::nullopt);
            return true;
        }
    }
    return false;
}

void DeviceSim::CloseLink() {
    listener_.Close();
    platform::MutexLock lock(linkMutex_);
    // The group is left while the socket is still open, since the call needs it. Unlike
    // DropConnection, this function also forgets the peer.
    if (config_.mode == SimMode::kMulticast && conn_.valid()) {
        LeaveMulticast(conn_, config_.remote.ip, config_.multicastInterface);
    }
    conn_.Close();
    peer_.reset();
    linkCv_.notify_all();
}

Endpoint DeviceSim::LocalEndpoint() const {
    platform::MutexLock lock(linkMutex_);
    return local_;
}

// ---------------------------------------------------------------- link state

void DeviceSim::SetConnection(SimSocket socket, std::optional<Endpoint> peer) {
    // Bytes of an unfinished packet from the old connection must not be joined to the first bytes
    // of the new one.
    tcpStream_ = PacketStream{};
    platform::MutexLock lock(linkMutex_);
    conn_ = std::move(socket);
    peer_ = std::move(peer);
    // Counts links that have a peer, so an open UDP socket without one is not counted yet. The
    // number also identifies the connection: SendPacket and the drop fault compare it to tell a
    // new connection from an old one.
    if (peer_) ++connectionCount_;
    linkCv_.notify_all();
}

void DeviceSim::DropConnection(const char* why) {
    {
        platform::MutexLock lock(linkMutex_);
        // Without a connection nothing happens at all, so a repeated call neither postpones the
        // next connect attempt nor logs a second close.
        if (!conn_.valid()) return;
        conn_.Close();
        linkCv_.notify_all();
    }
    nextConnect_ = Clock::now() + std::chrono::milliseconds(config_.reconnectMs);
    Log(std::string("connection closed: ") + why);
}

bool DeviceSim::IsConnected() const {
    platform::MutexLock lock(linkMutex_);
    return conn_.valid() && peer_.has_value();
}

Endpoint DeviceSim::Peer() const {
    platform::MutexLock lock(linkMutex_);
    return peer_.value_or(Endpoint{});
}

uint32_t DeviceSim::ConnectionCount() const {
    platform::MutexLock lock(linkMutex_);
    return connectionCount_;
}

bool DeviceSim::WaitForConnectionCount(uint32_t n, std::chrono::milliseconds timeout) const {
    platform::MutexLock lock(linkMutex_);
    return linkCv_.wait_for(lock.Native(), timeout, [&]() TL_REQUIRES(linkMutex_) {
        // The count alone is not enough: a connection that came and went has raised it, but the
        // caller wants one that is usable now. Waiting for n = 2 therefore waits for a live
        // reconnect after the first link.
        return connectionCount_ >= n && conn_.valid() && peer_.has_value();
    });
}

// ---------------------------------------------------------------- I/O thread

void DeviceSim::Wake() {
    const uint8_t one = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    if (wakeWrite_.valid() && ::write(wakeWrite_.fd(), &one, 1) < 0) return;
}

void DeviceSim::RunTasks() {
    for (;;) {
        // One task is taken out at a time and run without the mutex, so other threads can queue
        // more while it runs. The loop goes on until it finds the queue empty.
        std::function<void()> task;
        {
            platform::MutexLock lock(tasksMutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void DeviceSim::RunOnIoThread(const std::function<void()>& fn) {
    std::promise<void> done;
    {
        platform::MutexLock lock(tasksMutex_);
        // A task queued by the I/O thread itself would leave that thread waiting for its own work,
        // so such a call is not queued. The same holds when the loop is not accepting tasks, as
        // nobody would serve the queue.
        if (ioAccepting_ && std::this_thread::get_id() != ioThread_.get_id()) {
            tasks_.push_back([&] {
                fn();
                done.set_value();
            });
        } else {
            done.set_value();
        }
    }
    auto finished = done.get_future();
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        fn();
        return;
    }
    Wake();
    finished.wait();
}

void DeviceSim::TryConnect() {
    std::string error;
    SimSocket socket = ConnectTcp(config_.remote, static_cast<int>(config_.connectTimeoutMs), &error);
    if (!socket.valid()) {
        // A peer that stays away fails at every attempt with the same text, so only a changed
        // message is logged. A successful connect clears the remembered text, and the next outage
        // is logged again.
        if (error != lastConnectError_) Log("connect failed: " + error);
        lastConnectError_ = error;
        nextConnect_ = Clock::now() + std::chrono::milliseconds(config_.reconnectMs);
        return;
    }
    lastConnectError_.clear();
    SetConnection(std::move(socket), config_.remote);
    Log("connected to " + config_.remote.ToString());
}

void DeviceSim::IoLoop() {
    std::vector<uint8_t> buffer(kRecvBufferSize);
    while (!stop_) {
        // linkWanted_ is false after StopListening and keeps the device from reconnecting until
        // RestartListening sets it again.
        if (config_.mode == SimMode::kTcpConnect && linkWanted_ && !IoConn().valid() && Clock::now() >= nextConnect_) {
            TryConnect();
        }
        const Clock::time_point due = PlayPeriodic();
        int waitMs = kIoPollMs;
        if (due != Clock::time_point::max()) {
            // Rounding up avoids a busy loop of zero waits just before a frame is due. A frame due
            // in 7.2 ms gives 8, an overdue one 0, and one due in 300 ms is limited to 20.
            const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(untilDue, 0, kIoPollMs));
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeRead_.fd(), POLLIN, 0};
        // The position in fds depends on which sockets are open: the connection is entry 1 without
        // a listener and entry 2 with one. -1 means the socket is not polled in this pass.
        int listenIndex = -1;
        int connIndex = -1;
        if (listener_.valid()) {
            listenIndex = static_cast<int>(count);
            fds[count++] = {listener_.fd(), POLLIN, 0};
        }
        // During a stall the connection is left out of the poll, so incoming data stays in the
        // socket's buffer as if the device had hung. Tasks and new connections are still served.
        if (IoConn().valid() && NowMs() >= stallUntilMs_.load()) {
            connIndex = static_cast<int>(count);
            fds[count++] = {IoConn().fd(), POLLIN, 0};
        }
        ::poll(fds, count, waitMs);
        if (fds[0].revents != 0) {
            uint8_t drain[64];
            while (::read(wakeRead_.fd(), drain, sizeof drain) > 0) {
            }
        }
        RunTasks();
        // SendPacket leaves the number of the connection to close here, and 0 means no request. If
        // a newer connection has taken its place by now, the numbers differ and the new one is
        // kept.
        const uint32_t drop = dropConnection_.exchange(0);
        if (drop != 0 && drop == ConnectionCount()) DropConnection("fault: the packets before the drop are sent");
        // A task may have closed or replaced a socket; only act on the one polled.
        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN) != 0 && listener_.fd() == fds[listenIndex].fd) {
            Endpoint peer;
            SimSocket socket = AcceptTcp(listener_, 0, &peer);
            if (socket.valid()) {
                // The device serves one connection at a time, and the newest client wins. The old
                // one is dropped first so that its end is logged before the new one is set.
                if (IoConn().valid()) DropConnection("replaced by a new connection");
                SetConnection(std::move(socket), peer);
                Log("accepted " + peer.ToString());
            }
        }
        if (connIndex >= 0 && fds[connIndex].revents != 0 && IoConn().fd() == fds[connIndex].fd) {
            if (IsTcp()) {
                ReadConnection(buffer.data(), buffer.size());
            } else {
                ReadDatagrams(buffer.data(), buffer.size());
            }
        }
    }
    {
        // Closed under the same mutex that RunOnIoThread uses for its check and push. A task is
        // thus either in the queue already and served by the last RunTasks, or not queued at all,
        // and no caller waits for ever.
        platform::MutexLock lock(tasksMutex_);
        ioAccepting_ = false;
    }
    RunTasks();
}

void DeviceSim::ReadConnection(uint8_t* buffer, size_t size) {
    const long n = Receive(IoConn(), buffer, size);
    // Tested before the failure case, so that a wake-up without data does not close a healthy
    // connection. Zero means the peer closed its side in an orderly way.
    if (n == kWouldBlock) return;
    if (n <= 0) {
        DropConnection(n == 0 ? "closed by the peer" : "receive error");
        return;
    }
    tcpStream_.Append(buffer, static_cast<size_t>(n));
    Consume(Peer().ToString(), tcpStream_);
}

void DeviceSim::ReadDatagrams(uint8_t* buffer, size_t size) {
    // The limit keeps a flood of datagrams from starving tasks and periodic frames. What is left
    // stays in the socket, and the next poll reports it at once.
    for (int i = 0; i < 64; ++i) {
        Endpoint from;
        const long n = ReceiveFrom(IoConn(), buffer, size, &from);
        if (n < 0) return;
        if (n == 0) continue;
        // Without a configured remote the latest sender becomes the peer, and each change counts
        // as a new connection. Starting with no peer, datagrams from A, A, B and A raise the count
        // by 3.
        if (config_.mode == SimMode::kUdp && config_.remote.port == 0) {
            platform::MutexLock lock(linkMutex_);
            if (!peer_ || *peer_ != from) {
                peer_ = from;
                ++connectionCount_;
                linkCv_.notify_all();
            }
        }
        const std::string sender = from.ToString();
        // One stream per sender, so that pieces of packets from two senders are never joined.
        PacketStream& stream = udpStreams_[sender];
        stream.Append(buffer, static_cast<size_t>(n));
        Consume(sender, stream);
    }
}

void DeviceSim::Consume(const std::string& sender, PacketStream& stream) {
    // Damage is counted before the packet that follows it is recorded or answered, so
    // whoever sees the answer also sees the count.
    PacketStream::Damage counted = stream.damage();
    // The stream keeps running totals, while damage_ sums over all streams, so only the growth
    // since the last call is added. If a stream's skipped bytes go from 10 to 14, damage_ grows by
    // 4.
    auto countDamage = [&] {
        const PacketStream::Damage& now = stream.damage();
        platform::MutexLock lock(recordMutex_);
        damage_.skippedBytes += now.skippedBytes - counted.skippedBytes;
        damage_.badHeads += now.badHeads - counted.badHeads;
        damage_.badChecks += now.badChecks - counted.badChecks;
        counted = now;
    };
    Bytes bytes;
    while (stream.Next(&bytes)) {
        RecordedPacket recorded{sender, {}};
        // A packet that fails to decode is still logged and recorded, so callers can see it, but
        // it is not acted on.
        const bool ok = DecodePacket(bytes, &recorded.packet);
        if (config_.logPackets) {
            Log("rx " + sender + " " +
                (ok ? DescribePacket(recorded.packet) : "undecodable: " + recorded.packet.error));
        }
        countDamage();
        // Acted on first, so that a waiter on the record finds the device's state changed
        // and its answer sent (or scheduled).
        if (ok) Dispatch(recorded.packet);
        {
            platform::MutexLock lock(recordMutex_);
            record_.push_back(std::move(recorded));
        }
        recordCv_.notify_all();
    }
    // Covers damage found after the last complete packet, or when the bytes held no packet at all.
    countDamage();
}

// ---------------------------------------------------------------- answers

void DeviceSim::Dispatch(const DecodedPacket& packet) {
    switch (packet.type) {
        case PACKET_TYPE_CAN:
        case PACKET_TYPE_CANFD:
            if (config_.echo) AnswerFrames(packet);
            break;
        case PACKET_TYPE_AUTO_SEND:
            // The model keeps the items as device state, while SchedulePeriodic keeps the timing
            // that the I/O loop plays from. Both must see the same packet.
            WithModel([&](DeviceModel& m) { m.StoreAutoSend(packet.autoSend); });
            SchedulePeriodic(packet.autoSend);
            break;
        case PACKET_TYPE_LIN:
            AnswerLin(packet);
            break;
        case PACKET_TYPE_AUTH_REQ:
            AnswerAuth(packet);
            break;
        case PACKET_TYPE_REQUEST:
            // Responses are recorded by Consume but never answered, or two devices could answer
            // each other without end.
            if (!packet.request->isResponse) AnswerRequest(*packet.request);
            break;
        case PACKET_TYPE_DEV_REQ:
            if (config_.answerKeepAlive && (packet.param & 0x7F) == 0 && packet.length == 8) {
                SendPacket(BuildDevResPacket(packet.param));
            }
            break;
        default:
            break;
    }
}

void DeviceSim::AnswerFrames(const DecodedPacket& packet) {
    std::vector<FrameItem> echoes;
    for (const FrameItem& item : packet.frames) {
        // Only frames that ask for an echo get one. If none does, the list stays empty and the
        // loop below sends nothing.
        if ((item.flags & kFlagEchoRequest) == 0) continue;
        FrameItem echo = item;
        echo.flags = static_cast<uint16_t>((item.flags & ~(kFlagEchoRequest | kFlagDelayed)) | kFlagEcho);
        echo.timestamp = DeviceTimeUs();
        echoes.push_back(echo);
    }
    const size_t perPacket = packet.type == PACKET_TYPE_CANFD ? kEchoItemsCanFd : kEchoItemsCan;
    for (size_t i = 0; i < echoes.size(); i += perPacket) {
        const size_t n = std::min(perPacket, echoes.size() - i);
        SendPacket(BuildFramePacket(packet.type, std::span(echoes).subspan(i, n)));
    }
}

void DeviceSim::SchedulePeriodic(const std::vector<AutoSendItem>& items) {
    const Clock::time_point now = Clock::now();
    for (const AutoSendItem& item : items) {
        if (item.index >= kAutoSendSlots) continue;  // as the model keeps them
        // Joins channel and slot, so the same slot on two channels has two entries: channel 1 with
        // index 3 gives 0x103.
        const auto key = static_cast<uint16_t>(item.frame.channel << 8 | item.index);
        const std::chrono::milliseconds interval(AutoSendIntervalMs(item));
        // A disabled item removes its entry. A zero interval must do so too, because PlayPeriodic
        // divides by the interval.
        if (item.enable == 0 || interval.count() == 0) {
            periodic_.erase(key);
            continue;
        }
        // Storing a slot again restarts its schedule, and the first frame is due one full interval
        // from now.
        periodic_[key] = {item.index, item.frame, now, interval, now + interval};
    }
}

DeviceSim::Clock::time_point DeviceSim::PlayPeriodic() {
    // The result is the time of the next due frame, from which IoLoop derives its poll timeout;
    // max means nothing is scheduled. The map needs no lock because it is filled and played on the
    // I/O thread.
    if (periodic_.empty()) return Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    const bool connected = IsConnected();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [key, entry] : periodic_) {
        if (now >= entry.next) {
            // A due frame goes to the log and the callback, not to the link. While disconnected it
            // is skipped but its schedule moves on, so a reconnect does not release a burst.
            if (connected) {
                FrameItem frame = entry.frame;
                frame.flags = static_cast<uint16_t>(frame.flags & ~(kFlagEchoRequest | kFlagDelayed | kFlagEcho));
                frame.timestamp = DeviceTimeUs();
                if (config_.logPackets)
                    Log("auto-send index=" + std::to_string(entry.index) + " " + DescribeFrame(frame));
                if (config_.autoSendPlayed) config_.autoSendPlayed(frame);
            }
            // Counts whole intervals from the moment of storing, so lateness does not add up and
            // missed slots are skipped. Stored at 0 with an interval of 100 ms and played at 250
            // ms, the next is (2 + 1) * 100 = 300 ms.
            entry.next = entry.stored + ((now - entry.stored) / entry.interval + 1) * entry.interval;
        }
        next = std::min(next, entry.next);
    }
    return next;
}

void DeviceSim::AnswerLin(const DecodedPacket& packet) {
    std::vector<LinItem> replies;
    WithModel([&](DeviceModel& m) {
        for (const LinItem& item : packet.lin) {
            // The direction flag is tested first, so an item that carries both flags is stored and
            // not answered.
            if ((item.flags & kLinFlagDirection) != 0) {
                m.StoreLinPublish(item);
            } else if ((item.flags & kLinFlagError) != 0 && config_.answerLinHeaders) {
                if (auto reply = m.AnswerLinHeader(item)) replies.push_back(*reply);
            }
        }
    });
    if (replies.empty()) return;
    for (LinItem& reply : replies) reply.timestamp = DeviceTimeUs();
    SendPacket(BuildLinPacket(replies));
}

void DeviceSim::AnswerAuth(const DecodedPacket& packet) {
    const Answer rule = TakeAnswer(kAuthKey);
    // The rule has been taken from the queue by now, so a silent rule uses up one request. The
    // model is not asked in this case and its state stays as it was.
    if (rule.silent) return;
    AuthBlock block = WithModel([&](DeviceModel& m) { return m.AuthAnswer(packet.param, packet.auth); });
    // A replacement body counts only if it has exactly the size of the block; with any other size
    // the model's answer is sent.
    if (rule.body && rule.body->size() == block.size()) std::copy(rule.body->begin(), rule.body->end(), block.begin());
    const Bytes answer =
        BuildAuthPacket(PACKET_TYPE_AUTH_RES, static_cast<uint8_t>(packet.param + rule.tidOffset), block);
    SendLater(rule.delayMs, [this, answer] { SendPacket(answer); });
}

void DeviceSim::AnswerRequest(const RequestMessage& request) {
    // Taken before the branch, so that every request uses up exactly one queued rule, whichever
    // way it is answered.
    const Answer rule = TakeAnswer(request.code);
    if (request.code == kCmdUdsRequest) {
        AnswerUds(request, rule);
        return;
    }
    ModelAnswer answer = WithModel([&](DeviceModel& m) { return m.Answer(request); });
    SendAnswer(request, std::move(answer), rule, 0);
}

void DeviceSim::AnswerUds(const RequestMessage& request, const Answer& rule) {
    UdsJob job;
    if (!WithModel([&](DeviceModel& m) { return m.StartUds(request, &job); })) {
        SendAnswer(request, {0, {}}, rule, 0);
        return;
    }
    Log("UDS request " + std::to_string(job.reqId) + " answers in " + std::to_string(job.delayMs) + " ms");
    // The answer runs later on the timer thread, so request, job and rule are captured by value.
    // SendAnswer adds the rule's own delay: a job of 50 ms with a rule of 20 ms answers after
    // about 70 ms. If FinishUds returns false, nothing is sent.
    SendLater(job.delayMs, [this, request, job, rule] {
        if (WithModel([&](DeviceModel& m) { return m.FinishUds(job); })) {
            SendAnswer(request, {1, job.answerBody}, rule, 0);
        }
    });
}

void DeviceSim::SendAnswer(const RequestMessage& request, ModelAnswer answer, const Answer& rule,
                           uint32_t extraDelayMs) {
    // Unlike in AnswerAuth, the model has already handled the request here; only the response is
    // held back.
    if (rule.silent) return;
    RequestMessage response;
    // The sequence number has three bits and wraps: seq 6 with an offset of 3 gives 9 & 7 = 1. The
    // tid below wraps at 256 in the same way.
    response.seq = static_cast<uint8_t>((request.seq + rule.seqOffset) & 7);
    response.isResponse = true;
    response.tid = static_cast<uint8_t>(request.tid + rule.tidOffset);
    response.code = rule.result.value_or(answer.result);
    response.body = rule.body.value_or(std::move(answer.body));
    // Comes after the choice of body, so the damage applies to a body from the rule as well as to
    // the model's.
    if (rule.malformedJson) response.body = MalformJsonBody(response.body);
    const Bytes packet = BuildRequestPacket(response);
    SendLater(rule.delayMs + extraDelayMs, [this, packet] { SendPacket(packet); });
}

Answer DeviceSim::TakeAnswer(int key) {
    platform::MutexLock lock(answersMutex_);
    auto queued = queuedAnswers_.find(key);
    // A used-up queue stays in the map as an empty entry, hence the second test. Without a queued
    // rule the standing one applies, and without that a default Answer.
    if (queued != queuedAnswers_.end() && !queued->second.empty()) {
        Answer answer = queued->second.front();
        queued->second.pop_front();
        return answer;
    }
    const auto it = answers_.find(key);
    return it != answers_.end() ? it->second : Answer{};
}

void DeviceSim::SetAnswer(uint8_t command, const Answer& answer) {
    platform::MutexLock lock(answersMutex_);
    answers_[command] = answer;
}

// A queued rule serves one request, while one from SetAnswer stays in force. Two queued rules
// cover the next two requests with this command, and then the standing rule applies again.
void DeviceSim::QueueAnswer(uint8_t command, const Answer& answer) {
    platform::MutexLock lock(answersMutex_);
    queuedAnswers_[command].push_back(answer);
}

void DeviceSim::SetAuthAnswer(const Answer& answer) {
    platform::MutexLock lock(answersMutex_);
    answers_[kAuthKey] = answer;
}

void DeviceSim::QueueAuthAnswer(const Answer& answer) {
    platform::MutexLock lock(answersMutex_);
    queuedAnswers_[kAuthKey].push_back(answer);
}

void DeviceSim::ResetAnswers() {
    platform::MutexLock lock(answersMutex_);
    answers_.clear();
    queuedAnswers_.clear();
}

// ---------------------------------------------------------------- timer thread

void DeviceSim::SendLater(uint32_t delayMs, std::function<void()> fn) {
    // Without a delay the answer is sent on the caller's thread before this returns. Consume
    // relies on that to have the answer out before it records the request.
    if (delayMs == 0) {
        fn();
        return;
    }
    platform::MutexLock lock(timerMutex_);
    timers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(fn));
    // The new timer may be due before the one TimerLoop is waiting for, so the loop has to wake
    // and look again.
    timerCv_.notify_all();
}

void DeviceSim::TimerLoop() {
    platform::MutexLock lock(timerMutex_);
    while (!stop_) {
        if (timers_.empty()) {
            timerCv_.wait(lock.Native(), [&]() TL_REQUIRES(timerMutex_) { return stop_ || !timers_.empty(); });
            continue;
        }
        // Copied, because the wait below releases the mutex and the map may change meanwhile.
        // After any wake-up the loop starts again from the earliest entry, which covers earlier
        // timers and spurious wake-ups.
        const Clock::time_point due = timers_.begin()->first;
        if (Clock::now() < due) {
            timerCv_.wait_until(lock.Native(), due);
            continue;
        }
        std::function<void()> fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // The function may call SendLater, which takes this mutex, or block in a send, so it runs
        // unlocked. Its entry was erased before that and cannot run twice.
        lock.Unlock();
        fn();
        lock.Lock();
    }
}

// ---------------------------------------------------------------- sending

void DeviceSim::WaitWhileStalled() {
    while (!stop_ && NowMs() < stallUntilMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool DeviceSim::WriteLink(const uint8_t* data, size_t count) {
    // Held during the whole write, so the connection cannot be closed or replaced halfway. Calls
    // that ask for the link state wait as long as the write does.
    platform::MutexLock lock(linkMutex_);
    if (!conn_.valid() || !peer_) return false;
    if (IsTcp()) return SendAll(conn_, data, count, static_cast<int>(config_.sendTimeoutMs));
    return SendDatagram(conn_, *peer_, data, count);
}

bool DeviceSim::SendRaw(const Bytes& bytes) {
    WaitWhileStalled();
    // Raw bytes skip the faults and the packet counters, but the mutex keeps them from landing
    // between the pieces of a split packet.
    platform::MutexLock lock(sendMutex_);
    return WriteLink(bytes.data(), bytes.size());
}

bool DeviceSim::DropDue() {
    platform::MutexLock lock(sendMutex_);
    // True while the current connection has used up its packets and waits to be closed.
    // TrafficLoop then pauses instead of trying sends that would be refused. A count that belongs
    // to an earlier connection is ignored.
    return faults_.dropAfter != 0 && IsTcp() && countedConnection_ == ConnectionCount() &&
           sentOnConnection_ >= faults_.dropAfter;
}

bool DeviceSim::SendPacket(const Bytes& packet) {
    if (packet.empty()) return false;
    WaitWhileStalled();
    // Lock order: sendMutex_ comes first, then linkMutex_ inside ConnectionCount and WriteLink.
    // Taking them the other way round elsewhere could deadlock.
    platform::MutexLock lock(sendMutex_);
    const uint32_t connection = ConnectionCount();
    if (connection != countedConnection_) {
        countedConnection_ = connection;
        sentOnConnection_ = 0;
    }
    const bool drops = faults_.dropAfter != 0 && IsTcp();
    if (drops && sentOnConnection_ >= faults_.dropAfter) return false;  // being closed
    // Numbers the packets since SetFaults, across connections. With damageEvery = 3 the packets 3,
    // 6 and 9 are damaged.
    const uint64_t n = ++faultCounter_;
    // Damage is done to a copy, so the caller's packet stays intact for another attempt.
    Bytes out = packet;
    if (faults_.damageEvery != 0 && n % faults_.damageEvery == 0) out.back() ^= 0xFF;
    if (faults_.garbageEvery != 0 && n % faults_.garbageEvery == 0 && !faults_.garbage.empty()) {
        if (!WriteLink(faults_.garbage.data(), faults_.garbage.size())) return false;
    }
    // Turns the split points into ascending piece ends. For a 20-byte packet, splitAt {10, 4, 10,
    // 0} gives 4, 10 and 20, hence writes of 4, 6 and 10 bytes. The packet's size is always the
    // last end, so an unsplit packet goes out in one write.
    std::vector<size_t> cuts;
    for (size_t at : faults_.splitAt) {
        if (at > 0 && at < out.size()) cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(out.size());
    size_t from = 0;
    for (size_t to : cuts) {
        // Pauses between pieces but not before the first. The mutex stays held, so other packets
        // wait until this one is complete.
        if (from > 0 && faults_.splitPauseMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(faults_.splitPauseMs));
        }
        if (!WriteLink(out.data() + from, to - from)) return false;
        from = to;
    }
    ++packetsSent_;
    // With dropAfter = 3 the third packet asks for the close and later ones are refused above. The
    // test for equality makes the request once per connection, and the closing itself is left to
    // the I/O thread.
    if (drops && ++sentOnConnection_ == faults_.dropAfter) {
        dropConnection_ = connection;
        Wake();
    }
    return true;
}

// ---------------------------------------------------------------- traffic

bool DeviceSim::StartTraffic(const TrafficPlan& plan, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    *error = ValidatePlan(plan);
    if (!error->empty()) return false;
    if (!running_) {
        *error = "the simulator is not started";
        return false;
    }
    {
        platform::MutexLock lock(trafficMutex_);
        if (trafficRunning_) {
            *error = "traffic is already running";
            return false;
        }
    }
    // A finished thread stays joinable until it is joined, and assigning over a joinable
    // std::thread ends the process.
    if (trafficThread_.joinable()) trafficThread_.join();  // the thread of a finished plan
    {
        platform::MutexLock lock(trafficMutex_);
        // Set before the thread starts, so that a WaitTrafficDone right after this call waits for
        // the plan instead of returning at once.
        trafficRunning_ = true;
    }
    trafficStop_ = false;
    trafficSent_ = 0;
    trafficThread_ = std::thread(&DeviceSim::TrafficLoop, this, plan);
    return true;
}

void DeviceSim::StopTraffic() {
    {
        platform::MutexLock lock(trafficMutex_);
        // Changed under the mutex that TrafficSleepUntil waits with, so a thread about to sleep
        // cannot miss the request.
        trafficStop_ = true;
        trafficCv_.notify_all();
    }
    if (trafficThread_.joinable()) trafficThread_.join();
}

bool DeviceSim::WaitTrafficDone(std::chrono::milliseconds timeout) const {
    platform::MutexLock lock(trafficMutex_);
    return trafficCv_.wait_for(lock.Native(), timeout, [&]() TL_REQUIRES(trafficMutex_) { return !trafficRunning_; });
}

bool DeviceSim::TrafficSleepUntil(Clock::time_point until) {
    platform::MutexLock lock(trafficMutex_);
    // True means the time was reached, false that a stop was requested. A time already past
    // returns without sleeping.
    return !trafficCv_.wait_until(lock.Native(), until, [&] { return trafficStop_ || stop_; });
}

void DeviceSim::TrafficLoop(TrafficPlan plan) {
    TrafficGenerator generator(plan, WithModel([](DeviceModel& m) { return m.stateTexts; }));
    const Clock::time_point start = Clock::now();
    // A duration of 0 sets no end and a count of 0 no limit; with both at 0 the plan runs until it
    // is stopped.
    const Clock::time_point end =
        plan.durationMs != 0 ? start + std::chrono::milliseconds(plan.durationMs) : Clock::time_point::max();
    constexpr auto kRetry = std::chrono::milliseconds(5);
    Bytes pending;
    uint64_t sent = 0;
    // The rate's schedule: paceSent packets had gone out at paceStart. It starts when
    // the link is up and starts again after every failed send.
    bool paced = false;
    Clock::time_point paceStart{};
    uint64_t paceSent = 0;
    while (!trafficStop_ && !stop_ && Clock::now() < end && (plan.count == 0 || sent < plan.count)) {
        if (!IsConnected() || DropDue()) {
            paced = false;
            if (!TrafficSleepUntil(std::min(Clock::now() + kRetry, end))) break;
            continue;
        }
        if (!paced) {
            paced = true;
            paceStart = Clock::now();
            paceSent = sent;
        }
        if (plan.packetsPerSecond > 0) {
            // Derived from the start of the pace, not from the last packet, so delays do not add
            // up and a late loop catches up. At 200 packets per second, with paceSent = 10 and
            // sent = 13, the packet is due 3 / 200 s = 15 ms after paceStart.
            const auto due = paceStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(sent - paceSent) / plan.packetsPerSecond));
            if (!TrafficSleepUntil(std::min(due, end)) || Clock::now() >= end) break;
        }
        // Built when it is due, so its time stamps are the moment it goes out.
        if (pending.empty()) pending = generator.Next(DeviceTimeUs(), UnixTimeUs());
        // The packet is cleared only once it is sent. A failed one is tried again, also on the
        // next connection, with the time stamps of its first attempt, so the generated sequence
        // has no gap.
        if (SendPacket(pending)) {
            pending.clear();
            trafficSent_ = ++sent;
        } else {
            // Starting the pace anew keeps the time lost to the failure from being made up with a
            // burst.
            paced = false;
            if (!TrafficSleepUntil(std::min(Clock::now() + kRetry, end))) break;
        }
    }
    Log("traffic done, " + std::to_string(sent) + " packets");
    platform::MutexLock lock(trafficMutex_);
    // Cleared last, so whoever WaitTrafficDone releases finds the final number of sent packets.
    trafficRunning_ = false;
    trafficCv_.notify_all();
}

// ---------------------------------------------------------------- record

std::vector<RecordedPacket> DeviceSim::Received() const {
    platform::MutexLock lock(recordMutex_);
    return record_;
}

std::vector<RecordedPacket> DeviceSim::ReceivedOfType(uint8_t type) const {
    platform::MutexLock lock(recordMutex_);
    std::vector<RecordedPacket> out;
    for (const RecordedPacket& r : record_) {
        if (r.packet.type == type) out.push_back(r);
    }
    return out;
}

size_t DeviceSim::ReceivedCount() const {
    platform::MutexLock lock(recordMutex_);
    return record_.size();
}

bool DeviceSim::WaitForPackets(size_t n, std::chrono::milliseconds timeout) const {
    platform::MutexLock lock(recordMutex_);
    // Counts everything since the last ClearReceived, not just what arrives during the call, so it
    // returns at once if n packets are already there.
    return recordCv_.wait_for(lock.Native(), timeout, [&]() TL_REQUIRES(recordMutex_) { return record_.size() >= n; });
}

bool DeviceSim::WaitForPackets(uint8_t type, size_t n, std::chrono::milliseconds timeout) const {
    platform::MutexLock lock(recordMutex_);
    return recordCv_.wait_for(lock.Native(), timeout, [&]() TL_REQUIRES(recordMutex_) {
        return static_cast<size_t>(std::count_if(record_.begin(), record_.end(),
                                                 [&](const RecordedPacket& r) { return r.packet.type == type; })) >= n;
    });
}

void DeviceSim::ClearReceived() {
    platform::MutexLock lock(recordMutex_);
    record_.clear();
    // Only the sum is reset. The streams keep their own totals, and Consume adds differences, so
    // old damage does not come back.
    damage_ = {};
}

PacketStream::Damage DeviceSim::ReceiveDamage() const {
    platform::MutexLock lock(recordMutex_);
    return damage_;
}

// ---------------------------------------------------------------- faults

void DeviceSim::SetFaults(const FaultPlan& faults) {
    platform::MutexLock lock(sendMutex_);
    faults_ = faults;
    // The plan counts from this call: the next packet is number 1, and the current connection gets
    // its full dropAfter again.
    faultCounter_ = 0;
    sentOnConnection_ = 0;
}

void DeviceSim::CloseConnection() {
    RunOnIoThread([this] {
        if (IsTcp()) {
            DropConnection("closed on request");
        } else if (config_.mode == SimMode::kUdp && config_.remote.port == 0) {
            platform::MutexLock lock(linkMutex_);
            peer_.reset();
        }
    });
}

bool DeviceSim::StopListening() {
    RunOnIoThread([this] {
        // Without this a device in connect mode would reconnect after reconnectMs, as it does
        // after CloseConnection.
        linkWanted_ = false;
        if (IsTcp()) {
            listener_.Close();
            DropConnection("device went away");
        } else {
            CloseLink();
        }
    });
    Log("stopped listening");
    return true;
}

bool DeviceSim::RestartListening(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    bool ok = false;
    RunOnIoThread([&] {
        linkWanted_ = true;
        switch (config_.mode) {
            case SimMode::kTcpConnect:
                nextConnect_ = Clock::now();
                ok = true;
                break;
            case SimMode::kTcpListen:
                // An open listener counts as success, so a repeated call is harmless. In connect
                // mode true only means that an attempt is due, not that the link is up.
                ok = listener_.valid() || OpenLink(error);
                break;
            case SimMode::kUdp:
            case SimMode::kMulticast:
                ok = IoConn().valid() || OpenLink(error);
                break;
        }
    });
    if (ok) Log("listening again on " + LocalEndpoint().ToString());
    return ok;
}

void DeviceSim::Stall(std::chrono::milliseconds duration) {
    // Stores an end time, so a second call replaces the first instead of adding to it, and a
    // duration of 0 ends the stall. Reading stops and senders wait until then.
    stallUntilMs_ = NowMs() + duration.count();
    Log("stalled for " + std::to_string(duration.count()) + " ms");
}

}  // namespace ternlink::sim
