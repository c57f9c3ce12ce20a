// Private base layer (header-only, never installed): the millisecond sleep
// behind msleep, qwk_msleep and the waits of the thread primitives, and the
// end of a sleep that must not come late.
#ifndef VORNSIM_BASE_SLEEP_H
#define VORNSIM_BASE_SLEEP_H

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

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

// A sleep's wake-up comes late by the kernel's timer latency (tens of
// microseconds, over a hundred on a virtual machine), whatever the timer
// slack: a sleep that must end on time ends this much early, and the rest is
// spent in spin_until.
inline constexpr std::chrono::microseconds kWakeAhead{200};

// Spins on the clock until the instant; false as soon as stop() is true.
// It keeps the processor rather than yielding it: a yield to any other
// runnable thread, even a niced one, can cost a whole scheduler tick
// (4 ms), where the spin lasts at most kWakeAhead.
template <class Stop>
bool spin_until(std::chrono::steady_clock::time_point until, Stop stop)
{
    while (std::chrono::steady_clock::now() < until) {
        if (stop())
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

}  // namespace base

#endif
