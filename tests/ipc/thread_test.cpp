// Thread start: joinable and detached threads with system scope.
#include "ipc/ptlib.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Filled in by the running thread about itself; -1 stands for an attribute that could not be read.
struct Seen {
    int detach_state = -1;
    int scope = -1;
    std::atomic<bool> done{false};
};

void *inspect(void *p)
{
    auto *seen = static_cast<Seen *>(p);
    pthread_attr_t attr;
    // Asks for the attributes the thread really runs with, not those requested at its start.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &seen->detach_state);
        pthread_attr_getscope(&attr, &seen->scope);
        pthread_attr_destroy(&attr);
    }
    // Stored last: the atomic write publishes the two plain fields to a reader that has seen done,
    // which the detached case relies on for want of a join.
    seen->done = true;
    return p;
}

void *noop(void *) { return nullptr; }

TEST(Thread, CreateGivesAJoinableThread)
{
    Seen seen;
    pthread_t id{};
    ASSERT_EQ(thread_create(inspect, &seen, &id), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(id, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_JOINABLE);
    EXPECT_EQ(seen.scope, PTHREAD_SCOPE_SYSTEM);
}

TEST(Thread, DetachRunsWithoutGivingAnIdentifier)
{
    static Seen seen;  // outlives the test should the thread be slow
    ASSERT_EQ(thread_detach(inspect, &seen), 0);
    // Polls for up to 1000 * 10 ms, about ten seconds, and stops as soon as the thread reports.
    for (int i = 0; i < 1000 && !seen.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(seen.scope, PTHREAD_SCOPE_SYSTEM);
}

TEST(Thread, MissingArgumentsStartNothing)
{
    pthread_t id{};
    // A valid function is not enough: without a place for the identifier the caller could never
    // join the thread.
    EXPECT_EQ(thread_create(noop, nullptr, nullptr), EINVAL);
    EXPECT_EQ(thread_create(nullptr, nullptr, &id), EINVAL);
    EXPECT_EQ(thread_detach(nullptr, nullptr), EINVAL);
}

}  // namespace
