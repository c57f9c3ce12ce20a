// Test and benchmark helpers: loopback addresses and a port to listen on.
// Header-only and free of GoogleTest, so the benchmark programs use it too.
#ifndef VORNSIM_TESTS_SUPPORT_FREE_PORT_H
#define VORNSIM_TESTS_SUPPORT_FREE_PORT_H

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

} // namespace testsupport

#endif
