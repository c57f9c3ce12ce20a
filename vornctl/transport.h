// vornctl's side of the line: its own connect, and requests and replies on
// one connection.
#ifndef VORNSIM_VORNCTL_TRANSPORT_H
#define VORNSIM_VORNCTL_TRANSPORT_H

#include "base/unique_fd.h"
#include "vornctl/common.h"
#include "vornctl/mode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vornctl {

// A connection to host:port, made as the network library's client makes one
// (the protocol "tcp" looked up, the host resolved to IPv4), or an invalid
// one. A failure is said in one line on standard error, with the address and
// the reason; nothing is said once the run is interrupted.
base::UniqueFd connect_to(const char *host, uint16_t port);

// One connection and what the server sent on it that is not read yet.
class Connection {
public:
    explicit Connection(base::UniqueFd fd) : fd_(std::move(fd)) {}
    // Sends text whole: 0, TCPIP_ERR_CLOSED (the server closed the
    // connection) or TCPIP_ERR_SEND.
    int32_t send(const std::string &text);
    // Waits up to limit (0: only looks) for the next byte of a reply. 0, or
    // TCPIP_ERR_TIMEOUT, TCPIP_ERR_CLOSED (the server closed the
    // connection), TCPIP_ERR_RECV (the receive failed, or the wait was
    // interrupted).
    int32_t read_byte(char *byte, Wait limit);
    // Waits up to limit (0: only looks) for a byte or the end of the stream
    // to be there for read_byte, reading nothing: 0 or as read_byte.
    int32_t wait_readable(Wait limit);

private:
    base::UniqueFd fd_;
    char buffer_[65536];
    size_t at_ = 0, end_ = 0;
};

// What a read gives for a reply that runs past the longest the protocol
// allows: a server that never ends its line would otherwise be read for ever.
constexpr int32_t kReplyTooLong = 1;

// A reply of the command port, with its CR LF: it ends with CR LF once
// nothing more is waiting.
int32_t read_reply(Connection &c, Wait limit, size_t longest, const std::string &request, std::string &reply);
// A reply line of the control channel, without its LF.
int32_t read_line(Connection &c, Wait limit, size_t longest, const std::string &request, std::string &line);

// Says in one line how the connection to the server of m failed with code;
// returns kFailed.
int fail(int32_t code, const Mode &m);

}  // namespace vornctl

#endif
