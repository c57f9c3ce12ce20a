// Private base layer (header-only, never installed): the millisecond sleep
// behind msleep, qwk_msleep and the waits of the thread primitives.
#ifndef VORNSIM_BASE_SLEEP_H
#define VORNSIM_BASE_SLEEP_H

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace base {

// Sleeps ms milliseconds however often signals interrupt it (the rest the
// kernel reports is slept on); 0 or below returns at once.
inline void sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace base

#endif
