// Client requests: one-shot commands and line reads on kept connections.
#include "net/internal.h"
#include "net/tcpip.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

using base::UniqueFd;

int32_t TCPIP_SingleCommand(const char *host, uint16_t port, const char *command)
{
    char reply[1024];
    return TCPIP_SingleRequest(host, port, command, reply, sizeof reply);
}

int32_t TCPIP_SingleRequest(const char *host, uint16_t port, const char *command, char *buf, int32_t size)
{
    int32_t err = 0;
    UniqueFd sock(TCPIP_CreateClientSocket(host, port, &err));
    if (sock.get() < 0)
        return err;
    if (TCPIP_Send(sock.get(), command) != 0)
        return TCPIP_ERR_SEND;
    return TCPIP_Receive(sock.get(), buf, size);
}

int32_t TCPIP_Request(int sock, const char *command, char *buf, int32_t size)
{
    if (TCPIP_Send(sock, command) != 0)
        return TCPIP_ERR_SEND;
    return TCPIP_Receive(sock, buf, size);
}

int32_t TCPIP_Request2(int sock, const char *command, char *buf, int32_t size)
{
    return TCPIP_Request3(sock, command, buf, size, 5);
}

int32_t TCPIP_Request3(int sock, const char *command, char *buf, int32_t size, int32_t seconds)
{
    if (TCPIP_Send(sock, command) != 0)
        return TCPIP_ERR_SEND;
    return TCPIP_Receive3(sock, buf, size, seconds);
}

int32_t TCPIP_Receive2(int sock, char *buf, int32_t size) { return TCPIP_Receive3(sock, buf, size, 5); }

int32_t TCPIP_Receive3(int sock, char *buf, int32_t size, int32_t seconds)
{
    if (buf == nullptr || size < 1)
        return TCPIP_ERR_TIMEOUT;
    int32_t stored = 0;
    while (stored < size - 1) {
        char byte;
        if (TCPIP_ReadByte(sock, &byte, seconds) != 0 || byte == '\n' || byte == '\r')
            break;
        buf[stored++] = byte;
    }
    buf[stored] = '\0';
    return stored == 0 ? TCPIP_ERR_TIMEOUT : 0;
}

int32_t TCPIP_ReadByte(int sock, char *byte, int32_t seconds)
{
    // A wait that cannot even start has failed, like a select on a bad set.
    if (sock < 0 || seconds < 0)
        return TCPIP_ERR_CLOSED;
    if (byte == nullptr)
        return TCPIP_ERR_RECV;
    // poll, unlike select, has no limit on the descriptor number; its limit
    // is an int of milliseconds, so long waits go in slices.
    int64_t left_ms = static_cast<int64_t>(seconds) * 1000;
    pollfd waiting{sock, POLLIN, 0};
    int ready;
    for (;;) {
        int slice = static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
        ready = poll(&waiting, 1, slice);
        left_ms -= slice;
        if (ready != 0 || left_ms <= 0)
            break;
    }
    // A signal, or a descriptor that is not open: the wait failed.
    if (ready < 0 || (waiting.revents & POLLNVAL))
        return TCPIP_ERR_CLOSED;
    if (ready == 0)
        return TCPIP_ERR_TIMEOUT;
    ssize_t n;
    do
        n = recv(sock, byte, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : TCPIP_ERR_RECV;
}
