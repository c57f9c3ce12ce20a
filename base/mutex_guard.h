// Private base layer (header-only, never installed): the scoped hold of a
// pthread mutex, the one lock guard of the project's libraries.
#ifndef VORNSIM_BASE_MUTEX_GUARD_H
#define VORNSIM_BASE_MUTEX_GUARD_H

#include <pthread.h>

namespace base {

// Holds a mutex from construction to the end of the scope. A holder that
// must let go for a while (around a call that takes the same lock) unlocks
// and locks again; the destructor releases only what is held. Made with a
// null pointer it guards nothing (a lock that exists only some of the time).
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(&mutex) { lock(); }
    explicit MutexGuard(pthread_mutex_t *mutex) : mutex_(mutex) { lock(); }
    ~MutexGuard() { unlock(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    bool held() const { return held_; }
    void unlock()
    {
        if (!held_)
            return;
        held_ = false;
        pthread_mutex_unlock(mutex_);
    }
    void lock()
    {
        if (mutex_ == nullptr || held_)
            return;
        pthread_mutex_lock(mutex_);
        held_ = true;
    }

private:
    pthread_mutex_t *mutex_;
    bool held_ = false;
};

}  // namespace base

#endif
