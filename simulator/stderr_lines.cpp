// Lines for standard error that never make the program wait for it: a pipe
// that nobody drains, or whose reader has gone, must not stop the server.
#include "simulator/vornsim.h"
#include "util/utils.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex stderr_lock;
long dropped = 0;  // lines not written since the last report

long count_lines(const char *text, size_t size)
{
    long lines = 0;
    for (size_t i = 0; i < size; ++i)
        lines += text[i] == '\n';
    return lines + (size > 0 && text[size - 1] != '\n');
}

// True when standard error takes more bytes now without waiting.
bool writable()
{
    for (;;) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
    }
}

// Writes text while standard error takes it without waiting; false when some
// of it was left. A pipe with room takes a line of up to 4 KiB in one piece.
bool write_now(const char *text, size_t size)
{
    while (size > 0) {
        if (!writable())
            return false;
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void report(long lines)
{
    char text[96];
    std::snprintf(text, sizeof text, "standard error was not taking lines: %ld dropped", lines);
    adebug(VORNSIM_NAME, text);
}

} // namespace

void vorn_stderr(const char *text, size_t size)
{
    long to_report;
    {
        std::lock_guard<std::mutex> guard(stderr_lock);
        if (!write_now(text, size)) {
            dropped += count_lines(text, size);
            return;
        }
        to_report = std::exchange(dropped, 0);
    }
    // The lines come through again: say how many did not.
    if (to_report > 0)
        report(to_report);
}

void vorn_stderr_finish(void)
{
    long to_report;
    {
        std::lock_guard<std::mutex> guard(stderr_lock);
        to_report = std::exchange(dropped, 0);
        // The trace copies its records to standard error with a plain write:
        // when nobody takes them, the last records go to the trace file alone.
        if (!writable()) {
            int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, STDERR_FILENO);
                close(null);
            }
        }
    }
    if (to_report > 0)
        report(to_report);
}
