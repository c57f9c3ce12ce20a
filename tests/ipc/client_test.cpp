// A client program's view: only the public header, used the way an
// application would, including cleaning up after itself.
#include "ipc/ptlib.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Shared {
    PtlibSemaphore slots;  // at most two workers inside at a time
    PtlibStack results;
    PtlibIpMutex mutex;
    int32_t next = 0;  // guarded by the inter-process mutex
};

void *worker(void *p)
{
    auto *sh = static_cast<Shared *>(p);
    for (int i = 0; i < 50; ++i) {
        if (SemaphoreInc(&sh->slots, 10000) != 1)
            return p;
        if (ip_mutex_lock(&sh->mutex) == 0) {
            const int32_t n = sh->next++;
            ip_mutex_unlock(&sh->mutex);
            StackPush(&sh->results, n);
        }
        SemaphoreDec(&sh->slots);
    }
    return nullptr;
}

// A set number nobody uses, from this process's id.
uint16_t free_set_number()
{
    for (unsigned n = static_cast<unsigned>(getpid()) * 13u + 1u;; n += 7919u) {
        const auto setnum = static_cast<uint16_t>(n);
        if (setnum != 0 && semget(static_cast<key_t>(setnum) << 16, 0, 0) < 0 && errno == ENOENT)
            return setnum;
    }
}

TEST(PtlibClient, WorkersShareMutexSemaphoreAndStack)
{
    Shared sh;
    SemaphoreInit(&sh.slots, 2);
    ASSERT_EQ(StackInit(&sh.results, 200), 0);
    ASSERT_EQ(ip_mutex_init(&sh.mutex, free_set_number(), 42), 0);
    struct Remove {
        PtlibIpMutex *m;
        ~Remove() { ip_mutex_remove(m); }
    } remove{&sh.mutex};

    pthread_t ids[4];
    for (auto &id : ids)
        ASSERT_EQ(thread_create(worker, &sh, &id), 0);
    for (auto id : ids) {
        void *failed = nullptr;
        pthread_join(id, &failed);
        EXPECT_EQ(failed, nullptr);
    }

    EXPECT_EQ(sh.next, 200);
    EXPECT_EQ(SemaphoreGet(&sh.slots), 0);
    bool seen[200] = {};
    int32_t v = -1;
    while (StackPull(&sh.results, &v) >= 0) {
        ASSERT_TRUE(v >= 0 && v < 200);
        EXPECT_FALSE(seen[v]);
        seen[v] = true;
        if (sh.results.count == 0)
            break;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);

    StackDestroy(&sh.results);
    SemaphoreDestroy(&sh.slots);
}

}  // namespace
