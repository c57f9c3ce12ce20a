// Thread start with system contention scope, joinable or detached.
#include "base/thread.h"
#include "ipc/ptlib.h"

#include <cerrno>

int thread_create(PtlibThreadFunc fn, void *arg, pthread_t *thread)
{
    // Without a place for the identifier the thread could never be joined.
    if (thread == nullptr || fn == nullptr)
        return EINVAL;
    return base::start_thread(fn, arg, thread);
}

int thread_detach(PtlibThreadFunc fn, void *arg)
{
    if (fn == nullptr)
        return EINVAL;
    return base::start_thread(fn, arg, nullptr, true);
}
