// Environment, integer, formatting and sleep helpers.
#include "util/utils.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <pthread.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Env, FallbacksAndEmptyValuesCountAsSet)
{
    unsetenv("VORNSIM_T_A");
    unsetenv("VORNSIM_T_B");
    EXPECT_STREQ(genv2("VORNSIM_T_A", "fb"), "fb");
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "fb");
    setenv("VORNSIM_T_B", "second", 1);
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "second");
    setenv("VORNSIM_T_A", "", 1);
    EXPECT_STREQ(genv2("VORNSIM_T_A", "fb"), "");
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "");
    // Returned by reference, not copied.
    EXPECT_EQ(genv2("VORNSIM_T_B", "fb"), std::getenv("VORNSIM_T_B"));
    unsetenv("VORNSIM_T_A");
    unsetenv("VORNSIM_T_B");
}

TEST(Integers, MinMaxAndClamping)
{
    struct { int32_t in, clamped; } cases[] = {
        {-5, 0}, {0, 0}, {512, 512}, {1023, 1023}, {1024, 1023}, {INT32_MIN, 0}, {INT32_MAX, 1023},
    };
    for (auto c : cases) {
        EXPECT_EQ(imin(1023, imax(0, c.in)), c.clamped) << c.in;
        EXPECT_GE(imax(1, c.in), 1);
    }
    EXPECT_EQ(imin(-3, 4), -3);
    EXPECT_EQ(imax(-3, 4), 4);
}

TEST(Integers, ItosFormatsIntoCallerBuffer)
{
    char buf[32];
    EXPECT_EQ(itos(buf, "%d", -2147483647 - 1), buf);
    EXPECT_STREQ(buf, "-2147483648");
    EXPECT_STREQ(itos(buf, "%05d", 42), "00042");
    EXPECT_STREQ(itos(buf, "%x", 255), "ff");
    // The caller's buffer is the only limit: nothing is cut.
    char wide[400];
    EXPECT_EQ(std::string(itos(wide, "%300d", 5)), std::string(299, ' ') + "5");
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(Sleep, NonPositiveReturnsAtOnce)
{
    auto start = std::chrono::steady_clock::now();
    msleep(0);
    msleep(-5);
    EXPECT_LT(elapsed_ms(start), 1000);
}

void on_signal(int) {}

TEST(Sleep, SignalDoesNotShortenTheSleep)
{
    struct sigaction action{};
    action.sa_handler = on_signal;  // no SA_RESTART: nanosleep reports EINTR
    struct sigaction old{};
    sigaction(SIGUSR1, &action, &old);
    pthread_t sleeper = pthread_self();
    std::thread poker([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    msleep(500);
    // Lower bound only: a sleep never ends early, however loaded the machine.
    EXPECT_GE(elapsed_ms(start), 500);
    poker.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(TimeStamps, FixedTimesAndNow)
{
    setenv("TZ", "UTC", 1);
    tzset();
    char date[32], ut[16], local[16];
    // 2009-02-13 23:31:30 UTC
    EXPECT_STREQ(get_local_datestr(date, 1234567890), "Feb 13 23:31:30");
    EXPECT_STREQ(get_ut_timestr(ut, 1234567890), "23:31:30");
    EXPECT_STREQ(get_local_timestr(local, 1234567890), "23:31:30");
    // 0 or below means now: compare with the current time, allowing a second boundary.
    time_t before = time(nullptr);
    get_ut_timestr(ut, 0);
    char expected[16], expected2[16];
    get_ut_timestr(expected, before);
    get_ut_timestr(expected2, before + 1);
    EXPECT_TRUE(std::strcmp(ut, expected) == 0 || std::strcmp(ut, expected2) == 0) << ut;
    EXPECT_EQ(std::strlen(get_local_datestr(date, -7)), 15u);

    char stamp[26];
    dtime(stamp);
    EXPECT_EQ(std::strlen(stamp), 25u);
    EXPECT_EQ(stamp[24], '\n');
    unsetenv("TZ");
    tzset();
}

} // namespace
