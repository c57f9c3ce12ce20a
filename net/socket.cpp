// Server and client sockets, whole sends and single receives.
#include "base/errno_text.h"
#include "base/stderr_writer.h"
#include "net/internal.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

using tcpip::LookupLock;
using base::UniqueFd;

namespace {

// Protocol number of "tcp", or -1. Caller holds the lookup lock (if it could).
int tcp_protocol()
{
    // The entry returned lives in storage that later look-ups may overwrite, so only the number is
    // taken out, while the lock is held.
    const protoent *proto = getprotobyname("tcp");
    return proto ? proto->p_proto : -1;
}

// Waits up to limit_ms for the peer to close the connection, dropping
// whatever else it sends; returns at once when it is closed or fails.
void await_close(int sock, int limit_ms)
{
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so neither signals nor a peer that keeps sending can stretch the
    // wait.
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(limit_ms);
    char scrap[256];
    for (;;) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as 0 and ending early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return;
        pollfd waiting{sock, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;  // with what is left of the limit
        if (ready <= 0)
            return;
        // Readiness can be gone by the time of the read; without MSG_DONTWAIT the call could then
        // block past the limit. EAGAIN just goes round again.
        ssize_t n = recv(sock, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

}  // namespace

int32_t tcpip::bind_any(int type, int protocol, uint16_t port, const char *who, UniqueFd &sock)
{
    sock.reset(socket(AF_INET, type | SOCK_CLOEXEC, protocol));
    if (sock.get() < 0)
        return TCPIP_ERR_SOCKET;
    int one = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int e = errno;
        if (who)
            base::diagnostic("%sbind() failed, errno=%d\n", who, e);
        sock.reset();
        errno = e;
        return TCPIP_ERR_BIND;
    }
    return 0;
}

// Each step runs only while code is 0, so err gets the first failure. On success the caller owns
// the descriptor.
int TCPIP_CreateServerSocket(uint16_t port, int32_t *err)
{
    int32_t code = 0;
    // One byte more than gethostname may fill, and zeroed, so the name is terminated even when it
    // is cut off.
    char host[257] = {};
    if (gethostname(host, 256) != 0)
        code = TCPIP_ERR_HOSTNAME;

    int protocol = -1;
    if (code == 0) {
        // Six tries with five one-second sleeps between them at most; the scope releases the lock
        // before the bind.
        LookupLock lock(5);
        protocol = tcp_protocol();
        if (protocol < 0)
            code = TCPIP_ERR_PROTOCOL;
        // The own name is only required to resolve; the socket binds to all addresses.
        else if (gethostbyname(host) == nullptr)
            code = TCPIP_ERR_RESOLVE;
    }

    UniqueFd sock;
    if (code == 0)
        code = tcpip::bind_any(SOCK_STREAM, protocol, port, "tcpip: ", sock);
    if (code == 0 && listen(sock.get(), tcpip::kListenBacklog) != 0)
        code = TCPIP_ERR_LISTEN;

    if (err)
        *err = code;
    return code == 0 ? sock.release() : -1;
}

int tcpip::accept_peer(int sock, sockaddr_in *peer)
{
    socklen_t length = sizeof *peer;
    int conn;
    do
        conn = accept4(sock, reinterpret_cast<sockaddr *>(peer), &length, SOCK_CLOEXEC);
    while (conn < 0 && errno == EINTR);
    return conn;
}

int TCPIP_ServerAccept(int sock, TcpipOkEntry *client)
{
    sockaddr_in peer{};
    int conn = tcpip::accept_peer(sock, &peer);
    if (conn >= 0 && client)
        std::memcpy(client->address, &peer.sin_addr.s_addr, 4);
    return conn;
}

int TCPIP_CreateClientSocket(const char *host, uint16_t port, int32_t *err)
{
    int32_t code = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);

    int protocol = -1;
    {
        LookupLock lock(5);
        protocol = tcp_protocol();
        if (protocol < 0) {
            code = TCPIP_ERR_PROTOCOL;
        } else {
            const hostent *entry = host ? gethostbyname(host) : nullptr;
            if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
                code = TCPIP_ERR_RESOLVE;
            else
                std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
        }
    }

    UniqueFd sock;
    char text[128];
    for (int attempt = 0; code == 0 && attempt < 3; ++attempt) {
        if (attempt > 0)
            msleep(300);
        sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
        if (sock.get() < 0) {
            base::diagnostic("%s: socket() failed (%s)\n", "TCPIP_CreateClientSocket",
                             base::errno_text(errno, text, sizeof text));
            code = TCPIP_ERR_SOCKET;
            break;
        }
        if (connect(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            break;
        int e = errno;
        base::diagnostic("%s: connect() failed (%s)\n", "TCPIP_CreateClientSocket",
                         base::errno_text(e, text, sizeof text));
        sock.reset();
        // Only an interrupted attempt is worth repeating; a refusal will not change.
        if (e != EINTR || attempt == 2)
            code = TCPIP_ERR_CONNECT;
        if (e != EINTR)
            break;
    }

    if (err)
        *err = code;
    return code == 0 ? sock.release() : -1;
}

int32_t TCPIP_Send(int sock, const char *text)
{
    if (text == nullptr)
        return TCPIP_ERR_SEND;
    size_t length = std::strlen(text);
    size_t sent = 0;
    while (sent < length) {
        // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer into
        // an error instead of a SIGPIPE that could end the process.
        ssize_t n = send(sock, text + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return TCPIP_ERR_SEND;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int32_t tcpip::receive(int sock, char *buf, int32_t size, size_t *length)
{
    *length = 0;
    if (buf == nullptr || size < 1)
        return TCPIP_ERR_RECV;
    std::memset(buf, 0, static_cast<size_t>(size));
    ssize_t n;
    do
        n = recv(sock, buf, static_cast<size_t>(size - 1), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return TCPIP_ERR_RECV;
    *length = static_cast<size_t>(n);
    return n == 0 ? TCPIP_ERR_CLOSED : 0;
}

int32_t TCPIP_Receive(int sock, char *buf, int32_t size)
{
    size_t length;
    return tcpip::receive(sock, buf, size, &length);
}

// Returns 1 once connected, whatever becomes of the word, and 0 otherwise;
// TCPIP_TerminateServerThread ignores this and watches the running word instead.
int32_t TCPIP_SendFinito(const char *host, uint16_t port)
{
    int32_t err = 0;
    UniqueFd sock(TCPIP_CreateClientSocket(host, port, &err));
    if (sock.get() < 0)
        return 0;
    const char *word = tcpip::stopword();
    TCPIP_Send(sock.get(), word);
    char reply[1024];
    TCPIP_Receive(sock.get(), reply, sizeof reply);
    // The server closes the connection right after its answer: the word goes
    // once more as soon as it has, or after 50 ms at the most.
    await_close(sock.get(), 50);
    // The peer may already have closed, so a failure here is ordinary and is ignored.
    TCPIP_Send(sock.get(), word);
    return 1;
}
