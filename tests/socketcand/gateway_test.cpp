// `ternlink socketcand` run as a user runs it, between the device simulator on
// loopback and clients of the socketcand protocol: a scripted client that checks the
// answers byte for byte, and python-can's socketcand interface.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "cli/program.h"
#include "device_sim.h"
#include "sim_codec.h"
#include "support/netns.h"

namespace ternlink::test {
namespace {

using namespace std::chrono_literals;
using sim::BuildFramePacket;
using sim::DeviceSim;
using sim::FrameItem;

const std::string kTernlink = TERNLINK_CLI_BINARY;
const std::string kPython = "/usr/bin/python3";
const std::string kPyClient = TERNLINK_SOCKETCAND_PYCLIENT;
// An upper bound for a single wait. Waits return as soon as their condition holds, so its length
// costs time mainly when something fails.
constexpr auto kWait = 20s;

// A len of 0xFF means "as long as the data". A remote frame needs the explicit form, as it has a
// length but no data: Item(0, 0x7FF, kFlagRemote, {}, 4). The data is copied without a bounds
// check and must fit into the frame's array.
FrameItem Item(uint8_t channel, uint32_t id, uint16_t flags, std::vector<uint8_t> data, uint8_t len = 0xFF) {
    FrameItem f;
    f.channel = channel;
    f.id = id;
    f.flags = flags;
    f.len = len != 0xFF ? len : static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

// Frames 250 us apart in device time, from 5 s on.
sim::Bytes Packet(std::vector<FrameItem> items, uint8_t type = sim::PACKET_TYPE_CAN) {
    // Frame i gets 5000000 + 250 * i, so the fifth frame of a packet stands at 5001000. The count
    // begins anew in the next packet, which means that spacing can be checked within one packet
    // but not across two.
    uint64_t t = 5000000;
    for (FrameItem& f : items) {
        f.timestamp = t;
        t += 250;
    }
    return BuildFramePacket(type, items);
}

// The simulator's record is cumulative: the result holds the CAN frames of the whole test so far,
// in order of arrival. Tests therefore wait for a total and not for new frames. CAN FD packets are
// not included.
std::vector<FrameItem> ReceivedFrames(const DeviceSim& s) {
    std::vector<FrameItem> out;
    for (const sim::RecordedPacket& r : s.ReceivedOfType(sim::PACKET_TYPE_CAN)) {
        out.insert(out.end(), r.packet.frames.begin(), r.packet.frames.end());
    }
    return out;
}

// A history of the entries written, not the present state of the table: adding, changing and
// switching off one job gives three items.
std::vector<sim::AutoSendItem> AutoSendEntries(const DeviceSim& s) {
    std::vector<sim::AutoSendItem> out;
    for (const sim::RecordedPacket& r : s.ReceivedOfType(sim::PACKET_TYPE_AUTO_SEND)) {
        out.insert(out.end(), r.packet.autoSend.begin(), r.packet.autoSend.end());
    }
    return out;
}

// One connection to the gateway that speaks the protocol by hand.
class Client {
public:
    explicit Client(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer has to be set before connect(), because TCP settles its window
        // scaling while the connection is being set up.
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a connection closed by the gateway into a failed assertion instead of
        // a SIGPIPE that would end the test program. The assertion leaves this method only; the
        // calling test goes on.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next element, "< ... >" whole; "" when none came within the wait, "closed"
    // when the gateway closed the connection.
    std::string Next(std::chrono::milliseconds wait = kWait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Frame lines are followed by a blank, answers are not.
            while (!buffer_.empty() && buffer_.front() == ' ') buffer_.erase(0, 1);
            // Text already received is used up before the socket is read again. One read may bring
            // several elements or a part of one, and what lies behind the first '>' stays in
            // buffer_ for the next call.
            const size_t end = buffer_.find('>');
            if (end != std::string::npos) {
                std::string element = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                return element;
            }
            // The remaining time is worked out afresh on each pass, so a gateway that sends a few
            // bytes at a time can't stretch the wait beyond its limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // End of stream and a receive error both count as closed. An element that was begun
            // but not finished is not returned.
            if (n <= 0) return "closed";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends "< echo >" and returns what came before its answer, so a test knows that
    // everything sent before was handled.
    std::vector<std::string> Sync() {
        // This rests on the gateway handling a connection's elements in order: once the echo is
        // answered, the ones sent earlier have been dealt with. An empty result thus means that
        // they caused no answer and no frame had been queued ahead of the echo.
        Send("< echo >");
        std::vector<std::string> before;
        for (std::string e = Next(); e != "< echo >"; e = Next()) {
            // Without this exit the loop would go on for as long as Next() kept reporting a
            // time-out or a closed connection.
            if (e.empty() || e == "closed") {
                ADD_FAILURE() << "no echo answer; got " << e;
                break;
            }
            before.push_back(e);
        }
        return before;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// The device simulator and the gateway in front of it.
class Rig {
public:
    // The simulator has to run first, since its port goes into the gateway's arguments. The
    // gateway itself listens on port 0 and reports the port it was given in its error output, from
    // where it is read back.
    explicit Rig(const std::vector<std::string>& extra = {}) : sim_(std::make_unique<DeviceSim>(sim::SimConfig{})) {
        std::string error;
        EXPECT_TRUE(sim_->Start(&error)) << error;
        std::vector<std::string> args = {
            "socketcand", "--host",     "127.0.0.1", "--port", std::to_string(sim_->LocalEndpoint().port),
            "--listen",   "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        gateway_ = std::make_unique<Program>(dir_, "gateway", kTernlink, args);
        EXPECT_TRUE(gateway_->WaitForError("serving can0")) << gateway_->Err();
        const std::string err = gateway_->Err();
        const size_t at = err.find(" on 127.0.0.1:");
        // The text searched for has 14 characters, so the number starts at at + 14, and stoi stops
        // at the first character that is not a digit. If the text is missing, port_ stays 0.
        if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(err.substr(at + 14)));
        // Tests send packets from the simulator right after construction, so the gateway's link to
        // it must be up by then.
        EXPECT_TRUE(sim_->WaitForConnectionCount(1, kWait));
    }

    DeviceSim& Sim() { return *sim_; }
    Program& Gateway() { return *gateway_; }
    uint16_t Port() const { return port_; }
    const ScratchDir& Dir() const { return dir_; }

    // A client with the bus open, in the mode asked for ("" for the default).
    std::unique_ptr<Client> Open(const std::string& bus, const std::string& mode = "rawmode") {
        // The order is fixed by the protocol: greeting, open, then the mode. With an empty mode
        // the client stays in the one that follows open, which is where the tests subscribe and
        // add cyclic jobs.
        auto c = std::make_unique<Client>(port_);
        EXPECT_EQ(c->Next(), "< hi >");
        c->Send("< open " + bus + " >");
        EXPECT_EQ(c->Next(), "< ok >");
        if (!mode.empty()) {
            c->Send("< " + mode + " >");
            EXPECT_EQ(c->Next(), "< ok >");
        }
        return c;
    }

    // Ends the gateway as Ctrl-C does and returns its summary.
    std::string Stop() {
        gateway_->Interrupt();
        // The process has ended before its error output is read, so the summary in it is complete.
        // An exit status other than 0 fails the test.
        EXPECT_EQ(gateway_->Wait(60s), 0) << gateway_->Err();
        return gateway_->Err();
    }

private:
    // Members are destroyed in reverse order: the gateway goes first, then the simulator it is
    // connected to, and last the directory that was handed to the gateway's Program.
    ScratchDir dir_;
    std::unique_ptr<DeviceSim> sim_;
    std::unique_ptr<Program> gateway_;
    uint16_t port_ = 0;
};

// "< frame 123 1700000000.000100 DEADBEEF >" to {"frame", "123", "1700000000.000100", "DEADBEEF"}.
std::vector<std::string> WordsOf(const std::string& element) {
    std::vector<std::string> out;
    // Cuts off the first and last character, the angle brackets. The element must not be empty:
    // substr(1) on an empty string throws std::out_of_range, so a time-out passed straight from
    // Next() fails the test at this point.
    std::stringstream s(element.substr(1, element.size() - 2));
    std::string w;
    while (s >> w) out.push_back(w);
    return out;
}

uint64_t MicrosOf(const std::string& time) {
    const size_t dot = time.find('.');
    // Needs exactly six digits after the point, because they are read as a whole number:
    // "1700000000.000100" gives 1700000000 * 1000000 + 100, whereas ".0001" would count as 1 and
    // not 100.
    return std::stoull(time.substr(0, dot)) * 1000000 + std::stoull(time.substr(dot + 1));
}

uint64_t NowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The element without its time word, for comparison.
std::string WithoutTime(const std::string& element) {
    std::vector<std::string> w = WordsOf(element);
    // The time is the third word in these three kinds of line: "< rtr 7FF 1700000000.000500 4 >"
    // becomes "< rtr 7FF 4 >". An error answer to a bad command also starts with "error" and would
    // lose a word here, so tests compare those answers unchanged.
    if (w.size() >= 3 && (w[0] == "frame" || w[0] == "rtr" || w[0] == "error")) w.erase(w.begin() + 2);
    // Words are joined by single blanks, so the double blank of a frame without data disappears. A
    // test that cares about it has to look at the original element.
    std::string out = "<";
    for (const std::string& word : w) out += " " + word;
    return out + " >";
}

// ---------------------------------------------------------------- raw mode

// Standard, extended, remote, an error frame, a frame without data, then a CAN FD
// frame (which has no form in the protocol) and a frame on the other channel.
const std::vector<FrameItem> kMixedStream = {
    Item(0, 0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}),
    Item(0, 0x12345678, sim::kFlagExtended, {0, 1, 2, 3, 4, 5, 6, 7}),
    Item(0, 0x7FF, sim::kFlagRemote, {}, 4),
    Item(0, 0, sim::kFlagError, {0xE1, 0x04, 0x00, 10, 20}),
    Item(0, 0x000, 0, {}),
    Item(1, 0x321, 0, {0x55}),
};

TEST(SocketcandRaw, FramesArriveInOrderWithTheDevicesSpacingOnTheHostsClock) {
    Rig rig;
    // Both buses are open before the first packet leaves the simulator, as a client gets the
    // frames that arrive while its bus is open.
    auto can0 = rig.Open("can0");
    auto can1 = rig.Open("can1");
    rig.Sim().SendPacket(Packet(kMixedStream));
    rig.Sim().SendPacket(
        Packet({Item(0, 0x100, sim::kFlagFd | sim::kFlagBrs, std::vector<uint8_t>(12, 0xAA))}, sim::PACKET_TYPE_CANFD));
    rig.Sim().SendPacket(Packet({Item(0, 0x456, 0, {0x01})}));

    // The CAN FD frame sent between the two packets has no line here. The error frame shows its
    // counters in the other order: the device sends receive 10 and then transmit 20, and the line
    // ends in 14 0A, which is 20 and then 10.
    const std::vector<std::string> expected = {
        "< frame 123 DEADBEEF >", "< frame 12345678 0001020304050607 >",
        "< rtr 7FF 4 >",          "< error 00000288 000000080013140A >",
        "< frame 000 >",          "< frame 456 01 >",
    };
    std::vector<std::string> got;
    std::vector<uint64_t> times;
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string e = can0->Next();
        ASSERT_FALSE(e.empty()) << "after " << got.size() << " elements";
        got.push_back(WithoutTime(e));
        // Word 2 is the time in frame, rtr and error lines alike.
        times.push_back(MicrosOf(WordsOf(e)[2]));
        // A frame without data keeps a blank where its data word would stand.
        if (got.back() == "< frame 000 >") {
            EXPECT_EQ(e.substr(e.size() - 3), "  >") << e;
        }
    }
    EXPECT_EQ(got, expected);
    // The device times start at 5 s, so a value near the present shows that they were moved to the
    // host's clock. The two minutes leave ample room for a slow machine.
    EXPECT_LT(std::llabs(static_cast<long long>(times[0]) - static_cast<long long>(NowUs())), 120LL * 1000000);
    // Stops before the sixth element: frame 456 came in a packet of its own, whose device time
    // starts at 5 s again, so its distance to the one before is not 250 us.
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(times[i] - times[i - 1], 250u) << i;
    EXPECT_EQ(WithoutTime(can1->Next()), "< frame 321 55 >");
    // The can1 client got its one frame and nothing from channel 0.
    EXPECT_TRUE(can1->Sync().empty());
    EXPECT_NE(rig.Stop().find("1 CAN FD frames not forwarded"), std::string::npos) << rig.Gateway().Err();
}

TEST(SocketcandRaw, SentFramesReachTheDeviceAndTheOtherClientsOfTheChannel) {
    Rig rig;
    auto sender = rig.Open("can0");
    auto peer = rig.Open("can0");
    auto bcm = rig.Open("can0", "");
    auto other = rig.Open("can1");
    bcm->Send("< subscribe 0 0 7FF >");
    // Sync makes sure the subscription is in force before the sender starts; otherwise the remote
    // frame could pass before it.
    EXPECT_TRUE(bcm->Sync().empty());
    // Lower-case single-digit bytes are what python-can writes.
    sender->Send("< send 123 2 de ad >< send 12345678 1 1 >< send 00000001 0 >< sendrtr 7FF 4 >");
    // The echo answer comes after the four send commands were handled, so a frame returned to its
    // sender would show up in this list.
    EXPECT_TRUE(sender->Sync().empty()) << "a client does not see its own frames";

    // The sender's echo says nothing about the link between gateway and device, so the arrival
    // there needs a wait of its own.
    ASSERT_TRUE(WaitUntil([&] { return ReceivedFrames(rig.Sim()).size() >= 4; }, kWait, "4 frames at the device"));
    const std::vector<FrameItem> frames = ReceivedFrames(rig.Sim());
    struct Want {
        uint32_t id;
        uint16_t flags;
        uint8_t len;
    };
    // The number of digits decides the frame format, not the value: "00000001" is an extended
    // frame with identifier 1, while "123" is a standard one.
    const Want want[] = {
        {0x123, 0, 2}, {0x12345678, sim::kFlagExtended, 1}, {0x1, sim::kFlagExtended, 0}, {0x7FF, sim::kFlagRemote, 4}};
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].id, want[i].id) << i;
        // Masked to the three format flags, so other flags of a sent frame don't matter here.
        EXPECT_EQ(frames[i].flags & (sim::kFlagExtended | sim::kFlagRemote | sim::kFlagFd), want[i].flags) << i;
        EXPECT_EQ(frames[i].len, want[i].len) << i;
    }
    EXPECT_EQ(frames[0].data[0], 0xDE);
    EXPECT_EQ(frames[0].data[1], 0xAD);

    std::vector<std::string> seen;
    for (const std::string& e : peer->Sync()) seen.push_back(WithoutTime(e));
    // The other client gets the normal form whatever the sender wrote: "de ad" arrives as DEAD and
    // the single digit "1" as 01.
    EXPECT_EQ(seen, (std::vector<std::string>{"< frame 123 DEAD >", "< frame 12345678 01 >", "< frame 00000001 >",
                                              "< rtr 7FF 4 >"}));
    std::vector<std::string> subscribed;
    for (const std::string& e : bcm->Sync()) subscribed.push_back(WithoutTime(e));
    // The broadcast-manager client gets the one identifier it subscribed to out of the four
    // frames.
    EXPECT_EQ(subscribed, std::vector<std::string>{"< rtr 7FF 4 >"});
    EXPECT_TRUE(other->Sync().empty());
}

// ---------------------------------------------------------------- bad input

TEST(SocketcandErrors, BadInputIsAnsweredAndStopsNeitherTheGatewayNorOtherClients) {
    struct Case {
        std::string input;
        std::string answer;  // the start of the error answer
        std::string more{};  // the start of a second answer, if one is due
    };
    const Case cases[] = {
        {"< bogus 1 2 >", "< error unknown command 'bogus'"},
        {"< >", "< error empty element"},
        {"< send XYZ 1 00 >", "< error send: bad identifier 'XYZ'"},
        {"< send 20000000 0 >", "< error send: bad identifier"},
        {"< send 123 9 0 1 2 3 4 5 6 7 8 >", "< error send: bad length '9'"},
        {"< send 123 2 11 >", "< error send: length 2 needs 2 data bytes, not 1"},
        {"< send 123 1 123 >", "< error send: bad data byte '123'"},
        {"< send 123 >", "< error send: an identifier and a length are needed"},
        {"< sendrtr 123 x >", "< error sendrtr:"},
        {"< add 0 0 123 0 >", "< error 'add' is not a command of mode raw"},
        {"< statistics 100 >", "< error 'statistics' is not a command of mode raw"},
        {"< open can1 >", "< error 'open' is not a command of mode raw"},
        {"< muxfilter 0 0 123 1 FF >", "< error 'muxfilter' is not offered"},
        {"< echo " + std::string(300, 'a') + " >", "< error element longer than 256 characters"},
        {"< send 123 1 \xff >", "< error element with bytes that are not printable ASCII"},
        {std::string("< send 123 1 \x01 >"), "< error element with bytes that are not printable ASCII"},
        {"hello", "< error text outside an element"},
        {"< send 123 1 00 < bogus >", "< error element not closed before the next '<'", "< error unknown command"},
    };
    Rig rig;
    auto victim = rig.Open("can0");
    auto bystander = rig.Open("can0");
    // The cases share one connection, so each case also shows that the connection outlived the bad
    // input before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        victim->Send(c.input);
        const std::string answer = victim->Next();
        // rfind with position 0 tests for a prefix, which lets the cases give only the start of an
        // answer.
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
        if (!c.more.empty()) {
            EXPECT_EQ(victim->Next().rfind(c.more, 0), 0u);
        }
        // Nothing else of the case is left over.
        const std::vector<std::string> rest = victim->Sync();
        // The message is evaluated on failure only, so front() is never called on an empty list.
        EXPECT_TRUE(rest.empty()) << rest.front();
    }
    rig.Sim().SendPacket(Packet({Item(0, 0x5A5, 0, {0x5A})}));
    // This is the first element the bystander sees, so none of the malformed send commands above
    // was passed on as a frame.
    EXPECT_EQ(WithoutTime(bystander->Next()), "< frame 5A5 5A >");
    EXPECT_EQ(WithoutTime(victim->Next()), "< frame 5A5 5A >");
}

TEST(SocketcandErrors, BeforeABusIsOpenOnlyOpenAndEchoAreUnderstood) {
    Rig rig;
    auto bystander = rig.Open("can1");
    // Connected by hand, since Rig::Open() would already open a bus and end the state under test.
    Client c(rig.Port());
    ASSERT_EQ(c.Next(), "< hi >");
    EXPECT_TRUE(c.Sync().empty());
    // Two refused commands in one write are answered one by one, in order, and leave the
    // connection open for the next step.
    c.Send("< send 123 0 >< rawmode >");
    EXPECT_EQ(c.Next(), "< error 'send' is not a command of mode no bus opened >");
    EXPECT_EQ(c.Next(), "< error 'rawmode' is not a command of mode no bus opened >");
    // A bus the device does not have is refused and the connection closed.
    c.Send("< open can2 >");
    EXPECT_EQ(c.Next(), "< error no such bus: this gateway serves can0 to can1 >");
    EXPECT_EQ(c.Next(), "closed");
    // The refusal closes the offending connection alone; a client on another bus still gets its
    // echo.
    EXPECT_TRUE(bystander->Sync().empty());
}

TEST(SocketcandErrors, AClientThatNeverReadsHasItsFramesDroppedAndTheOthersGetAll) {
    // A limit of 64 KiB for the gateway's backlog per client, small against the 10,000 frames sent
    // below, so that it is reached within the test.
    Rig rig({"--client-buffer", "65536"});
    // A small receive window, so that the system's buffers fill soon.
    Client sleeper(rig.Port(), 4096);
    ASSERT_EQ(sleeper.Next(), "< hi >");
    sleeper.Send("< open can0 >< rawmode >");
    ASSERT_EQ(sleeper.Next(), "< ok >");
    ASSERT_EQ(sleeper.Next(), "< ok >");
    auto reader = rig.Open("can0");

    constexpr size_t kPackets = 200;
    constexpr size_t kPerPacket = 50;
    size_t got = 0;
    // Reads while the main thread sends, so that this client's backlog stays short. The counter
    // needs no lock because the main thread looks at it after join(). A time-out or a closed
    // connection ends the loop, so join() can't hang.
    std::thread read([&] {
        while (got < kPackets * kPerPacket) {
            const std::string e = reader->Next();
            if (e.empty() || e == "closed") break;
            ++got;
        }
    });
    for (size_t p = 0; p < kPackets; ++p) {
        std::vector<FrameItem> items;
        for (size_t i = 0; i < kPerPacket; ++i) items.push_back(Item(0, 0x200, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
        rig.Sim().SendPacket(Packet(items));
        // Paced so that a reader keeps up (10,000 frames/s): the drops are the sleeper's.
        std::this_thread::sleep_for(5ms);
    }
    // Joined before the gateway is stopped, so that stopping can't cut off frames the reader still
    // has to get.
    read.join();
    const std::string summary = rig.Stop();
    EXPECT_EQ(got, kPackets * kPerPacket) << summary;
    const size_t at = summary.find(" frames dropped for clients");
    ASSERT_NE(at, std::string::npos) << summary;
    // Picks the number that stands between the last ", " and the text found: for ", 1234 frames
    // dropped for clients" start points at the 1 and the length is 4.
    const size_t start = summary.rfind(", ", at) + 2;
    // The exact number depends on how much the system's own buffers take, so it is enough that
    // something was dropped.
    EXPECT_GT(std::stoull(summary.substr(start, at - start)), 0u) << summary;
}

// ---------------------------------------------------------------- broadcast-manager mode

TEST(SocketcandBcm, SubscriptionsAndContentFiltersChooseTheFrames) {
    Rig rig;
    auto c = rig.Open("can0", "");
    // The two zeros ask for no throttling. The filter compares the first data byte of identifier
    // 200 under the mask FF and passes a frame when that byte or the length differs from the one
    // before.
    c->Send("< subscribe 0 0 123 >< subscribe 0 0 12345678 >< filter 0 0 200 1 FF >");
    EXPECT_TRUE(c->Sync().empty());
    rig.Sim().SendPacket(Packet({
        Item(0, 0x123, 0, {0x01}),
        Item(0, 0x124, 0, {0x01}),
        Item(0, 0x12345678, sim::kFlagExtended, {0x02}),
        Item(0, 0x200, 0, {0x01, 0x02}),
        Item(0, 0x200, 0, {0x01, 0x03}),  // the masked byte did not change
        Item(0, 0x200, 0, {0x02, 0x03}),
        Item(0, 0x200, 0, {0x02}),  // the length changed
        Item(0, 0, sim::kFlagError, {0xE1, 0x04, 0x00, 10, 20}),
    }));
    // Identifier 200 goes 0102 (first, passes), 0103 (same first byte, held back), 0203 (01 to 02,
    // passes), 02 (shorter, passes). Identifier 124 has no subscription, and the error frame is
    // not delivered either.
    const std::vector<std::string> expected = {"< frame 123 01 >", "< frame 12345678 02 >", "< frame 200 0102 >",
                                               "< frame 200 0203 >", "< frame 200 02 >"};
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
        const std::string e = c->Next();
        ASSERT_FALSE(e.empty()) << got.size();
        got.push_back(WithoutTime(e));
    }
    EXPECT_EQ(got, expected);
    c->Send("< unsubscribe 123 >< unsubscribe 123 >");
    // A successful unsubscribe is silent, so the single error belongs to the second one. Its
    // arrival also proves that the first has taken effect before the next packet is sent.
    EXPECT_EQ(c->Next(), "< error unsubscribe: no subscription for 123 >");
    rig.Sim().SendPacket(Packet({Item(0, 0x123, 0, {0x09}), Item(0, 0x12345678, sim::kFlagExtended, {0x09})}));
    EXPECT_EQ(WithoutTime(c->Next()), "< frame 12345678 09 >");
    EXPECT_TRUE(c->Sync().empty());
}

TEST(SocketcandBcm, AThrottledSubscriptionPassesTheLatestFrameWhenItsTimeComes) {
    Rig rig;
    auto c = rig.Open("can0", "");
    // The interval is given in seconds and microseconds: 0 and 300000 make 300 ms.
    c->Send("< subscribe 0 300000 300 >");
    EXPECT_TRUE(c->Sync().empty());
    // All three arrive together. The first passes at once and opens the interval, the second is
    // replaced by the third while waiting, and the third is delivered when the interval ends.
    rig.Sim().SendPacket(Packet({Item(0, 0x300, 0, {1}), Item(0, 0x300, 0, {2}), Item(0, 0x300, 0, {3})}));
    EXPECT_EQ(WithoutTime(c->Next()), "< frame 300 01 >");
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(WithoutTime(c->Next()), "< frame 300 03 >");
    // The clock starts when the test has read the first frame, which is later than the gateway's
    // own start of the interval. The measured time can thus be shorter than 300 ms, so the bound
    // is set at 200.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 200ms);
    EXPECT_TRUE(c->Sync().empty());
}

TEST(SocketcandBcm, CyclicJobsGoToTheDevicesTableWhenTheirPeriodFitsElseTheGatewayTimesThem) {
    Rig rig;
    auto c = rig.Open("can0", "");
    auto watcher = rig.Open("can0");
    // 100 ms is whole milliseconds: an entry of the device's own table.
    c->Send("< add 0 100000 123 2 11 22 >< update 123 2 33 44 >< delete 123 >");
    EXPECT_TRUE(c->Sync().empty());
    // One entry for each of the three commands. They travel over the device link, for which the
    // client's echo is no proof.
    ASSERT_TRUE(WaitUntil([&] { return AutoSendEntries(rig.Sim()).size() >= 3; }, kWait, "3 table entries"));
    const std::vector<sim::AutoSendItem> entries = AutoSendEntries(rig.Sim());
    ASSERT_EQ(entries.size(), 3u);
    // Columns are the enable flag and the first two data bytes. The delete switches the entry off
    // but still carries the data of the last update.
    const uint8_t want[3][3] = {{1, 0x11, 0x22}, {1, 0x33, 0x44}, {0, 0x33, 0x44}};
    for (size_t i = 0; i < 3; ++i) {
        // Update and delete must write to the slot the add has chosen; a new index would leave the
        // old entry sending.
        EXPECT_EQ(entries[i].index, entries[0].index);
        EXPECT_EQ(entries[i].enable, want[i][0]) << i;
        EXPECT_EQ(entries[i].frame.id, 0x123u);
        EXPECT_EQ(entries[i].frame.data[0], want[i][1]) << i;
        EXPECT_EQ(entries[i].frame.data[1], want[i][2]) << i;
    }
    EXPECT_EQ(entries[0].intervalLow, 100);

    // 1.5 ms is not: the gateway sends it, and the channel's other clients see it.
    c->Send("< add 0 1500 456 1 AA >");
    // These are ordinary CAN packets from the gateway, unlike the table entries counted above.
    ASSERT_TRUE(WaitUntil([&] { return ReceivedFrames(rig.Sim()).size() >= 5; }, kWait, "5 cyclic frames"));
    c->Send("< update 456 1 BB >");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto f = ReceivedFrames(rig.Sim());
            // Looks at the newest frame, because frames with the old data may still arrive after
            // the update was sent.
            return !f.empty() && f.back().data[0] == 0xBB;
        },
        kWait, "the updated frame"));
    c->Send("< delete 456 >< delete 456 >< update 456 1 CC >");
    EXPECT_EQ(c->Next(), "< error delete: no send job for 456 >");
    // The first delete is silent. The second delete and the update then find no job, so two errors
    // come back, in the order of the commands.
    EXPECT_EQ(c->Next(), "< error update: no send job for 456 >");
    // Lets frames already on their way reach the device before the count is taken. At 1.5 ms a job
    // still running would add about 66 frames in the second 100 ms.
    std::this_thread::sleep_for(100ms);
    const size_t sent = ReceivedFrames(rig.Sim()).size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReceivedFrames(rig.Sim()).size(), sent) << "the job ended with its delete";
    // Identifier 123 must not appear: its job ran in the device's table, so the gateway had no
    // frame of its own to send for it.
    for (const FrameItem& f : ReceivedFrames(rig.Sim())) EXPECT_EQ(f.id, 0x456u);
    EXPECT_EQ(WithoutTime(watcher->Next()), "< frame 456 AA >");

    // A client's jobs end with its connection.
    c->Send("< add 0 200000 321 1 01 >");
    EXPECT_TRUE(c->Sync().empty());
    // Destroying the client closes its socket without a delete command, which is the case to be
    // tested.
    c.reset();
    // The three entries from before, the new one, and the one that switches it off make five.
    ASSERT_TRUE(WaitUntil([&] { return AutoSendEntries(rig.Sim()).size() >= 5; }, kWait, "the entry switched off"));
    EXPECT_EQ(AutoSendEntries(rig.Sim()).back().enable, 0);
    EXPECT_EQ(AutoSendEntries(rig.Sim()).back().frame.id, 0x321u);
}

// ---------------------------------------------------------------- control mode

TEST(SocketcandControl, StatisticsCountTheChannelsFramesCanFdAndBusUsage) {
    Rig rig;
    auto stats = rig.Open("can0", "controlmode");
    auto sender = rig.Open("can0");
    // The one frame in the sending direction: 1 frame with 2 data bytes.
    sender->Send("< send 123 2 01 02 >");
    EXPECT_TRUE(sender->Sync().empty());
    // The third frame is on channel 1 and must not be counted for can0.
    rig.Sim().SendPacket(
        Packet({Item(0, 0x100, 0, {1, 2, 3, 4}), Item(0, 0x101, 0, {1, 2, 3, 4}), Item(1, 0x102, 0, {1, 2, 3, 4})}));
    rig.Sim().SendPacket(Packet({Item(0, 0x100, sim::kFlagFd, std::vector<uint8_t>(12, 0))}, sim::PACKET_TYPE_CANFD));
    sim::BusUsageItem usage;
    usage.channel = 0;
    usage.busUsage = 1234;
    usage.frameCount = 3;
    rig.Sim().SendPacket(sim::BuildBusUsagePacket(std::vector<sim::BusUsageItem>{usage}));
    stats->Send("< statistics 50 >");
    // Received bytes and frames come first, then the sent ones: 4 + 4 + 12 = 20 bytes in 3 frames
    // received, 2 bytes in 1 frame sent. The CAN FD frame is part of the received totals and is
    // also listed as not forwarded.
    const std::string want = "< stat 20 3 2 1 fd_not_forwarded 1 dropped 0 bus_usage 1234 >";
    std::string last;
    EXPECT_TRUE(WaitUntil(
        [&] {
            last = stats->Next();
            // Reports repeat, and early ones may have been made before all packets were counted,
            // so older values are skipped. An empty element ends the wait after a time-out, and
            // the comparison below then reports it.
            return last == want || last.empty();
        },
        kWait, "the statistics"));
    EXPECT_EQ(last, want);
    stats->Send("< statistics 0 >");
    // Takes away the reports that were sent before the command was handled, so the silence checked
    // next begins after the switch-off.
    stats->Sync();
    EXPECT_EQ(stats->Next(300ms), "") << "statistics 0 switches them off";
}

// ---------------------------------------------------------------- python-can

std::vector<std::string> JsonLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
        // Keeps lines with an object in them and drops others such as the "ready" line. Text in
        // front of the brace stays, for example the "b " that the pair test looks at.
        if (line.find('{') != std::string::npos) out.push_back(line);
    }
    return out;
}

std::string Field(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\": ");
    if (at == std::string::npos) return "";
    // The 4 stands for the two quotes, the colon and the blank around the name. The value runs to
    // the next comma or closing brace, so this suits numbers and simple strings, not nested values
    // or texts with a comma.
    size_t start = at + name.size() + 4;
    size_t end = json.find_first_of(",}", start);
    std::string v = json.substr(start, end - start);
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

TEST(SocketcandPythonCan, ReceivesTheDataFramesInOrderWithTheirTimeStamps) {
    Rig rig;
    Program py(rig.Dir(), "python", kPython, {kPyClient, "receive", std::to_string(rig.Port()), "can0", "4"});
    // Frames sent before the Python client has opened its bus would not reach it, and it would
    // then wait in vain for its fourth frame.
    ASSERT_TRUE(WaitUntil([&] { return py.Out().find("ready") != std::string::npos; }, kWait, "python-can's bus"))
        << py.Err();
    rig.Sim().SendPacket(Packet(kMixedStream));
    rig.Sim().SendPacket(Packet({Item(0, 0x456, 0, {0x01})}));
    ASSERT_EQ(py.Wait(60s), 0) << py.Err();
    const std::vector<std::string> got = JsonLines(py.Out());
    // kMixedStream has three data frames for can0, and 456 is the fourth. The identifiers below
    // are decimal: 0x123 is 291, 0x12345678 is 305419896 and 0x456 is 1110.
    ASSERT_EQ(got.size(), 4u) << py.Out();
    // Remote and error frames have lines of their own, which this client passes over.
    const char* const ids[] = {"291", "305419896", "0", "1110"};
    const char* const data[] = {"DEADBEEF", "0001020304050607", "", "01"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Field(got[i], "id"), ids[i]) << got[i];
        EXPECT_EQ(Field(got[i], "data"), data[i]) << got[i];
    }
    const uint64_t t0 = MicrosOf(Field(got[0], "timestamp"));
    EXPECT_EQ(MicrosOf(Field(got[1], "timestamp")) - t0, 250u);
    // The third data frame is the fifth of its packet, so it lies 4 x 250 = 1000 us after the
    // first. The remote and error frames at 500 and 750 us are passed over but keep their place in
    // time.
    EXPECT_EQ(MicrosOf(Field(got[2], "timestamp")) - t0, 1000u);
    EXPECT_LT(std::llabs(static_cast<long long>(t0) - static_cast<long long>(NowUs())), 120LL * 1000000);
}

TEST(SocketcandPythonCan, LosesNoFrameWhereAReadEndsInsideALine) {
    // python-can reads 1024 bytes at a time, so lines are split between reads all the
    // time in a stream of thousands.
    constexpr size_t kPackets = 40;
    constexpr size_t kPerPacket = 50;
    Rig rig;
    Program py(rig.Dir(), "python", kPython,
               {kPyClient, "receive", std::to_string(rig.Port()), "can0", std::to_string(kPackets * kPerPacket)});
    ASSERT_TRUE(WaitUntil([&] { return py.Out().find("ready") != std::string::npos; }, kWait, "python-can's bus"))
        << py.Err();
    // Runs on across the packets, so all 2000 frames differ in their data and a lost, doubled or
    // swapped one can be named.
    uint32_t sequence = 0;
    for (size_t p = 0; p < kPackets; ++p) {
        std::vector<FrameItem> items;
        for (size_t i = 0; i < kPerPacket; ++i, ++sequence) {
            // High byte first, so that the data reads as a four-digit hexadecimal number: frame
            // 300 carries 01 2C.
            items.push_back(Item(0, 0x100, 0, {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)}));
        }
        rig.Sim().SendPacket(Packet(items));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(py.Wait(60s), 0) << py.Err();
    const std::vector<std::string> got = JsonLines(py.Out());
    ASSERT_EQ(got.size(), kPackets * kPerPacket);
    for (uint32_t i = 0; i < got.size(); ++i) {
        char want[8];
        std::snprintf(want, sizeof want, "%04X", i);
        // Stops at the first mismatch, because after a lost frame all later ones would be off as
        // well.
        ASSERT_EQ(Field(got[i], "data"), want) << i;
    }
}

TEST(SocketcandPythonCan, TwoBusesOnOneChannelSeeEachOthersFramesAndTheDeviceGetsThem) {
    Rig rig;
    Program pair(rig.Dir(), "pair", kPython, {kPyClient, "pair", std::to_string(rig.Port()), "can0"});
    ASSERT_EQ(pair.Wait(60s), 0) << pair.Err();
    const std::vector<std::string> got = JsonLines(pair.Out());
    ASSERT_EQ(got.size(), 3u) << pair.Out();
    // The letter in front names the bus that received the frame: b gets the first frame from a,
    // and the last line is a receiving b's answer. Identifier 801 is 0x321.
    EXPECT_EQ(got[0].substr(0, 2), "b ");
    EXPECT_EQ(Field(got[0], "id"), "291");
    EXPECT_EQ(Field(got[0], "data"), "0102");
    EXPECT_EQ(Field(got[1], "id"), "305419896");
    EXPECT_EQ(Field(got[1], "data"), "DEADBEEF");
    EXPECT_EQ(got[2].substr(0, 2), "a ");
    EXPECT_EQ(Field(got[2], "id"), "801");
    EXPECT_EQ(Field(got[2], "data"), "55");

    Program send(rig.Dir(), "send", kPython, {kPyClient, "send", std::to_string(rig.Port()), "can1"});
    ASSERT_EQ(send.Wait(60s), 0) << send.Err();
    // The simulator's record still holds the three frames of the pair run, so the two new ones
    // bring the total to five.
    ASSERT_TRUE(WaitUntil([&] { return ReceivedFrames(rig.Sim()).size() >= 5; }, kWait, "5 frames at the device"));
    const std::vector<FrameItem> frames = ReceivedFrames(rig.Sim());
    const uint32_t ids[] = {0x123, 0x12345678, 0x321, 0x7FF, 0x1ABCDEF0};
    const uint16_t extended[] = {0, sim::kFlagExtended, 0, 0, sim::kFlagExtended};
    // The pair used can0 and the second program can1, so the channel changes after the third
    // frame.
    const uint8_t channels[] = {0, 0, 0, 1, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].id, ids[i]) << i;
        EXPECT_EQ(frames[i].flags & sim::kFlagExtended, extended[i]) << i;
        EXPECT_EQ(frames[i].channel, channels[i]) << i;
    }
    EXPECT_EQ(frames[4].len, 8);
    EXPECT_EQ(frames[4].data[7], 7);
}

// ---------------------------------------------------------------- discovery beacon

TEST(SocketcandBeacon, AnnouncesTheGatewayAsPythonCanDetectsIt) {
    // The beacon goes to a fixed port, so the test needs a network of its own to see one gateway
    // and no other. The early return leaves the body to the rerun.
    if (!InOwnNetworkNamespace()) return RerunInOwnNetworkNamespace();
    Rig rig({"--beacon"});
    EXPECT_NE(rig.Gateway().Err().find("beacon to 127.255.255.255:42000"), std::string::npos) << rig.Gateway().Err();
    Program detect(rig.Dir(), "detect", kPython, {kPyClient, "detect"});
    ASSERT_EQ(detect.Wait(60s), 0) << detect.Err();
    const std::vector<std::string> got = JsonLines(detect.Out());
    ASSERT_EQ(got.size(), 1u) << detect.Out();
    const std::string port = std::to_string(rig.Port());
    // The beacon must name the port the system assigned, not the 0 from the command line, and must
    // list both channels of the one gateway in a single result.
    EXPECT_NE(got[0].find("{\"interface\": \"socketcand\", \"host\": \"127.0.0.1\", \"port\": " + port +
                          ", \"channel\": \"can0\"}, {\"interface\": \"socketcand\", \"host\": \"127.0.0.1\", "
                          "\"port\": " +
                          port + ", \"channel\": \"can1\"}"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find("\"type\": \"adapter\""), std::string::npos) << got[0];
    // The detecting client also sends a frame, identifier 0x42, which shows that the announced
    // address can really be used to reach the device.
    ASSERT_TRUE(WaitUntil([&] { return ReceivedFrames(rig.Sim()).size() >= 1; }, kWait, "the frame sent"));
    EXPECT_EQ(ReceivedFrames(rig.Sim())[0].id, 0x42u);
}

}  // namespace
}  // namespace ternlink::test
