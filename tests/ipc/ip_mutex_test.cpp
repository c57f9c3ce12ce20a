// Inter-process mutexes on real System V semaphore sets and real children.
#include "ipc/ptlib.h"
#include "tests/ipc/scratch_set.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ipctest::Forked;
using ipctest::ScratchSet;
using ipctest::sem_value;

// Whole milliseconds on the monotonic clock, rounded down: 1.9 ms counts as 1. Setting the system
// time during a test does not disturb the bounds checked with it.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Rebuilds the single line a failed init has to print, final newline included. The key appears in
// hex, so set number 1 reads ip_mutex_init(0x10000), and the error appears both as text and as
// number.
std::string init_line(int32_t key, int err)
{
    char buf[200];
    std::snprintf(buf, sizeof buf, "ip_mutex_init(0x%x): %s (errno=%d)\n", static_cast<unsigned>(key), strerror(err),
                  err);
    return buf;
}

// Memory shared with forked children.
template <typename T>
T *shared()
{
    // An anonymous shared mapping stays common to both processes after a fork, while ordinary
    // variables become separate copies. Call this before forking, or the child's stores never
    // reach the parent.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // The object is constructed in place and value-initialised, so counters start at zero. Null
    // means the mapping failed. The caller unmaps the memory itself.
    return p == MAP_FAILED ? nullptr : new (p) T{};
}

TEST(IpMutex, IndexAboveLastIsRefusedSilently)
{
    ScratchSet set;
    // A set has 250 semaphores, so 249 is the last index and 250 the first one refused. The first
    // case creates the set; the closing index 0 attaches to it after two refusals.
    struct {
        uint16_t index;
        int result;
    } cases[] = {{249, 0}, {250, -1}, {65535, -1}, {0, 0}};
    for (auto c : cases) {
        // The sentinels 11, 22 and 33 land in key, semid and index, so the failure branch can tell
        // that a refused init wrote nothing to the record.
        PtlibIpMutex m{11, 22, 33};
        testing::internal::CaptureStderr();
        EXPECT_EQ(ip_mutex_init(&m, set.number(), c.index), c.result) << c.index;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.index;
        if (c.result == 0) {
            EXPECT_EQ(m.key, set.key());
            EXPECT_EQ(m.index, c.index);
            EXPECT_EQ(m.semid, set.id());
        } else {
            EXPECT_EQ(m.key, 11);
            EXPECT_EQ(m.semid, 22);
            EXPECT_EQ(m.index, 33);
        }
    }
}

TEST(IpMutex, CreatorMakesPrivateSetOfFreeMutexes)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 7), 0);
    // The set number fills the upper 16 bits of the key and leaves the lower half zero: number 5
    // gives 0x50000, which is 327680, or 5 * 65536.
    EXPECT_EQ(m.key % 65536, 0);
    semid_ds ds{};
    ASSERT_EQ(semctl(m.semid, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_nsems, 250u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    // The kernel starts sem_otime at zero and only semop changes it, not SETVAL. A nonzero time
    // therefore shows that init finished with a real operation.
    EXPECT_NE(ds.sem_otime, 0) << "the creator marks the set ready";
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(sem_value(m.semid, i), 1) << i;
}

TEST(IpMutex, SetNumberZeroMakesANewPrivateSetEachTime)
{
    // Key 0 is the kernel's private key: each init makes a set of its own,
    // for this process and the children it forks.
    PtlibIpMutex a{}, b{};
    testing::internal::CaptureStderr();
    int made_a = ip_mutex_init(&a, 0, 3);
    int made_b = ip_mutex_init(&b, 0, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Private sets cannot be found again by key, so they are removed by identifier. The guards
    // stand before the assertions, so that when only one init succeeds its set still goes away;
    // null marks an init that failed.
    struct Removed {
        PtlibIpMutex *m;
        ~Removed()
        {
            if (m != nullptr)
                semctl(m->semid, 0, IPC_RMID);
        }
    } remove_a{made_a == 0 ? &a : nullptr}, remove_b{made_b == 0 ? &b : nullptr};
    ASSERT_EQ(made_a, 0) << std::strerror(errno);
    ASSERT_EQ(made_b, 0) << std::strerror(errno);
    EXPECT_EQ(a.key, 0);
    EXPECT_EQ(a.index, 3);
    EXPECT_NE(a.semid, b.semid);
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(sem_value(a.semid, i), 1) << i;
    EXPECT_EQ(ip_mutex_lock(&a), 0);
    EXPECT_EQ(ip_mutex_trylock(&b), 0) << "a mutex of another set";
    // The child inherits the identifier in the record and needs no init of its own. The parent
    // still holds index 3, so the child's attempt has to end in EAGAIN.
    Forked child([&] { return ip_mutex_trylock(&a) == -1 && errno == EAGAIN ? 0 : 1; });
    EXPECT_EQ(child.wait(10000), 0) << "a forked child shares the set";
}

TEST(IpMutex, OperationsMoveTheValueByOne)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 5), 0);
    EXPECT_EQ(ip_mutex_lock(&m), 0);
    EXPECT_EQ(sem_value(m.semid, 5), 0);
    EXPECT_EQ(ip_mutex_unlock(&m), 0);
    // Unlock does not check the holder: a free mutex goes above 1.
    EXPECT_EQ(ip_mutex_unlock(&m), 0);
    // From 1, the lock gives 0 and the two unlocks give 2. Two trylocks then succeed and the third
    // finds 0.
    EXPECT_EQ(sem_value(m.semid, 5), 2);
    EXPECT_EQ(ip_mutex_trylock(&m), 0);
    EXPECT_EQ(ip_mutex_trylock(&m), 0);
    EXPECT_EQ(ip_mutex_trylock(&m), -1);
    EXPECT_EQ(sem_value(m.semid, 4), 1) << "neighbours untouched";
    EXPECT_EQ(sem_value(m.semid, 6), 1);
}

TEST(IpMutex, TrylockOnHeldMutexFailsAtOnce)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 0), 0);
    ASSERT_EQ(ip_mutex_lock(&m), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // Cleared first, so that EAGAIN can only come from this trylock.
    errno = 0;
    EXPECT_EQ(ip_mutex_trylock(&m), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(ip_mutex_unlock(&m), 0);
    EXPECT_EQ(ip_mutex_trylock(&m), 0);
}

TEST(IpMutex, SecondInitAttachesAndKeepsValues)
{
    ScratchSet set;
    PtlibIpMutex held{};
    ASSERT_EQ(ip_mutex_init(&held, set.number(), 3), 0);
    ASSERT_EQ(ip_mutex_lock(&held), 0);

    // Same process.
    PtlibIpMutex again{};
    ASSERT_EQ(ip_mutex_init(&again, set.number(), 3), 0);
    EXPECT_EQ(again.semid, held.semid);
    EXPECT_EQ(sem_value(held.semid, 3), 0);

    // Another process: attaches to the same set and sees the held mutex.
    const int semid = held.semid;
    // Each exit status names the step that failed: 1 for attaching, 2 for finding index 3 held, 3
    // for taking index 4.
    Forked child([&] {
        PtlibIpMutex a{}, b{};
        if (ip_mutex_init(&a, set.number(), 3) != 0 || a.semid != semid)
            return 1;
        if (ip_mutex_trylock(&a) != -1 || errno != EAGAIN)
            return 2;
        if (ip_mutex_init(&b, set.number(), 4) != 0 || ip_mutex_trylock(&b) != 0)
            return 3;
        return 0;
    });
    EXPECT_EQ(child.wait(10000), 0);
    EXPECT_EQ(sem_value(semid, 3), 0) << "the attacher left the held mutex held";
    EXPECT_EQ(sem_value(semid, 4), 0) << "the child's lock stays: no undo on exit";
    EXPECT_EQ(sem_value(semid, 5), 1);
}

TEST(IpMutex, LockExcludesAcrossProcesses)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 9), 0);
    auto *counter = shared<int>();
    auto *entered = shared<std::atomic<int>>();
    ASSERT_NE(counter, nullptr);
    ASSERT_NE(entered, nullptr);

    // A child blocks while the parent holds the mutex.
    ASSERT_EQ(ip_mutex_lock(&m), 0);
    {
        Forked waiter([&] {
            if (ip_mutex_lock(&m) != 0)
                return 1;
            entered->store(1);
            return ip_mutex_unlock(&m) == 0 ? 0 : 2;
        });
        // Gives the child time to reach the lock. A child slower than this only weakens the check,
        // since it still has not entered and is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(entered->load(), 0);
        EXPECT_TRUE(waiter.running());
        EXPECT_EQ(ip_mutex_unlock(&m), 0);
        EXPECT_EQ(waiter.wait(10000), 0);
        EXPECT_EQ(entered->load(), 1);
    }

    // Unprotected read-modify-write under the mutex from two processes.
    constexpr int kRounds = 2000;
    // Both processes run this same loop on the shared counter: the child through the fork below,
    // the parent by a direct call.
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (ip_mutex_lock(&m) != 0)
                return 1;
            // The yield between reading and writing invites the other process in. Without
            // exclusion both could read 7 and both write 8, losing one increment and leaving the
            // total below 4000.
            const int v = *counter;
            sched_yield();
            *counter = v + 1;
            if (ip_mutex_unlock(&m) != 0)
                return 2;
        }
        return 0;
    };
    Forked other(work);
    EXPECT_EQ(work(), 0);
    EXPECT_EQ(other.wait(60000), 0);
    EXPECT_EQ(*counter, 2 * kRounds);
    EXPECT_EQ(sem_value(m.semid, 9), 1);
    munmap(counter, sizeof(int));
    munmap(entered, sizeof(std::atomic<int>));
}

// An empty handler is enough to interrupt the wait. Under the default action SIGUSR1 would end the
// whole test process.
void on_signal(int) {}

TEST(IpMutex, LockResumesAfterASignal)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 6), 0);
    ASSERT_EQ(ip_mutex_lock(&m), 0);
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: the wait reports EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    // Since lock returns 0 or -1 here, -2 means that the waiter has not come back yet.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = ip_mutex_lock(&m); });
    // Each time the waiter sleeps on the semaphore, interrupt it.
    for (int round = 0; round < 3 && result.load() == -2; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        // GETNCNT counts the callers asleep until the value rises, so 1 means the waiter is inside
        // the kernel wait. A signal sent earlier would interrupt nothing. Ten seconds bound the
        // loop.
        while (semctl(m.semid, 6, GETNCNT) != 1 && result.load() == -2 && ms_since(t0) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Aimed at the waiter thread; a signal sent to the process could be delivered to the main
        // thread instead.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // Leaves time for the interrupted wait to return and start again, so that the next round
        // does not count the old sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(result.load(), -2) << "the wait ended with a signal";
    // The unlock has to come before the join, because the waiter cannot finish while the mutex is
    // held.
    EXPECT_EQ(ip_mutex_unlock(&m), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(sem_value(m.semid, 6), 0) << "the waiter holds the mutex";
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(IpMutex, AttacherWaitsForCreatorToFinish)
{
    ScratchSet set;
    // A creator that has made the set but not yet set its values.
    const int semid = semget(set.key(), 250, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(semid, 0);
    std::thread creator([semid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 250; ++i)
            semctl(semid, i, SETVAL, 1);
        // One atomic semop raises semaphore 249 and lowers it again. Its value stays 1, but
        // sem_otime becomes nonzero, which marks the set ready.
        sembuf mark[2] = {{249, 1, 0}, {249, -1, 0}};
        semop(semid, mark, 2);
    });
    const auto t0 = std::chrono::steady_clock::now();
    PtlibIpMutex m{};
    const int rc = ip_mutex_init(&m, set.number(), 17);
    const auto waited = ms_since(t0);
    // Joined before the assertion, since leaving the test with a joinable thread would terminate
    // the program.
    creator.join();
    ASSERT_EQ(rc, 0);
    // The clock starts after the creator thread does, so slightly less than its 300 ms may be
    // measured.
    EXPECT_GE(waited, 250);
    EXPECT_EQ(m.semid, semid);
    EXPECT_EQ(ip_mutex_trylock(&m), 0) << "the mutex was free once initialised";
}

TEST(IpMutex, AttachesToASetInitialisedByAnotherProgram)
{
    ScratchSet set;
    // The plain way: the set, then one SETVAL per semaphore, no operation.
    const int semid = semget(set.key(), 250, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(semid, 0);
    // SETVAL leaves sem_otime at zero, so readiness has to show in the values. Semaphore 40 gets 2
    // so that an init resetting it to 1 would be noticed.
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(semctl(semid, i, SETVAL, i == 40 ? 2 : 1), 0);
    PtlibIpMutex m{};
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ip_mutex_init(&m, set.number(), 40), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Seen as ready at once, not only after the wait for a creator.
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(m.semid, semid);
    EXPECT_EQ(sem_value(semid, 40), 2) << "the values are left as they are";
    EXPECT_EQ(ip_mutex_lock(&m), 0);
    EXPECT_EQ(sem_value(semid, 40), 1);
}

TEST(IpMutex, AttachesAfterTheWaitToASetWhoseValuesStayZero)
{
    ScratchSet set;
    // Never given values: after the bounded wait for a creator, the attacher
    // takes the set as it is, every mutex held.
    ASSERT_GE(semget(set.key(), 250, IPC_CREAT | IPC_EXCL | 0600), 0);
    PtlibIpMutex m{1, 2, 3};
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ip_mutex_init(&m, set.number(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A ready set is attached in under a second; this lower bound shows that the wait really ran
    // its course.
    EXPECT_GE(ms_since(t0), 1900);
    EXPECT_EQ(m.semid, set.id());
    errno = 0;
    EXPECT_EQ(ip_mutex_trylock(&m), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(IpMutex, FailuresPrintOneLine)
{
    ScratchSet set;
    // A set under the key with too few semaphores cannot be attached.
    ASSERT_GE(semget(set.key(), 10, IPC_CREAT | IPC_EXCL | 0600), 0);
    struct {
        uint16_t setnum;
        int32_t key;
        int err;
    } cases[] = {
        {set.number(), set.key(), EINVAL},
    };
    for (auto c : cases) {
        PtlibIpMutex m{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(ip_mutex_init(&m, c.setnum, 1), -1) << c.setnum;
        // Checked before the captured text is fetched, as that file work could change errno.
        // EINVAL is what semget reports when asked for more semaphores than the existing set has.
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), init_line(c.key, c.err)) << c.setnum;
    }
}

TEST(IpMutex, RemoveEndsTheSetForWaiters)
{
    ScratchSet set;
    PtlibIpMutex m{};
    ASSERT_EQ(ip_mutex_init(&m, set.number(), 2), 0);
    ASSERT_EQ(ip_mutex_lock(&m), 0);
    // EIDRM when removed during the wait, EINVAL if the child came too late.
    Forked waiter([&] { return ip_mutex_lock(&m) == -1 && (errno == EIDRM || errno == EINVAL) ? 0 : 1; });
    // Usually long enough for the child to fall asleep in the lock, so that the removal has a
    // waiter to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ip_mutex_remove(&m), 0);
    EXPECT_EQ(waiter.wait(10000), 0);
    EXPECT_EQ(set.id(), -1) << "the set is gone from the system";
    // The record still carries the old identifier, which no longer names a set, so every later
    // operation on it fails, a second removal included.
    EXPECT_EQ(ip_mutex_lock(&m), -1);
    EXPECT_EQ(ip_mutex_unlock(&m), -1);
    EXPECT_EQ(ip_mutex_remove(&m), -1);
}

}  // namespace
