// Private base layer (header-only, never installed): writing to standard
// error without ever waiting for it, for a program that a pipe nobody drains
// must not stop. One instance per program; the trace copies its records
// through it once the program has switched it on.
#ifndef VORNSIM_BASE_STDERR_WRITER_H
#define VORNSIM_BASE_STDERR_WRITER_H

#include "base/write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace base {

class StderrWriter {
public:
    // Switches the writer on: looks once at what standard error is and picks
    // the cheapest write that cannot wait. Call at start, before the threads.
    void give_way()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (way_.load() == Way::off)
            way_.store(choose());
    }
    // True once a program has switched the writer on.
    bool giving_way() const { return way_.load(std::memory_order_relaxed) != Way::off; }

    // Writes text whole unless standard error would make it wait; false when
    // some of it was left, its lines then counted as dropped. Never waits,
    // switched on or not (until then, each write is preceded by a poll).
    bool write(const char *text, size_t size)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (write_now(text, size))
            return true;
        dropped_.fetch_add(count_lines(text, size), std::memory_order_relaxed);
        return false;
    }
    // The lines dropped since the last call.
    long take_dropped()
    {
        return dropped_.load(std::memory_order_relaxed) == 0 ? 0 : dropped_.exchange(0, std::memory_order_relaxed);
    }

private:
    // plain: a regular file or /dev/null, which take bytes without waiting;
    // own: a descriptor of our own onto a pipe, FIFO or terminal, opened
    // non-blocking; socket: sends that do not wait; polled: anything else,
    // and off, are asked first.
    enum class Way { off, plain, own, socket, polled };

    Way choose()
    {
        struct stat st{};
        if (fstat(STDERR_FILENO, &st) != 0)
            return Way::polled;
        if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)))
            return Way::plain;
        if (S_ISSOCK(st.st_mode))
            return Way::socket;
        // Never a regular file: a new open of one has its own offset and
        // would write over what the shared one writes.
        if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(STDERR_FILENO))) {
            // A new open file description: the one shared with the parent
            // (a shell's terminal, say) keeps its blocking mode.
            int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat mine{};
            if (fd >= 0 && fstat(fd, &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino) {
                fd_ = fd;
                return Way::own;
            }
            if (fd >= 0)
                close(fd);
        }
        return Way::polled;  // a FIFO without a reader, no /proc, a device
    }

    // True when standard error takes more bytes now without waiting.
    static bool writable()
    {
        for (;;) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            int ready = poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            return ready == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
        }
    }

    // One write in the chosen way; -1 with EAGAIN where it would wait.
    ssize_t write_once(Way way, const char *text, size_t size)
    {
        switch (way) {
        case Way::plain:
            return ::write(STDERR_FILENO, text, size);
        case Way::own:
            return ::write(fd_, text, size);
        case Way::socket:
            return ::send(STDERR_FILENO, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::off:
        case Way::polled:
            break;
        }
        if (!writable()) {
            errno = EAGAIN;
            return -1;
        }
        return ::write(STDERR_FILENO, text, size);
    }

    // A pipe with room takes a line of up to 4 KiB in one piece.
    bool write_now(const char *text, size_t size)
    {
        Way way = way_.load(std::memory_order_relaxed);
        return write_all_with([this, way](const char *p, size_t n) { return write_once(way, p, n); }, text, size);
    }

    static long count_lines(const char *text, size_t size)
    {
        long lines = 0;
        for (size_t i = 0; i < size; ++i)
            lines += text[i] == '\n';
        return lines + (size > 0 && text[size - 1] != '\n');
    }

    std::mutex lock_;  // one line at a time, whole
    std::atomic<Way> way_{Way::off};
    int fd_ = -1;  // Way::own's descriptor, kept for the whole run
    std::atomic<long> dropped_{0};
};

// The program's one writer.
inline StderrWriter stderr_writer;

} // namespace base

#endif
