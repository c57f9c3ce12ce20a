// Private base layer (header-only, never installed): writing a whole buffer
// to a descriptor.
#ifndef VORNSIM_BASE_WRITE_ALL_H
#define VORNSIM_BASE_WRITE_ALL_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace base {

// Writes all of data through write_some(data, size), a write(2)-like call,
// resuming after signals and short writes. False when a call fails (errno
// tells why) or writes nothing.
template <typename WriteSome>
bool write_all_with(WriteSome write_some, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write_some(data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes all of data to fd, as above.
inline bool write_all(int fd, const char *data, size_t size)
{
    return write_all_with([fd](const char *p, size_t n) { return ::write(fd, p, n); }, data, size);
}

}  // namespace base

#endif
