// Thread start with system contention scope, joinable or detached.
#include "ipc/ptlib.h"

#include <cerrno>

namespace {

// Attribute-call results are not checked: the defaults serve if one fails.
int start(PtlibThreadFunc fn, void *arg, pthread_t *thread, int detach_state)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attr, detach_state);
    const int rc = pthread_create(thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

} // namespace

int thread_create(PtlibThreadFunc fn, void *arg, pthread_t *thread)
{
    // Without a place for the identifier the thread could never be joined.
    if (thread == nullptr || fn == nullptr)
        return EINVAL;
    return start(fn, arg, thread, PTHREAD_CREATE_JOINABLE);
}

int thread_detach(PtlibThreadFunc fn, void *arg)
{
    if (fn == nullptr)
        return EINVAL;
    pthread_t ignored;
    return start(fn, arg, &ignored, PTHREAD_CREATE_DETACHED);
}
