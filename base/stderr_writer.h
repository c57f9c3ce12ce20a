// Private base layer (header-only, never installed): writing to standard
// error without ever waiting for it, for a program that a pipe nobody drains
// must not stop. One instance per program; the trace copies its records, and
// the libraries write their diagnostics, through it once the program has
// switched it on.
#ifndef VORNSIM_BASE_STDERR_WRITER_H
#define VORNSIM_BASE_STDERR_WRITER_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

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
    // A terminal or socket may take part of a line: the rest of that line is
    // kept and goes out before anything else, so that lines never run into
    // each other; until it has gone, the line counts as dropped.
    bool write(const char *text, size_t size)
    {
        std::lock_guard<std::mutex> guard(lock_);
        Way way = way_.load(std::memory_order_relaxed);
        if (!finish_rest(way)) {
            dropped_.fetch_add(count_lines(text, size), std::memory_order_relaxed);
            return false;
        }
        size_t sent = write_some(way, text, size);
        if (sent == size)
            return true;
        const char *cut = text + sent;
        long lost = count_lines(cut, size - sent);
        if (sent > 0 && text[sent - 1] != '\n') {
            // The line cut here: its rest up to its line feed is kept, the
            // lines after it are dropped.
            const void *feed = std::memchr(cut, '\n', size - sent);
            size_t rest = feed ? static_cast<size_t>(static_cast<const char *>(feed) + 1 - cut) : size - sent;
            // A line cut and marked is lost for good; one kept whole is
            // counted only until its rest has gone.
            rest_counted_ = keep_rest(cut, rest);
        }
        dropped_.fetch_add(lost, std::memory_order_relaxed);
        return false;
    }
    // The lines dropped since the last call (a line whose rest is still
    // kept among them: it stays counted, even if its rest goes out later).
    long take_dropped()
    {
        if (dropped_.load(std::memory_order_relaxed) == 0)
            return 0;
        std::lock_guard<std::mutex> guard(lock_);
        rest_counted_ = false;
        return dropped_.exchange(0, std::memory_order_relaxed);
    }

private:
    // plain: a regular file or /dev/null, which take bytes without waiting;
    // own: a descriptor of our own onto a pipe, FIFO or terminal, opened
    // non-blocking; socket: sends that do not wait; polled: anything else,
    // and off, are asked first.
    enum class Way { off, plain, own, socket, polled };

    Way choose()
    {
        struct stat st {};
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
            struct stat mine {};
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

    // Writes as much of text as goes now (a pipe with room takes a line of
    // up to 4 KiB in one piece); the number of bytes that went.
    size_t write_some(Way way, const char *text, size_t size)
    {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = write_once(way, text + sent, size - sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        return sent;
    }

    // Keeps the rest of a cut line; one longer than the room kept is cut
    // where the room ends and marked so, still ending its line. True when
    // kept whole.
    bool keep_rest(const char *rest, size_t size)
    {
        static constexpr char kMark[] = " [cut]\n";
        constexpr size_t kRoom = sizeof rest_ - (sizeof kMark - 1);
        rest_size_ = 0;
        rest_sent_ = 0;
        for (; rest_size_ < size && rest_size_ < kRoom; ++rest_size_)
            rest_[rest_size_] = rest[rest_size_];
        if (rest_size_ == size)
            return true;
        for (char c : std::string_view(kMark))
            rest_[rest_size_++] = c;
        return false;
    }

    // Sends what is left of a cut line; true once nothing is left of it (it
    // is then no longer counted as dropped, unless that count was taken).
    bool finish_rest(Way way)
    {
        if (rest_sent_ == rest_size_)
            return true;
        rest_sent_ += write_some(way, rest_ + rest_sent_, rest_size_ - rest_sent_);
        if (rest_sent_ < rest_size_)
            return false;
        if (rest_counted_) {
            dropped_.fetch_sub(1, std::memory_order_relaxed);
            rest_counted_ = false;
        }
        return true;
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
    // The rest of a line that went out in part; the program's lines are far
    // shorter than this.
    char rest_[8192] = {};
    size_t rest_size_ = 0, rest_sent_ = 0;
    bool rest_counted_ = false;  // its line is in dropped_
};

// The program's one writer.
inline StderrWriter stderr_writer;

// Text for standard error (whole lines): through the writer once the program
// has switched it on, else on the stdio stream as ever.
inline void stderr_text(const char *text, size_t size)
{
    if (stderr_writer.giving_way())
        stderr_writer.write(text, size);
    else
        std::fwrite(text, 1, size, stderr);
}

// A diagnostic line, formatted as by printf, for standard error as above.
__attribute__((format(printf, 1, 2))) inline void diagnostic(const char *format, ...)
{
    char line[1024];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
        stderr_text(line, static_cast<size_t>(n));
    } else if (n >= 0) {
        std::string longer(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(longer.data(), longer.size(), format, again);
        stderr_text(longer.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace base

#endif
