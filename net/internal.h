// Private helpers shared by the tcpip sources.
#ifndef VORNSIM_NET_INTERNAL_H
#define VORNSIM_NET_INTERNAL_H

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace tcpip {

// Owns one descriptor; closes it on destruction unless released.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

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

// Makes a socket of the given type and protocol in sock and binds it, with
// address reuse, to port on all local addresses. Returns 0, 10004 or 10005;
// a failed bind prints "<who>bind() failed, errno=N".
int32_t bind_any(int type, int protocol, uint16_t port, const char *who, UniqueFd &sock);

// The stop word in force (TCPIP_STOPWORD or the default).
const char *stopword();

} // namespace tcpip

#endif
