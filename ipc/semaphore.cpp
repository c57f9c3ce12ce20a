// Counting semaphore for the threads of one process, with polled time-outs.
#include "base/mutex_guard.h"
#include "base/stderr_writer.h"
#include "ipc/poll_until.h"
#include "ipc/ptlib.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

using Guard = base::MutexGuard;

// The test and the increment share one hold of the lock, so two threads cannot both take the last
// slot. The guard ends on return, before poll_until sleeps.
bool try_inc(void *ctx)
{
    auto *s = static_cast<PtlibSemaphore *>(ctx);
    Guard g(s->lock);
    // An unbounded count stops at INT32_MAX rather than overflowing.
    if ((s->max == 0 || s->count < s->max) && s->count < INT32_MAX) {
        ++s->count;
        return true;
    }
    return false;
}

bool try_exc(void *ctx)
{
    auto *s = static_cast<PtlibSemaphore *>(ctx);
    Guard g(s->lock);
    // Slots taken by SemaphoreInc also hold this off, since max plays no part here.
    if (s->count != 0)
        return false;
    s->count = 1;
    return true;
}

}  // namespace

void SemaphoreInit(PtlibSemaphore *s, int32_t max)
{
    if (s == nullptr)
        return;
    pthread_mutex_init(&s->lock, nullptr);
    Guard g(s->lock);
    s->count = 0;
    s->max = max;
}

int SemaphoreInc(PtlibSemaphore *s, int32_t timeout_ms)
{
    if (s == nullptr)
        return 0;
    if (ptlib::internal::poll_until(timeout_ms, try_inc, s))
        return 1;
    base::diagnostic("%s() failed\n", "SemaphoreInc");
    return 0;
}

int SemaphoreExc(PtlibSemaphore *s, int32_t timeout_ms)
{
    if (s == nullptr)
        return 0;
    return ptlib::internal::poll_until(timeout_ms, try_exc, s) ? 1 : 0;
}

void SemaphoreDec(PtlibSemaphore *s)
{
    if (s == nullptr)
        return;
    Guard g(s->lock);
    // Nobody is signalled; a waiter notices the freed slot at its next poll.
    if (s->count > 0)
        --s->count;
}

int32_t SemaphoreGet(PtlibSemaphore *s)
{
    if (s == nullptr)
        return 0;
    Guard g(s->lock);
    // Other threads may change the count as soon as the guard ends.
    return s->count;
}

int32_t SemaphoreGetAdd(PtlibSemaphore *s, int32_t delta)
{
    if (s == nullptr)
        return 0;
    Guard g(s->lock);
    const int32_t before = s->count;
    // Summed wide so a large delta clamps instead of wrapping.
    int64_t next = static_cast<int64_t>(before) + delta;
    if (next < 0)
        next = 0;
    // With max 5, count 3 and delta 4, the sum 7 is stored as 5 and 3 is returned.
    if (s->max > 0 && next > s->max)
        next = s->max;
    if (next > INT32_MAX)
        next = INT32_MAX;
    s->count = static_cast<int32_t>(next);
    return before;
}

void SemaphoreDestroy(PtlibSemaphore *s)
{
    if (s == nullptr)
        return;
    pthread_mutex_destroy(&s->lock);
}
