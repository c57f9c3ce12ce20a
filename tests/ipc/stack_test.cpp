// Bounded locked stacks, alone and under several threads.
#include "ipc/ptlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(Stack, CapacityTwoSequence)
{
    PtlibStack st;
    ASSERT_EQ(StackInit(&st, 2), 0);
    testing::internal::CaptureStderr();
    // Push and pull both return the count left afterwards. A pull that empties the stack therefore
    // returns 0, which is success; only -1 is failure.
    EXPECT_EQ(StackPush(&st, 10), 1);
    EXPECT_EQ(StackPush(&st, 20), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(StackPush(&st, 30), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ptlib: StackPush(): overflow\n");
    EXPECT_EQ(st.count, 2);

    int32_t v = 0;
    EXPECT_EQ(StackPull(&st, &v), 1);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(StackPull(&st, &v), 0);
    EXPECT_EQ(v, 10);
    v = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(StackPull(&st, &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ptlib: StackPull(): underflow\n");
    EXPECT_EQ(v, 77) << "untouched on underflow";
    EXPECT_EQ(st.count, 0);

    // Still usable after both failures; a null target discards the value.
    EXPECT_EQ(StackPush(&st, 5), 1);
    EXPECT_EQ(StackPull(&st, nullptr), 0);
    StackDestroy(&st);
    EXPECT_EQ(st.items, nullptr);
    EXPECT_EQ(st.capacity, 0);
    EXPECT_EQ(st.count, 0);
}

TEST(Stack, OddCapacities)
{
    struct {
        int32_t capacity;
        int init;
    } cases[] = {{0, 0}, {-1, -1}, {-100000, -1}};
    // Capacity 0 is a valid stack that holds nothing, while a negative one makes init fail. Both
    // leave a record that push, pull and destroy can still be called on.
    for (auto c : cases) {
        PtlibStack st;
        EXPECT_EQ(StackInit(&st, c.capacity), c.init) << c.capacity;
        EXPECT_EQ(st.capacity, 0) << c.capacity;
        EXPECT_EQ(st.count, 0) << c.capacity;
        // Always full and always empty, and never a write through the array.
        testing::internal::CaptureStderr();
        EXPECT_EQ(StackPush(&st, 1), -1);
        EXPECT_EQ(StackPull(&st, nullptr), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ptlib: StackPush(): overflow\nptlib: StackPull(): underflow\n");
        StackDestroy(&st);
    }
}

TEST(Stack, FillsToCapacityInPushOrder)
{
    PtlibStack st;
    ASSERT_EQ(StackInit(&st, 100), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(StackPush(&st, i * 3), i + 1);
    // Values are stored upwards from index 0, so the bottom of the stack is items[0].
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(st.items[i], i * 3);
    // Pulls come back in reverse: the first returns the remaining count 99 and gives 99 * 3 = 297,
    // the last returns 0 and gives 0.
    for (int i = 99; i >= 0; --i) {
        int32_t v = -1;
        ASSERT_EQ(StackPull(&st, &v), i);
        EXPECT_EQ(v, i * 3);
    }
    StackDestroy(&st);
}

// One record per worker. The vector and the failure count need no lock, because only their own
// worker writes them and the test reads them after the joins.
struct StressArgs {
    PtlibStack *stack;
    int32_t first;  // this worker pushes first .. first + rounds - 1
    int rounds;
    std::vector<int32_t> pulled;
    int failures = 0;
};

// Each push is followed by one pull, so with capacity >= workers the stack
// can neither overflow nor run empty, whatever the interleaving.
void *stress_worker(void *p)
{
    auto *a = static_cast<StressArgs *>(p);
    for (int i = 0; i < a->rounds; ++i) {
        if (StackPush(a->stack, a->first + i) < 0)
            ++a->failures;
        int32_t v = 0;
        // The value pulled may be one that another worker pushed, so it is only collected here and
        // checked once all threads are done.
        if (StackPull(a->stack, &v) < 0)
            ++a->failures;
        else
            a->pulled.push_back(v);
    }
    return nullptr;
}

TEST(Stack, ConcurrentPushPullLosesNothing)
{
    constexpr int kWorkers = 4, kRounds = 20000;
    PtlibStack st;
    // Each worker has at most one push not yet matched by a pull, so four places are enough for
    // four workers.
    ASSERT_EQ(StackInit(&st, kWorkers), 0);
    // Sized before any thread starts: the workers keep pointers to their elements, and growing the
    // vector later could move them.
    std::vector<StressArgs> args(kWorkers);
    std::vector<pthread_t> ids(kWorkers);
    testing::internal::CaptureStderr();
    for (int w = 0; w < kWorkers; ++w) {
        // The ranges do not overlap: worker 0 pushes 0 to 19999, worker 1 starts at 20000, and
        // together they cover 0 to 79999 once each.
        args[w] = StressArgs{&st, w * kRounds, kRounds, {}, 0};
        ASSERT_EQ(thread_create(stress_worker, &args[w], &ids[w]), 0);
    }
    for (auto id : ids)
        pthread_join(id, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<int32_t> all;
    for (const auto &a : args) {
        EXPECT_EQ(a.failures, 0);
        all.insert(all.end(), a.pulled.begin(), a.pulled.end());
    }
    std::sort(all.begin(), all.end());
    // The size is checked first, so that the indexing below stays in range. After sorting, a lost
    // or doubled value shows as the first all[i] that differs from i.
    ASSERT_EQ(all.size(), static_cast<size_t>(kWorkers * kRounds));
    for (int i = 0; i < kWorkers * kRounds; ++i)
        ASSERT_EQ(all[i], i) << "value lost or duplicated";
    EXPECT_EQ(st.count, 0);
    StackDestroy(&st);
}

}  // namespace
