// The simulator's clock: motion passes that can be frozen, stepped and sped
// up or slowed down, and the scaled reply delay.
#include "simulator/instrument/clock.h"

#include "simulator/instrument/motion.h"
#include "util/utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLongestSliceUs = 100000;  // a scaled sleep looks at the scale this often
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

} // namespace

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

bool vorn_clock_sleep(int32_t ms, VornRealWait wait)
{
    if (ms <= 0)
        return true;
    if (!enabled.load(std::memory_order_relaxed) || scale.load() == 1.0) {
        if (wait != nullptr)
            return wait(std::chrono::milliseconds(ms));
        msleep(ms);
        return true;
    }
    // In slices, so that a new scale (or the end of a very slow one) applies soon.
    double left_us = ms * 1000.0;
    while (left_us > 0) {
        double s = scale.load();
        double real_us = std::min(left_us * s, kLongestSliceUs);
        std::chrono::duration<double, std::micro> real(real_us);
        if (wait == nullptr) {
            std::this_thread::sleep_for(real);
        } else if (auto whole = std::chrono::round<std::chrono::microseconds>(real); whole.count() > 0) {
            if (!wait(whole))
                return false;
        }
        left_us -= real_us / s;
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
