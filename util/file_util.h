// Internal to utils (not installed): small file and formatting helpers shared
// by the trace, log files, parameter files and text formatters.
#ifndef VORNSIM_UTIL_FILE_UTIL_H
#define VORNSIM_UTIL_FILE_UTIL_H

#include "base/unique_fd.h"
#include "base/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace utils_internal {

// Locks the whole file for the open file description of fd (type F_RDLCK or
// F_WRLCK), waiting while a conflicting lock is held; a wait cut short by a
// signal is resumed. Such a lock excludes every other open of the file, in
// this process or another, and conflicts with other programs' lockf and
// fcntl locks; closing some other descriptor of the same file does not drop
// it. It lasts until the last descriptor of this open is closed.
inline int lock_whole_file(int fd, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, F_OFD_SETLKW, &whole);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Opens path (flags plus O_NOCTTY and O_CLOEXEC; created with mode) and locks
// the whole file (lock_whole_file) for as long as the descriptor stays open.
// The writers keep it to the end and close it with close(), whose failure is
// theirs. With regular_only anything but a regular file is refused (opened
// without waiting, so a FIFO cannot block the caller) and nothing is locked.
// An invalid descriptor when the file cannot be had.
inline base::UniqueFd open_locked(const char *path, int flags, mode_t mode, short lock, bool regular_only)
{
    if (regular_only)
        flags |= O_NONBLOCK;
    base::UniqueFd fd(open(path, flags | O_NOCTTY | O_CLOEXEC, mode));
    struct stat st {};
    if (fd.valid() && regular_only && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    if (fd.valid())
        lock_whole_file(fd.get(), lock);
    return fd;
}

using base::write_all;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats into a caller's buffer, which must hold the whole result (it is
// measured first, never cut); an unusable or null format gives the empty
// text. Returns the buffer (null, writing nothing, for a null buffer).
template <typename... Args>
char *format_into(char *buf, const char *format, Args... args)
{
    if (buf == nullptr)
        return nullptr;
    if (format == nullptr)
        format = "";
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0)
        buf[0] = '\0';
    else
        std::snprintf(buf, static_cast<size_t>(n) + 1, format, args...);
    return buf;
}
#pragma GCC diagnostic pop

// Copies text into a caller's buffer, which must hold it; returns the buffer
// (null, writing nothing, for a null buffer).
inline char *copy_out(char *buf, const std::string &text)
{
    if (buf == nullptr)
        return nullptr;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

}  // namespace utils_internal

#endif
