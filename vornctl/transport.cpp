// vornctl's side of the line: its own connect, and requests and replies on
// one connection.
#include "vornctl/transport.h"

#include "base/errno_text.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vornctl {
namespace {

const char kProtocols[] = "/etc/protocols";

const char *code_text(int32_t code)
{
    return code >= TCPIP_ERR_GENERIC && code <= TCPIP_ERR_LAST ? tcpip_errstr[code - 10000] : "tcpip: unknown error";
}

// A send or receive that failed because the server had closed the connection.
bool closed_by_server(int error) { return error == ECONNRESET || error == EPIPE; }

// The failed step of a connect, with the reason when there is one.
base::UniqueFd refused(int32_t code, const char *host, uint16_t port, int reason = 0)
{
    if (interrupted.load())
        return base::UniqueFd();
    char text[128];
    if (reason != 0)
        std::fprintf(stderr, "vornctl: %s: %s port %u: %s\n", code_text(code), host, port,
                     base::errno_text(reason, text, sizeof text));
    else
        std::fprintf(stderr, "vornctl: %s: %s port %u\n", code_text(code), host, port);
    return base::UniqueFd();
}

// After the protocol look-up failed: why, and what mends it. The system
// reads protocol names from /etc/protocols, which a minimal machine may lack.
void explain_unknown_tcp()
{
    if (interrupted.load())
        return;
    const char *why = access(kProtocols, F_OK) != 0 && errno == ENOENT ? "is missing" : "does not name it";
    std::fprintf(stderr, "vornctl: the protocol 'tcp' is unknown: %s %s (Debian package netbase)\n", kProtocols, why);
}

}  // namespace

base::UniqueFd connect_to(const char *host, uint16_t port)
{
    const protoent *tcp = getprotobyname("tcp");
    if (tcp == nullptr) {
        base::UniqueFd none = refused(TCPIP_ERR_PROTOCOL, host, port);
        explain_unknown_tcp();
        return none;
    }
    const int protocol = tcp->p_proto;
    const hostent *found = gethostbyname(host);
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr)
        return refused(TCPIP_ERR_RESOLVE, host, port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::memcpy(&address.sin_addr, found->h_addr_list[0], sizeof address.sin_addr);

    // Only an attempt cut short by a signal is worth repeating; a refusal
    // will not change, and an interrupted watch gives up at once.
    for (int attempt = 0;; ++attempt) {
        base::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
        if (!sock.valid())
            return refused(TCPIP_ERR_SOCKET, host, port);
        if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return sock;
        const int reason = errno;
        if (reason != EINTR || attempt == 2 || interrupted.load())
            return refused(TCPIP_ERR_CONNECT, host, port, reason);
        msleep(300);
    }
}

int32_t Connection::send(const std::string &text)
{
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(fd_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 && closed_by_server(errno) ? TCPIP_ERR_CLOSED : TCPIP_ERR_SEND;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int32_t Connection::read_byte(char *byte, Wait limit)
{
    if (at_ < end_) {
        *byte = buffer_[at_++];
        return 0;
    }
    if (int32_t code = wait_readable(limit))
        return code;
    ssize_t n;
    do
        n = recv(fd_.get(), buffer_, sizeof buffer_, 0);
    while (n < 0 && errno == EINTR && !interrupted.load());
    if (n > 0) {
        at_ = 1;
        end_ = static_cast<size_t>(n);
        *byte = buffer_[0];
        return 0;
    }
    return n == 0 || closed_by_server(errno) ? TCPIP_ERR_CLOSED : TCPIP_ERR_RECV;
}

int32_t Connection::wait_readable(Wait limit)
{
    if (at_ < end_)
        return 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + limit;
    pollfd waiting{fd_.get(), POLLIN, 0};
    for (;;) {
        auto left = std::max(Wait(0), std::chrono::duration_cast<Wait>(until - Clock::now()));
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        int ready = ppoll(&waiting, 1, &wait, nullptr);
        if (ready > 0)
            return 0;
        if (ready == 0)
            return TCPIP_ERR_TIMEOUT;
        if (errno != EINTR || interrupted.load())
            return TCPIP_ERR_RECV;
    }
}

// A reply may quote a request that itself held CR LF, but the server sends
// each reply whole. A close before the CR LF cuts the reply short, unless
// the reply is the request itself: the stop word's echo, after which the
// server closes.
int32_t read_reply(Connection &c, Wait limit, size_t longest, const std::string &request, std::string &reply)
{
    reply.clear();
    for (;;) {
        if (reply.size() > longest)
            return kReplyTooLong;
        bool complete = reply.ends_with("\r\n");
        char byte;
        int32_t code = c.read_byte(&byte, complete ? Wait(0) : limit);
        if (code == TCPIP_ERR_TIMEOUT && complete)
            return 0;
        if (code == TCPIP_ERR_CLOSED && (complete || (!reply.empty() && reply == request)))
            return 0;  // the peer closed after its reply (as after the stop word)
        if (code != 0)
            return code;
        reply += byte;
    }
}

int32_t read_line(Connection &c, Wait limit, size_t longest, const std::string &, std::string &line)
{
    line.clear();
    for (;;) {
        char byte;
        if (int32_t code = c.read_byte(&byte, limit))
            return code;
        if (byte == '\n')
            return 0;
        if (line.size() == longest)
            return kReplyTooLong;
        line += byte;
    }
}

int fail(int32_t code, const Mode &m)
{
    // vornctl reads its replies itself and says a close plainly.
    if (code == kReplyTooLong)
        std::fprintf(stderr, "vornctl: the reply runs past the %zu bytes a reply of %s may have\n", m.longest_reply,
                     m.name);
    else if (code == TCPIP_ERR_CLOSED)
        std::fprintf(stderr, "vornctl: the server closed the connection\n");
    else
        std::fprintf(stderr, "vornctl: %s\n", code_text(code));
    return kFailed;
}

}  // namespace vornctl
