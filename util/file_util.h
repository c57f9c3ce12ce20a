// Internal to utils (not installed): small file helpers shared by the trace,
// log files and parameter files.
#ifndef VORNSIM_UTIL_FILE_UTIL_H
#define VORNSIM_UTIL_FILE_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace utils_internal {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Owns a descriptor until it is handed to a stream.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Locks the whole file for this process; waiting for another process's lock
// may be interrupted by a signal, so it is taken again.
inline int lock_whole_file(int fd)
{
    int rc;
    do
        rc = lockf(fd, F_LOCK, 0);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Copies text into a caller's buffer, which must hold it; returns the buffer.
inline char *copy_out(char *buf, const std::string &text)
{
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

} // namespace utils_internal

#endif
