// Time-out polling for the semaphore waits.
#include "ipc/poll_until.h"

namespace ptlib::internal {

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

}  // namespace ptlib::internal
