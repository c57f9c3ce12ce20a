// The simulator's clock: motion passes that can be frozen, stepped and sped
// up or slowed down, and the scaled reply delay.
#include "simulator/instrument/clock.h"

#include "base/sleep.h"
#include "simulator/instrument/motion.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLongestSliceNs = 1e8;     // a scaled sleep looks at the scale this often
constexpr double kMostPassesOwed = 100000;  // a longer stall is not caught up

const auto kStart = Clock::now();

std::atomic<bool> enabled{false};
std::atomic<double> scale{1.0};

// Serialises motion passes with steps and position writes from the control
// channel, so neither loses the other's update; guards the fields below. A
// pass draws under it (docs/ARCHITECTURE.md has every lock in its order).
std::mutex motion_lock;
bool frozen = false;
Clock::time_point last_pass;
double owed = 0;  // passes owed at a scale other than 1 (fraction carried)

void restart_owing() { last_pass = Clock::now(), owed = 0; }

// Sleeps until the instant, through the wait when there is one. Without, on
// CLOCK_MONOTONIC, the clock steady_clock reads: to the instant itself, so
// that the sleep does not start late by the time it took to get here.
bool sleep_until(VornInstant until, VornRealWait wait)
{
    if (wait != nullptr)
        return wait(until);
    // Asleep to just before the instant, then spinning to it: the wake-up's
    // latency would otherwise come on top.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((until - base::kWakeAhead).time_since_epoch());
    timespec at{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return base::spin_until(until, [] { return false; });
}

}  // namespace

void vorn_clock_enable(void)
{
    std::lock_guard<std::mutex> guard(motion_lock);
    restart_owing();
    enabled.store(true);
}

void vorn_motion_pass(void)
{
    if (!enabled.load(std::memory_order_relaxed)) {
        vorn_tick();
        return;
    }
    std::lock_guard<std::mutex> guard(motion_lock);
    Clock::time_point now = Clock::now();
    double s = scale.load();
    long passes = 1;  // at scale 1 exactly as without the channel: one per pass of the loop
    if (frozen) {
        passes = 0;
    } else if (s != 1.0) {
        owed += std::chrono::duration<double, std::milli>(now - last_pass).count() / (kVornPassMs * s);
        owed = std::min(owed, kMostPassesOwed);
        passes = static_cast<long>(owed);
        owed -= static_cast<double>(passes);
    }
    last_pass = now;
    for (long i = 0; i < passes; ++i)
        vorn_tick();
}

bool vorn_clock_sleep(VornInstant from, int32_t ms, VornRealWait wait)
{
    if (ms <= 0)
        return true;
    if (!enabled.load(std::memory_order_relaxed) || scale.load() == 1.0)
        return sleep_until(from + std::chrono::milliseconds(ms), wait);
    // In slices, so that a new scale (or the end of a very slow one) applies
    // soon; each ends where the one before should have ended, so that late
    // wake-ups do not add up.
    double left_ns = ms * 1e6;
    VornInstant until = from;
    while (left_ns > 0) {
        double s = scale.load();
        double real_ns = left_ns * s;
        // The last slice, give or take the rounding to whole nanoseconds.
        if (real_ns < kLongestSliceNs + 0.5) {
            left_ns = 0;
        } else {
            real_ns = kLongestSliceNs;
            left_ns -= real_ns / s;
        }
        until += std::chrono::nanoseconds(std::llround(real_ns));
        if (!sleep_until(until, wait))
            return false;
    }
    return true;
}

bool vorn_clock_set_scale(double value)
{
    if (!(value >= kVornLeastScale && value <= kVornMostScale))
        return false;
    std::lock_guard<std::mutex> guard(motion_lock);
    scale.store(value);
    restart_owing();
    return true;
}

double vorn_clock_scale(void) { return scale.load(); }

void vorn_clock_freeze(bool value)
{
    std::lock_guard<std::mutex> guard(motion_lock);
    frozen = value;
    restart_owing();
}

bool vorn_clock_frozen(void)
{
    std::lock_guard<std::mutex> guard(motion_lock);
    return frozen;
}

void vorn_clock_step(int32_t n)
{
    std::lock_guard<std::mutex> guard(motion_lock);
    for (int32_t i = 0; i < n; ++i)
        vorn_tick();
}

void vorn_clock_set_position(VornWord &axis, int32_t value)
{
    std::lock_guard<std::mutex> guard(motion_lock);
    write_state(axis, value);
}

double vorn_uptime(void) { return std::chrono::duration<double>(Clock::now() - kStart).count(); }
