// Private base layer (header-only, never installed): how the libraries start
// their threads and wait for them.
#ifndef VORNSIM_BASE_THREAD_H
#define VORNSIM_BASE_THREAD_H

#include <pthread.h>
#include <time.h>

namespace base {

// Starts body(arg) in a thread with system contention scope, joinable (its
// id in *thread) or detached (thread may then be null). Returns 0 or the
// thread library's error number. The attribute setters' results are not
// checked: should one fail, the default it leaves serves as well.
inline int start_thread(void *(*body)(void *), void *arg, pthread_t *thread, bool detached = false)
{
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return rc;
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t ignored;
    int rc = pthread_create(thread != nullptr ? thread : &ignored, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

// Joins thread if it ends within ms milliseconds (its result in *result
// when that is not null); false, the thread still running, otherwise. With
// 0 or less it joins only a thread that has ended already.
inline bool join_within(pthread_t thread, long ms, void **result = nullptr)
{
    if (ms <= 0)
        return pthread_tryjoin_np(thread, result) == 0;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += ms % 1000 * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, result, &until) == 0;
}

}  // namespace base

#endif
