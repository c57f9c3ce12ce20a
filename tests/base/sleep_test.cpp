// The millisecond sleep of the base layer and the two public functions that
// are it, msleep (utils) and qwk_msleep (qvl): each sleeps at least the time
// asked, however often signals cut it short, and nothing for 0 or less. One
// table of cases, checked for each of them.
#include <gtest/gtest.h>

#include "base/sleep.h"
#include "toolkit/qvl.h"
#include "util/utils.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A sleep of ms, with SIGUSR1 sent to the sleeper every signal_every ms
// while it lasts (0: no signals).
struct Case {
    int ms;
    int signal_every;
};
const Case kCases[] = {
    {300, 20},  // cut short again and again
    {500, 60},  // cut short now and then
    {1030, 0},  // whole seconds and a rest
};
// Sleeps that return at once.
const int kNothing[] = {0, -5, -50};

void on_signal(int) {}

// One case of the table in the calling thread: the sleep, and the signals
// from a thread of its own; how long it slept.
Clock::duration sleep_with_signals(void (*sleep)(int ms), const Case &c)
{
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pest;
    if (c.signal_every > 0)
        pest = std::thread([&] {
            for (int i = 0; i < 200 && !stop; ++i) {
                std::this_thread::sleep_for(milliseconds(c.signal_every));
                if (!stop)
                    pthread_kill(sleeper, SIGUSR1);
            }
        });
    const auto t0 = Clock::now();
    sleep(c.ms);
    const auto slept = Clock::now() - t0;
    stop = true;
    if (pest.joinable())
        pest.join();
    return slept;
}

// The table's checks for one sleep function; its cases sleep side by side,
// each in a thread of its own, its signals sent to that thread.
void expect_sleeps_as_asked(void (*sleep)(int ms))
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: nanosleep is cut short
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Clock::duration slept[std::size(kCases)];
    std::thread sleepers[std::size(kCases)];
    for (size_t i = 0; i < std::size(kCases); ++i)
        sleepers[i] = std::thread([&, i] { slept[i] = sleep_with_signals(sleep, kCases[i]); });
    for (std::thread &t : sleepers)
        t.join();
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case &c = kCases[i];
        // Lower bound only: a sleep never ends early, however loaded the machine.
        EXPECT_GE(slept[i], milliseconds(c.ms)) << c.ms << " ms, a signal every " << c.signal_every << " ms";
    }
    sigaction(SIGUSR1, &old, nullptr);

    const auto t0 = Clock::now();
    for (int ms : kNothing)
        sleep(ms);
    EXPECT_LT(Clock::now() - t0, milliseconds(500));
}

TEST(Sleep, BaseSleepMs)
{
    expect_sleeps_as_asked([](int ms) { base::sleep_ms(ms); });
}

TEST(Sleep, Msleep)
{
    expect_sleeps_as_asked([](int ms) { msleep(ms); });
}

TEST(Sleep, QwkMsleep)
{
    expect_sleeps_as_asked([](int ms) { qwk_msleep(ms); });
}

}  // namespace

// The last stretch of a sleep that must not end late: never before its
// instant, and over at once when the stop comes.
TEST(Sleep, SpinUntilEndsAtItsInstantOrAtTheStop)
{
    for (auto ahead : {milliseconds(0), milliseconds(5), milliseconds(30)}) {
        Clock::time_point until = Clock::now() + ahead;
        int asked = 0;
        EXPECT_TRUE(base::spin_until(until, [&] { return ++asked < 0; }));
        EXPECT_GE(Clock::now(), until);
    }
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(20));
        stop.store(true);
    });
    // A stop never coming would hold it the whole hour.
    EXPECT_FALSE(base::spin_until(Clock::now() + std::chrono::hours(1), [&] { return stop.load(); }));
    stopper.join();
}
