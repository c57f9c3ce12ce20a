// Private base layer (header-only, never installed): writing a whole buffer
// to a descriptor.
#ifndef VORNSIM_BASE_WRITE_ALL_H
#define VORNSIM_BASE_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace base {

// Writes all of data, resuming after signals and short writes. False when
// a write fails (errno tells why) or writes nothing.
inline bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace base

#endif
