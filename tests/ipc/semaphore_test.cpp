// Counting semaphores with polled time-outs, with real threads and sleeps.
#include "ipc/ptlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Ties the semaphore's lifetime to the test's scope, so that it is destroyed even when a failed
// ASSERT returns early.
struct Sem {
    PtlibSemaphore s;
    explicit Sem(int32_t max) { SemaphoreInit(&s, max); }
    ~Sem() { SemaphoreDestroy(&s); }
};

TEST(Semaphore, InitStartsEmpty)
{
    Sem sem(4);
    EXPECT_EQ(sem.s.count, 0);
    EXPECT_EQ(sem.s.max, 4);
    EXPECT_EQ(SemaphoreGet(&sem.s), 0);
}

TEST(Semaphore, IncWithoutTimeoutTestsOnceAndReports)
{
    Sem sem(1);
    EXPECT_EQ(SemaphoreInc(&sem.s, 0), 1);
    // The only slot is taken by now. A zero or negative time-out must fail without sleeping, even
    // at the extreme INT32_MIN, and leave the count alone.
    for (int32_t timeout : {0, -5, INT32_MIN}) {
        const auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(SemaphoreInc(&sem.s, timeout), 0) << timeout;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "SemaphoreInc() failed\n") << timeout;
        EXPECT_LT(ms_since(t0), 1000) << timeout;
    }
    EXPECT_EQ(SemaphoreGet(&sem.s), 1);
}

TEST(Semaphore, IncOnFullWaitsOutTheTimeout)
{
    Sem sem(2);
    // Fills both slots in one step, so that the Inc below has to wait.
    SemaphoreGetAdd(&sem.s, 2);
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(SemaphoreInc(&sem.s, 120), 0);
    const auto waited = ms_since(t0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SemaphoreInc() failed\n");
    EXPECT_GE(waited, 118);  // sleeps of 50, 50 and 20 ms
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(SemaphoreGet(&sem.s), 2);
}

TEST(Semaphore, IncTakesASlotFreedDuringTheWait)
{
    Sem sem(1);
    ASSERT_EQ(SemaphoreInc(&sem.s, 0), 1);
    // The slot comes free after about 100 ms, far inside the 5000 ms allowed. Inc succeeds only if
    // it tests again during its wait.
    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SemaphoreDec(&sem.s);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(SemaphoreInc(&sem.s, 5000), 1);
    freer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SemaphoreGet(&sem.s), 1);
}

TEST(Semaphore, MaxZeroNeverBlocks)
{
    // A max of 0 means no bound, so a thousand calls without a time-out all succeed.
    Sem sem(0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(SemaphoreInc(&sem.s, 0), 1) << i;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SemaphoreGet(&sem.s), 1000);
    // Unbounded still means a count that cannot wrap.
    SemaphoreGetAdd(&sem.s, INT32_MAX);
    EXPECT_EQ(SemaphoreGet(&sem.s), INT32_MAX);
    testing::internal::CaptureStderr();
    // One more would overflow the 32-bit count, so Inc fails here although no maximum is set.
    EXPECT_EQ(SemaphoreInc(&sem.s, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SemaphoreInc() failed\n");
    EXPECT_EQ(SemaphoreGet(&sem.s), INT32_MAX);
}

TEST(Semaphore, ExcNeedsEverySlotFree)
{
    Sem sem(5);
    // One slot of five is in use. Exc would succeed if it only looked for room, but it requires a
    // count of zero.
    ASSERT_EQ(SemaphoreInc(&sem.s, 0), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SemaphoreExc(&sem.s, 0), 0);
    EXPECT_EQ(SemaphoreExc(&sem.s, 120), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a failed Exc is silent";
    EXPECT_EQ(SemaphoreGet(&sem.s), 1);
    SemaphoreDec(&sem.s);
    EXPECT_EQ(SemaphoreExc(&sem.s, 0), 1);
    // Exc adds one to the count rather than filling all five slots. That one is enough to make the
    // next Exc fail.
    EXPECT_EQ(SemaphoreGet(&sem.s), 1);
    EXPECT_EQ(SemaphoreExc(&sem.s, 0), 0);
}

TEST(Semaphore, DecStopsAtZero)
{
    Sem sem(3);
    SemaphoreDec(&sem.s);
    EXPECT_EQ(SemaphoreGet(&sem.s), 0);
    // Two Incs and one Dec from zero give 1. Had the Dec on the empty semaphore gone to -1, the
    // result would be 0.
    SemaphoreInc(&sem.s, 0);
    SemaphoreInc(&sem.s, 0);
    SemaphoreDec(&sem.s);
    EXPECT_EQ(SemaphoreGet(&sem.s), 1);
}

TEST(Semaphore, GetAddClampsAndReturnsThePreviousCount)
{
    // The sum is clamped between 0 and a positive max, or INT32_MAX when there is none: 3 - 5 ends
    // at 0, 3 + 10 ends at 8 under a max of 8 and at 13 without one.
    struct {
        int32_t max, start, delta, after;
    } cases[] = {
        {0, 3, -5, 0},        {8, 3, 10, 8},
        {0, 3, 10, 13},       {8, 3, 2, 5},
        {8, 3, 0, 3},         {-1, 3, 10, 13},                    // a negative max is no bound here
        {0, 5, INT32_MIN, 0}, {0, INT32_MAX - 1, 10, INT32_MAX},  // clamps instead of wrapping
        {8, 8, INT32_MAX, 8},
    };
    for (auto c : cases) {
        Sem sem(c.max);
        // Brings the new semaphore from 0 to the starting count. Each start in the table lies
        // within its max, so this step is not clamped.
        SemaphoreGetAdd(&sem.s, c.start);
        EXPECT_EQ(SemaphoreGetAdd(&sem.s, c.delta), c.start) << c.max << " " << c.start << " " << c.delta;
        EXPECT_EQ(SemaphoreGet(&sem.s), c.after) << c.max << " " << c.start << " " << c.delta;
    }
}

TEST(Semaphore, ConcurrentIncDecKeepTheBound)
{
    Sem sem(3);
    std::atomic<int> inside{0}, worst{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // A timed-out attempt skips the round without a Dec, as it took no slot. The final
                // check therefore asks for some successes and not for all 60.
                if (SemaphoreInc(&sem.s, 1000) != 1)
                    continue;
                const int now = ++inside;
                int w = worst.load();
                // Raises the recorded peak without a lock. A failed exchange reloads w, so the
                // loop ends once this value is stored or another thread has recorded one at least
                // as high.
                while (now > w && !worst.compare_exchange_weak(w, now)) {
                }
                ++taken;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Has to come before the Dec. In the other order a new worker could enter in
                // between, and inside would read 4 although the bound of 3 was kept.
                --inside;
                SemaphoreDec(&sem.s);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_LE(worst.load(), 3);
    EXPECT_EQ(SemaphoreGet(&sem.s), 0);
    EXPECT_GT(taken.load(), 0);
}

}  // namespace
