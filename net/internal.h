// Private helpers shared by the tcpip sources.
#ifndef VORNSIM_NET_INTERNAL_H
#define VORNSIM_NET_INTERNAL_H

#include "base/unique_fd.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tcpip {

// Holds the library lock for a scope when it could be had within the retries;
// look-ups go on without it otherwise.
class LookupLock {
public:
    explicit LookupLock(int32_t retries);
    ~LookupLock();
    LookupLock(const LookupLock &) = delete;
    LookupLock &operator=(const LookupLock &) = delete;

private:
    bool held_;
};

// Backlog of every listening socket of the server.
constexpr int kListenBacklog = 128;

// Makes a socket of the given type and protocol in sock and binds it, with
// address reuse, to port on all local addresses. Returns 0, 10004 or 10005;
// a failed bind prints "<who>bind() failed, errno=N" (nothing when who is null).
int32_t bind_any(int type, int protocol, uint16_t port, const char *who, base::UniqueFd &sock);

// TCPIP_ServerAccept that gives the client's whole address, its port too.
int accept_peer(int sock, sockaddr_in *peer);

// TCPIP_Receive that also gives the number of bytes received (NUL bytes
// included), which the text alone cannot tell.
int32_t receive(int sock, char *buf, int32_t size, size_t *length);

// The stop word in force (TCPIP_STOPWORD or the default).
const char *stopword();

}  // namespace tcpip

#endif
