// Socket helpers: the only way the transport services create, connect, tune, bind,
// listen, accept, wait on, read, write and close their sockets (IPv4 only).
//
// Every helper but cc_socket_startup takes the record first. Helpers that only succeed
// or fail return 0 for success and 1 for failure; helpers that move data return a
// count or -1. Each failure a helper reports is logged once, by that helper, as an
// error line carrying "err=<code>" with the system's error code.
//
// The helpers keep no state apart from the start-up result and lock nothing: each
// service decides which of its threads may use and close its records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ternlink {

struct cc_socket_t {
    int32_t fd;     // -1: no socket
    char ip[32];    // terminated dotted IPv4 address, at most 31 characters
    uint16_t port;  // host order
};

// A record that holds no socket.
cc_socket_t cc_socket_empty();

// Starts the socket layer once per process; later calls return the first result.
int cc_socket_startup();
// Clears the record and creates a stream (tcp) or datagram socket. When start-up
// failed the record is left unchanged; when creation fails it holds no socket.
int cc_socket_init(cc_socket_t* s, bool tcp);
bool cc_socket_is_valid(const cc_socket_t* s);
// Closes the socket (if any) and clears the record. Only when no other thread can
// still use the descriptor.
void cc_socket_close(cc_socket_t* s);
// Wakes every thread blocked on the socket (receive, send, accept) and makes later
// calls fail at once; the descriptor stays open until cc_socket_close.
void cc_socket_shutdown(const cc_socket_t* s);

// Connects within 3 seconds, then turns on keep-alive, no-delay and quick
// acknowledgement. The record keeps the address (cut to 31 characters) and port
// whatever the outcome. A text that is not a dotted IPv4 address, or is longer than 31
// characters, is refused without any attempt.
int cc_socket_connect(cc_socket_t* s, const char* ip, uint16_t port);
// Keep-alive on stream sockets: first probe after 10 s idle, then every 1 s.
int cc_socket_keep_alive(const cc_socket_t* s);
int cc_socket_tcp_set_nodelay(const cc_socket_t* s, int on);
int cc_socket_tcp_set_quickack(const cc_socket_t* s);

// level and option are the platform's values (platform/socket.h).
int cc_socket_getsockopt(const cc_socket_t* s, int level, int option, void* value, uint32_t* length);
int cc_socket_setsockopt(const cc_socket_t* s, int level, int option, const void* value, uint32_t length);
void cc_socket_set_buffer_size(const cc_socket_t* s, int recvSize, int sendSize);

// Binds to the port on all local addresses; then ip is "0.0.0.0" and port the bound
// port (the one the system chose when 0 was asked for).
int cc_socket_bind(cc_socket_t* s, uint16_t port);
int cc_socket_listen(const cc_socket_t* s, int backlog);
// Fills client with the new socket and the peer's address and port, tuned as after a
// connect. Failure is quiet.
int cc_socket_accept(const cc_socket_t* s, cc_socket_t* client);

// Waits up to timeoutMs (negative: no limit) until records of the list can be read.
// At most 64 distinct handles are watched, in list order. Every record whose handle is
// ready is copied to ready (when given). Returns the number of ready handles, 0 or -1.
int cc_socket_select(std::span<const cc_socket_t> list, std::vector<cc_socket_t>* ready, int timeoutMs);

// -1 when the peer closed, the connection was aborted (both quiet) or on error.
int cc_socket_recv(const cc_socket_t* s, void* buffer, int length);
// One datagram; -1 for an empty one or on error. sender (optional) gets the sender's
// address and port and fd -1.
int cc_socket_recv_from(const cc_socket_t* s, void* buffer, int length, cc_socket_t* sender);
// The whole block, through interruptions and partial sends: length, or -1 when the
// connection failed. Quiet.
int cc_socket_send(const cc_socket_t* s, const void* data, int length);
// One datagram to dest's ip and port; failures are logged.
int cc_socket_send_to(const cc_socket_t* s, const void* data, int length, const cc_socket_t* dest);

int cc_socket_add_membership(const cc_socket_t* s, const char* group, int loopback);
int cc_socket_drop_membership(const cc_socket_t* s, const char* group);

}  // namespace ternlink
