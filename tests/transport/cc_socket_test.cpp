/*
 * Drives the cc_socket functions over real sockets on the local machine and checks three things
 * together: the return code, the ip and port left in the record, and the text that was logged.
 * Tests that read the log start the capture before they open sockets, so it covers the opening
 * too. Where a test needs a remote end, the ps layer or the shared test sockets play it, so an
 * error on one side is not hidden by the same code on the other. Ports come from the system, so
 * tests ask for the number after binding.
 */
#include "transport/cc_socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "transport_test_support.h"

namespace ternlink::test {
namespace {

// A failed read is recorded but does not stop the test, so the caller then compares whatever value
// holds, normally the initial zero.
int IntOption(const cc_socket_t& s, int level, int option) {
    // Zero first: Winsock fills only one byte of some truth-valued options.
    int value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(cc_socket_getsockopt(&s, level, option, &value, &length), 0);
    return value;
}

// Checks what connect and accept are both expected to set: keep-alive on, first probe after 10,
// then one at interval 1, and no-delay on. For no-delay any nonzero value counts as on.
void ExpectTuned(const cc_socket_t& s) {
    EXPECT_EQ(IntOption(s, ps::kSocketLevelSocket, ps::kSocketOptKeepAlive), 1);
    int idle = 0;
    uint32_t length = sizeof idle;
    // The probe calls the ps layer directly because IntOption would record a refused read as a
    // test failure. Off Windows the first operand is false, so the probe is skipped and the times
    // must be readable.
    if (ps::kWindows && ps::SocketGetOption(s.fd, ps::kSocketLevelTcp, ps::kTcpOptKeepIdle, &idle, &length) != 0) {
        // Windows reads the times back only from version 1709 on, Wine not at all;
        // the setting itself failing would have been logged.
        std::printf("note: keep-alive times cannot be read back on this system\n");
    } else {
        EXPECT_EQ(IntOption(s, ps::kSocketLevelTcp, ps::kTcpOptKeepIdle), 10);
        EXPECT_EQ(IntOption(s, ps::kSocketLevelTcp, ps::kTcpOptKeepInterval), 1);
    }
    EXPECT_NE(IntOption(s, ps::kSocketLevelTcp, ps::kTcpOptNoDelay), 0);
}

// A socket record opened by cc_socket_init and closed at the end of the test.
struct Record {
    // The member initializer has already made s an empty record when this body runs. EXPECT is
    // used because a fatal ASSERT cannot return from a constructor.
    explicit Record(bool tcp) { EXPECT_EQ(cc_socket_init(&s, tcp), 0); }
    ~Record() { cc_socket_close(&s); }
    // A copy would hold the same descriptor, and both destructors would close it.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    cc_socket_t s = cc_socket_empty();
};

TEST(CcSocket, InitAndCloseTrackTheSocket) {
    cc_socket_t s = cc_socket_empty();
    EXPECT_FALSE(cc_socket_is_valid(&s));
    ASSERT_EQ(cc_socket_init(&s, true), 0);
    EXPECT_TRUE(cc_socket_is_valid(&s));
    cc_socket_close(&s);
    // Close puts the record back to its empty state, and that is what lets a second close find
    // nothing to do.
    EXPECT_EQ(s.fd, -1);
    EXPECT_STREQ(s.ip, "");
    cc_socket_close(&s);  // closing an empty record does nothing
    EXPECT_EQ(s.fd, -1);
}

TEST(CcSocket, BindLeavesAnyAddressAndTheBoundPort) {
    for (bool tcp : {true, false}) {
        Record r(tcp);
        // Port 0 lets the system pick a free port, so the record cannot simply keep the argument:
        // it has to learn the real number, which is compared below with the socket's own address.
        ASSERT_EQ(cc_socket_bind(&r.s, 0), 0);
        EXPECT_STREQ(r.s.ip, "0.0.0.0");
        uint16_t bound = 0;
        ASSERT_EQ(ps::SocketLocalAddress(r.s.fd, nullptr, &bound), 0);
        EXPECT_NE(r.s.port, 0);
        EXPECT_EQ(r.s.port, bound);
    }
}

TEST(CcSocket, BindToAPortInUseIsLogged) {
    auto log = CaptureLog();
    // The first record stays open until the test ends, which keeps its port taken while the second
    // one tries it. Datagram sockets are enough here, as the conflict arises at bind.
    Record first(false);
    ASSERT_EQ(cc_socket_bind(&first.s, 0), 0);
    Record second(false);
    EXPECT_EQ(cc_socket_bind(&second.s, first.s.port), 1);
    std::string want = " : socket bind to port:" + std::to_string(first.s.port) +
                       " failed, err=" + std::to_string(ps::kSocketErrAddrInUse) + "!\n";
    // The prefix without [ERR] also matches inside this line. The count of 2 further down is
    // therefore this error line plus one debugger line.
    EXPECT_EQ(log->Count("[ERR] cc_socket_bind<"), 1u);
    EXPECT_EQ(log->Count(want), 1u);
    // The debugger output also names the address and the system's reason.
    EXPECT_EQ(log->Count(" cc_socket_bind<"), 2u);
    EXPECT_EQ(log->Count(" : bind to 0.0.0.0:" + std::to_string(first.s.port) +
                         " failed: " + ps::SocketErrorText(ps::kSocketErrAddrInUse) + "\n"),
              1u);
}

TEST(CcSocket, ConnectAndAcceptTuneBothEnds) {
    Record listener(true);
    // Binding through the ps layer limits the listener to loopback, where cc_socket_bind would
    // take 0.0.0.0. It sees only the descriptor, so the record does not learn the port and the
    // test has to ask for it.
    ASSERT_EQ(ps::SocketBind(listener.s.fd, Loopback(), 0), 0);
    ASSERT_EQ(cc_socket_listen(&listener.s, 4), 0);
    uint16_t port = 0;
    ps::SocketLocalAddress(listener.s.fd, nullptr, &port);

    Record client(true);
    // The system completes the handshake into the listen queue, so connect can succeed before
    // accept is called and one thread can play both ends.
    ASSERT_EQ(cc_socket_connect(&client.s, "127.0.0.1", port), 0);
    EXPECT_STREQ(client.s.ip, "127.0.0.1");
    EXPECT_EQ(client.s.port, port);
    ExpectTuned(client.s);

    cc_socket_t accepted = cc_socket_empty();
    ASSERT_EQ(cc_socket_accept(&listener.s, &accepted), 0);
    EXPECT_STREQ(accepted.ip, "127.0.0.1");
    uint16_t clientPort = 0;
    ps::SocketLocalAddress(client.s.fd, nullptr, &clientPort);
    // The accepted record names the remote end: its port is the one the system gave the client,
    // not the port listened on.
    EXPECT_EQ(accepted.port, clientPort);
    ExpectTuned(accepted);

    // The connection is back in blocking mode and carries data both ways.
    char buffer[8] = {};
    ASSERT_EQ(cc_socket_send(&client.s, "ping", 4), 4);
    // The buffer has room for 8 bytes but only 4 were sent: recv returns what has arrived and does
    // not wait to fill it.
    ASSERT_EQ(cc_socket_recv(&accepted, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    cc_socket_close(&accepted);
}

TEST(CcSocket, ConnectToAClosedPortReportsTheSocketsOwnError) {
    auto log = CaptureLog();
    // Bound but not listening: the port answers every connection with a reset.
    TestSocket closedPort = BoundSocket(true);
    Record client(true);
    EXPECT_EQ(cc_socket_connect(&client.s, "127.0.0.1", closedPort.LocalPort()), 1);
    EXPECT_EQ(log->Count("[ERR] cc_socket_connect<"), 1u);
    // The refusal arrives while the connection is being waited for, so the code logged has to be
    // the socket's own refusal and not a leftover from an earlier call.
    EXPECT_EQ(log->Count(" : socket select errfd, err=" + std::to_string(ps::kSocketErrConnRefused) + "!\n"), 1u);
    EXPECT_EQ(log->Count(" cc_socket_connect<"), 2u);
    EXPECT_EQ(log->Count(" : connect to 127.0.0.1:" + std::to_string(closedPort.LocalPort()) +
                         " failed: " + ps::SocketErrorText(ps::kSocketErrConnRefused) + "\n"),
              1u);
}

TEST(CcSocket, ConnectRefusesATextThatIsNoAddress) {
    // Longer than the 31 characters the record keeps, so this case also covers the cut.
    const std::string tooLong(40, '1');
    // The parser must be strict: host names are not looked up, and a trailing space, a fifth part
    // or a part above 255 is refused. Some system parsers would accept "127.0.0" as a short form.
    const char* cases[] = {"", "localhost", "127.0.0", "127.0.0.256", "127.0.0.1 ", "127.0.0.1.5", tooLong.c_str()};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto log = CaptureLog();
        Record client(true);
        EXPECT_EQ(cc_socket_connect(&client.s, text, 5000), 1);
        // The refused text still lands in the record, cut to 31 characters: the 40 ones become 31,
        // while the shorter cases stay whole. The log line checked below prints this cut copy.
        EXPECT_EQ(std::string(client.s.ip), std::string(text).substr(0, 31));
        EXPECT_EQ(client.s.port, 5000);
        EXPECT_EQ(log->Count("[ERR] cc_socket_connect<"), 1u);
        EXPECT_EQ(
            log->Count(" : TCP non-blocking connect failed, err=" + std::to_string(ps::kSocketErrAddrNotAvail) + "!\n"),
            1u);
        EXPECT_EQ(log->Count(" : connect to " + std::string(client.s.ip) +
                             ":5000 failed: the destination is not a dotted IPv4 address"),
                  1u);
    }
}

TEST(CcSocket, TcpOptionsOnOtherSocketsAreSkippedOrReported) {
    struct Case {
        const char* name;
        bool open;  // a datagram socket, or no socket at all
        // A plain function pointer fits the one-argument functions directly. The no-delay cases go
        // through lambdas without captures, which convert to it and fix the second argument at 1.
        int (*call)(const cc_socket_t*);
        // A datagram socket has nothing to set, so the call is skipped and still succeeds with 0;
        // without a socket it fails with 1.
        int result;
        std::string message;
    };
    const std::string badHandle = std::to_string(ps::kSocketErrBadHandle);
    const Case cases[] = {
        {"keep-alive, datagram", true, cc_socket_keep_alive, 0,
         "cc_socket_keep_alive<#> : socket type(2) no need set keepalive!\n"},
        {"no-delay, datagram", true, [](const cc_socket_t* s) { return cc_socket_tcp_set_nodelay(s, 1); }, 0,
         "cc_socket_tcp_set_nodelay<#> : socket type(2) no need set tcp nodelay!\n"},
        {"keep-alive, no socket", false, cc_socket_keep_alive, 1,
         "cc_socket_keep_alive<#> : Get socket type failed, err=" + badHandle + "!\n"},
        {"no-delay, no socket", false, [](const cc_socket_t* s) { return cc_socket_tcp_set_nodelay(s, 1); }, 1,
         "cc_socket_tcp_set_nodelay<#> : Get socket type failed, err=" + badHandle + "!\n"},
        {"quick ack, no socket", false, cc_socket_tcp_set_quickack, 1,
         "cc_socket_tcp_set_quickack<#> : TCP set ack freq failed, err=" + badHandle + "!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = CaptureLog();
        Record datagram(false);
        cc_socket_t none = cc_socket_empty();
        EXPECT_EQ(c.call(c.open ? &datagram.s : &none), c.result);
        std::vector<std::string> lines = log->Lines();
        // Opening the datagram record happens under the same capture, so exactly one line also
        // shows that opening logs nothing.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Masked(lines[0]), "[ERR] " + c.message);
    }
}

TEST(CcSocket, RecvIsQuietWhenThePeerClosesAndLogsErrors) {
    auto log = CaptureLog();
    TestSocket listener = Listener();
    Record client(true);
    ASSERT_EQ(cc_socket_connect(&client.s, "127.0.0.1", listener.LocalPort()), 0);
    TestSocket peer = Accept(listener);
    // Both the bytes and the close are under way before the first recv. The stream keeps their
    // order, so the data comes out first and the end of the connection second.
    peer.Send("ab");
    peer.Close();
    char buffer[16];
    EXPECT_EQ(cc_socket_recv(&client.s, buffer, sizeof buffer), 2);
    // An orderly close gives -1, just as an error does. Only the log tells the two apart, which is
    // why the count of zero is checked before the failing recv below.
    EXPECT_EQ(cc_socket_recv(&client.s, buffer, sizeof buffer), -1);
    EXPECT_EQ(log->Count("socket recv failed"), 0u);

    Record unconnected(true);
    EXPECT_EQ(cc_socket_recv(&unconnected.s, buffer, sizeof buffer), -1);
    EXPECT_EQ(log->Count("[ERR] cc_socket_recv<"), 1u);
    EXPECT_EQ(log->Count(" : socket recv failed, err=" + std::to_string(ps::kSocketErrNotConnected) + "!\n"), 1u);
}

TEST(CcSocket, RecvFromNamesTheSenderAndRejectsEmptyDatagrams) {
    auto log = CaptureLog();
    Record receiver(false);
    ASSERT_EQ(cc_socket_bind(&receiver.s, 0), 0);
    TestSocket sender = BoundSocket(false);

    // An empty datagram is valid in UDP and takes its own receive call, so the first recv_from
    // meets it and the second gets "abc".
    SendDatagram(sender, receiver.s.port, "");
    SendDatagram(sender, receiver.s.port, "abc");
    char buffer[16];
    cc_socket_t from = cc_socket_empty();
    // A marker that is never used as a descriptor: it shows whether a call wrote to the sender
    // record. It survives the rejected datagram and becomes -1 with the accepted one, since a
    // sender record carries an address but no socket.
    from.fd = 7;
    EXPECT_EQ(cc_socket_recv_from(&receiver.s, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(from.fd, 7);  // untouched by the empty datagram
    EXPECT_EQ(cc_socket_recv_from(&receiver.s, buffer, sizeof buffer, &from), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(from.fd, -1);
    EXPECT_STREQ(from.ip, "127.0.0.1");
    EXPECT_EQ(from.port, sender.LocalPort());
    EXPECT_TRUE(log->Lines().empty());
}

TEST(CcSocket, SendToAnInvalidDestinationIsLogged) {
    auto log = CaptureLog();
    Record s(false);
    cc_socket_t dest = cc_socket_empty();
    std::snprintf(dest.ip, sizeof dest.ip, "%s", "300.1.1.1");
    dest.port = 9;
    // The result is a byte count on success, so failure is -1 here and not the 1 that bind and
    // connect return.
    EXPECT_EQ(cc_socket_send_to(&s.s, "x", 1, &dest), -1);
    EXPECT_EQ(log->Count("[ERR] cc_socket_send_to<"), 1u);
    EXPECT_EQ(log->Count(" : socket sent to failed, err=" + std::to_string(ps::kSocketErrAddrNotAvail) + "!\n"), 1u);
    EXPECT_EQ(log->Count(" : send to 300.1.1.1:9 failed: the destination is not a dotted IPv4 address"), 1u);
}

TEST(CcSocket, SelectWaitsOnDistinctHandlesAndCopiesEveryMatch) {
    std::vector<cc_socket_t> ready;
    // With -1 a wait has no limit, so this call would hang if the empty list were not handled
    // first.
    EXPECT_EQ(cc_socket_select({}, &ready, -1), 0);  // an empty list never waits

    Record a(false);
    Record b(false);
    ASSERT_EQ(cc_socket_bind(&a.s, 0), 0);
    ASSERT_EQ(cc_socket_bind(&b.s, 0), 0);
    // The entries are copies that share the descriptors; a and b still close them. Listing a twice
    // separates the two counts below: 1 distinct handle is ready, but 2 matching entries are
    // copied.
    std::vector<cc_socket_t> list = {a.s, b.s, a.s};
    EXPECT_EQ(cc_socket_select(list, &ready, 0), 0);  // a poll: nothing there yet
    EXPECT_TRUE(ready.empty());

    TestSocket sender = BoundSocket(false);
    SendDatagram(sender, a.s.port, "x");
    EXPECT_EQ(cc_socket_select(list, &ready, kWaitMs), 1);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].fd, a.s.fd);
    EXPECT_EQ(ready[1].fd, a.s.fd);
    // Nobody has read the datagram, so the socket is still ready. The output list is optional.
    EXPECT_EQ(cc_socket_select(list, nullptr, 0), 1);
}

TEST(CcSocket, SelectWatchesAtMostSixtyFourHandles) {
    // Record can be neither copied nor moved, so the vector holds pointers that it can move when
    // it grows.
    std::vector<std::unique_ptr<Record>> records;
    std::vector<cc_socket_t> list;
    // One more than the limit: entries 0 to 63 are watched and entry 64, the only one that gets
    // data, is left out.
    for (int i = 0; i < 65; ++i) {
        records.push_back(std::make_unique<Record>(false));
        ASSERT_EQ(cc_socket_bind(&records.back()->s, 0), 0);
        list.push_back(records.back()->s);
    }
    TestSocket sender = BoundSocket(false);
    SendDatagram(sender, list.back().port, "x");
    // Waiting on the last socket alone proves that its datagram has arrived. Without this, the 0
    // below could just mean that the data was late.
    ASSERT_EQ(cc_socket_select(std::span(&list.back(), 1), nullptr, kWaitMs), 1);
    EXPECT_EQ(cc_socket_select(list, nullptr, 0), 0);
}

}  // namespace
}  // namespace ternlink::test
