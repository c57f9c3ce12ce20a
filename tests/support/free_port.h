// Test and benchmark helpers: loopback addresses, a port to listen on and a
// port held as another program would hold it. Header-only and free of
// GoogleTest, so the benchmark programs use it too.
#ifndef VORNSIM_TESTS_SUPPORT_FREE_PORT_H
#define VORNSIM_TESTS_SUPPORT_FREE_PORT_H

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

// 127.0.0.1:port.
inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port on 127.0.0.1 that nothing listened on a moment ago (the kernel's
// pick for a socket bound to port 0), or 0 when none could be had.
inline uint16_t free_port()
{
    base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (!s.valid() || bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A socket listening on all local addresses at port, with address reuse as
// the server's own, as another program that holds the port would: the
// descriptor (the caller closes it), or -1 with errno set.
inline int listen_on_all(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(s, 1) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

}  // namespace testsupport

#endif
