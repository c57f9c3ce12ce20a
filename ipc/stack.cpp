// Bounded last-in-first-out stack of integers guarded by its own lock.
#include "base/mutex_guard.h"
#include "base/stderr_writer.h"
#include "ipc/ptlib.h"

#include <cstdio>
#include <cstdlib>

namespace {

using Guard = base::MutexGuard;

}  // namespace

int StackInit(PtlibStack *st, int32_t capacity)
{
    if (st == nullptr)
        return -1;
    pthread_mutex_init(&st->lock, nullptr);
    Guard g(st->lock);
    st->count = 0;
    st->capacity = 0;
    st->items = nullptr;
    if (capacity < 0)
        return -1;
    // At least one element so a capacity of 0 is not mistaken for a failure.
    const size_t n = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    st->items = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    if (st->items == nullptr)
        return -1;  // capacity stays 0, so pushes report overflow, never write
    st->capacity = capacity;
    return 0;
}

int StackPush(PtlibStack *st, int32_t value)
{
    if (st == nullptr)
        return -1;
    Guard g(st->lock);
    if (st->count >= st->capacity) {
        base::diagnostic("%s: %s(): overflow\n", "ptlib", "StackPush");
        return -1;
    }
    st->items[st->count] = value;
    return ++st->count;
}

int StackPull(PtlibStack *st, int32_t *value)
{
    if (st == nullptr)
        return -1;
    Guard g(st->lock);
    if (st->count <= 0) {
        base::diagnostic("%s: %s(): underflow\n", "ptlib", "StackPull");
        return -1;
    }
    --st->count;
    if (value != nullptr)
        *value = st->items[st->count];
    return st->count;
}

void StackDestroy(PtlibStack *st)
{
    if (st == nullptr)
        return;
    {
        Guard g(st->lock);
        std::free(st->items);
        st->items = nullptr;
        st->count = 0;
        st->capacity = 0;
    }
    pthread_mutex_destroy(&st->lock);
}
