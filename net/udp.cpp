// UDP messages: a receiving socket and two one-shot senders.
#include "base/stderr_writer.h"
#include "net/internal.h"
#include "net/tcpip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

using tcpip::LookupLock;
using base::UniqueFd;

namespace {

constexpr size_t kMaxHostName = 254;

int udp_protocol()
{
    const protoent *proto = getprotobyname("udp");
    return proto ? proto->p_proto : -1;
}

// Resolves host into address (port set by the caller) and finds the protocol;
// returns 0 or the error code. Look-ups run under the library lock.
int32_t resolve(const char *host, sockaddr_in &address, int &protocol)
{
    LookupLock lock(5);
    protocol = udp_protocol();
    if (protocol < 0)
        return TCPIP_ERR_PROTOCOL;
    const hostent *entry = host ? gethostbyname(host) : nullptr;
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
        return TCPIP_ERR_RESOLVE;
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    return 0;
}

// Sends text to host:port on a fresh socket, which is handed back for a reply.
int32_t send_datagram(const char *host, uint16_t port, const char *text, UniqueFd &sock)
{
    if (text == nullptr)
        return TCPIP_ERR_SEND;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    int protocol = -1;
    int32_t code = resolve(host, address, protocol);
    if (code != 0)
        return code;
    sock.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    if (sock.get() < 0)
        return TCPIP_ERR_SOCKET;
    ssize_t n = sendto(sock.get(), text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                       sizeof address);
    if (n < 0) {
        base::diagnostic("%s: error writing to UDP socket (%s:%u)\n", "tcpip", host, port);
        return TCPIP_ERR_SEND;
    }
    return 0;
}

// Waits for one datagram into buf, UDP_REPLY_TIMEOUT_MS at most in all: a
// lost datagram must not hang the caller, and a signal only shortens one
// poll of the wait, never restarts its limit. The receive is made only once
// poll says readable, and then without waiting.
int32_t receive_reply(int sock, char *buf, size_t size)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(UDP_REPLY_TIMEOUT_MS);
    pollfd waiting{sock, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int slice = static_cast<int>(left > 0 ? left : 0);
        int ready = poll(&waiting, 1, slice);
        if (ready == 0)
            return TCPIP_ERR_TIMEOUT;
        if (ready < 0 && errno != EINTR)
            return TCPIP_ERR_RECV;
        if (ready > 0) {
            ssize_t n = recv(sock, buf, size, MSG_DONTWAIT);
            if (n >= 0)
                return n == 0 ? TCPIP_ERR_CLOSED : 0;
            // Readable without a datagram to take (one dropped on its
            // checksum): wait on for the rest of the limit.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return TCPIP_ERR_RECV;
        }
        if (slice == 0)
            return TCPIP_ERR_TIMEOUT;
    }
}

}  // namespace

int UDP_CreateServerSocket(const char *host, uint16_t port, int32_t *err)
{
    int32_t code = 0;
    int protocol = -1;
    {
        LookupLock lock(5);
        protocol = udp_protocol();
        char own[257] = {};
        if (protocol < 0)
            code = TCPIP_ERR_PROTOCOL;
        else if (host == nullptr && gethostname(own, 256) != 0)
            code = TCPIP_ERR_HOSTNAME;
        const char *name = host ? host : own;
        // A name this long cannot be a host name; refuse it like any unresolvable one.
        if (code == 0 && (std::strlen(name) > kMaxHostName || gethostbyname(name) == nullptr))
            code = TCPIP_ERR_RESOLVE;
    }

    UniqueFd sock;
    if (code == 0)
        code = tcpip::bind_any(SOCK_DGRAM, protocol, port, "UDP_CreateServerSocket(): ", sock);
    if (err)
        *err = code;
    return code == 0 ? sock.release() : -1;
}

int32_t UDP_SingleCommand(const char *host, uint16_t port, const char *text)
{
    UniqueFd sock;
    return send_datagram(host, port, text, sock);
}

int32_t UDP_SingleRequest(const char *host, uint16_t port, const char *text, char *buf, int32_t size)
{
    UniqueFd sock;
    int32_t code = send_datagram(host, port, text, sock);
    if (code != 0)
        return code;
    if (buf == nullptr || size < 1)
        return TCPIP_ERR_RECV;
    std::memset(buf, 0, static_cast<size_t>(size));
    return receive_reply(sock.get(), buf, static_cast<size_t>(size));
}
