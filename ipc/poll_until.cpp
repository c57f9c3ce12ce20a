// Millisecond sleep and time-out polling for the semaphore waits.
#include "ipc/poll.h"

#include <cerrno>
#include <ctime>

namespace ptlib::internal {

void sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    timespec req{};
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timespec rem{};
    // A signal cuts the sleep short; carry on with what the kernel says is left.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

bool poll_until(int32_t timeout_ms, Attempt attempt, void *ctx, Sleeper sleeper)
{
    const int32_t step = timeout_ms / 20 > 50 ? timeout_ms / 20 : 50;
    int32_t remaining = timeout_ms;
    for (;;) {
        if (attempt(ctx))
            return true;
        const int32_t nap = remaining < step ? remaining : step;
        if (nap > 0)
            sleeper(nap);
        // Compared before subtracting so a very negative time-out cannot wrap.
        if (remaining < step)
            return false;
        remaining -= step;
    }
}

} // namespace ptlib::internal
