// The private base layer: descriptor and stream owners, the mutex guard that
// lets go and takes again, the signal-proof sleep, error texts, thread start.
#include "base/errno_text.h"
#include "base/mutex_guard.h"
#include "base/sleep.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsAndNothingElse)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        base::UniqueFd first(a);
        base::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        second = base::UniqueFd(b);  // a is closed as b moves in
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(second.release(), b);
    }
    EXPECT_TRUE(is_open(b));  // released: the caller's now
    base::UniqueFd again(b);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(again.close(), 0);  // nothing held any more
}

TEST(UniqueFd, CloseReportsFailure)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);  // gone behind the owner's back
    base::UniqueFd stale(fd);
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFile, ClosesTheStream)
{
    int fd;
    {
        base::UniqueFile file(std::fopen("/dev/null", "re"));
        ASSERT_TRUE(file);
        fd = fileno(file.get());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(MutexGuard, LetsGoAndTakesAgain)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    auto taken_elsewhere = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = pthread_mutex_trylock(&mutex) == 0;
            if (taken)
                pthread_mutex_unlock(&mutex);
        });
        other.join();
        return taken;
    };
    {
        base::MutexGuard guard(mutex);
        EXPECT_FALSE(taken_elsewhere());
        guard.unlock();
        EXPECT_TRUE(taken_elsewhere());
        guard.lock();
        EXPECT_FALSE(taken_elsewhere());
    }
    EXPECT_TRUE(taken_elsewhere());
    {
        base::MutexGuard guard(mutex);
        guard.unlock();  // released early: the end of the scope leaves it alone
    }
    EXPECT_TRUE(taken_elsewhere());
    {
        base::MutexGuard none(nullptr);  // guards nothing, and says so
        EXPECT_FALSE(none.held());
        none.lock();
        none.unlock();
        EXPECT_FALSE(none.held());
    }
    pthread_mutex_destroy(&mutex);
}

void on_signal(int) {}

TEST(Sleep, SignalsDoNotShortenIt)
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;  // no SA_RESTART: nanosleep is cut short
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pest([&] {
        for (int i = 0; i < 100 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!stop)
                pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    base::sleep_ms(300);
    const auto slept = std::chrono::steady_clock::now() - t0;
    stop = true;
    pest.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Lower bound only: a sleep never ends early, however loaded the machine.
    EXPECT_GE(slept, std::chrono::milliseconds(300));

    const auto t1 = std::chrono::steady_clock::now();
    base::sleep_ms(0);
    base::sleep_ms(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
}

TEST(ErrnoText, TheSystemsText)
{
    char buf[128];
    EXPECT_STREQ(base::errno_text(ENOENT, buf, sizeof buf), "No such file or directory");
    EXPECT_STREQ(base::errno_text(EBADF, buf, sizeof buf), std::strerror(EBADF));
    EXPECT_NE(base::errno_text(99999, buf, sizeof buf), nullptr);
}

void *record_scope(void *arg)
{
    auto *scope = static_cast<std::atomic<int> *>(arg);
    pthread_attr_t attr;
    int value = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int detached = 0;
        pthread_attr_getdetachstate(&attr, &detached);
        value = detached == PTHREAD_CREATE_DETACHED ? 2 : 1;
        pthread_attr_destroy(&attr);
    }
    scope->store(value);
    return arg;
}

TEST(StartThread, JoinableOrDetached)
{
    std::atomic<int> seen{0};
    pthread_t thread;
    ASSERT_EQ(base::start_thread(record_scope, &seen, &thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen.load(), 1);

    static std::atomic<int> detached_seen{0};
    ASSERT_EQ(base::start_thread(record_scope, &detached_seen, nullptr, true), 0);
    for (int i = 0; i < 500 && detached_seen.load() == 0; ++i)
        base::sleep_ms(10);
    EXPECT_EQ(detached_seen.load(), 2);
}

} // namespace
