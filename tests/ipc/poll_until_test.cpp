// The polling schedule of the semaphore waits.
#include "ipc/poll_until.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using ptlib::internal::poll_until;

// The callbacks are plain functions without captures, so they report through these globals, which
// have to be reset before each run.
std::vector<int32_t> naps;
int attempts = 0;
int succeed_on = 0;  // 0: never

// Records the nap instead of sleeping, so even the longest schedule runs at once.
void record_nap(int64_t ms) { naps.push_back(static_cast<int32_t>(ms)); }

bool count_attempt(void *)
{
    ++attempts;
    return attempts == succeed_on;
}

TEST(Poll, ScheduleOfTestsAndSleeps)
{
    // A test comes first and after each full nap, but not after a shorter last one: 120 ms gives
    // test, 50, test, 50, test, 20. Naps are 50 ms at 1000 and 100 ms at 2000, with 21 tests
    // either way.
    struct Case {
        int32_t timeout;
        int succeed_on;
        bool result;
        int attempts;
        std::vector<int32_t> naps;
    };
    const std::vector<int32_t> fifty20(20, 50), hundred20(20, 100);
    const Case cases[] = {
        {0, 0, false, 1, {}},          {-5, 0, false, 1, {}},           {INT32_MIN, 0, false, 1, {}},
        {30, 0, false, 1, {30}},       {50, 0, false, 2, {50}},         {120, 0, false, 3, {50, 50, 20}},
        {1000, 0, false, 21, fifty20}, {2000, 0, false, 21, hundred20}, {120, 1, true, 1, {}},
        {120, 3, true, 3, {50, 50}},
    };
    for (const auto &c : cases) {
        naps.clear();
        attempts = 0;
        succeed_on = c.succeed_on;
        EXPECT_EQ(poll_until(c.timeout, count_attempt, nullptr, record_nap), c.result) << c.timeout;
        EXPECT_EQ(attempts, c.attempts) << c.timeout;
        EXPECT_EQ(naps, c.naps) << c.timeout;
    }
    // The longest time-out does not overflow the schedule.
    naps.clear();
    attempts = 0;
    succeed_on = 0;
    EXPECT_FALSE(poll_until(INT32_MAX, count_attempt, nullptr, record_nap));
    EXPECT_EQ(attempts, 21);
}

}  // namespace
