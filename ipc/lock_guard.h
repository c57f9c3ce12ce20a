// Internal to ptlib: scoped hold of a record's pthread mutex. Not installed.
#ifndef VORNSIM_IPC_LOCK_GUARD_H
#define VORNSIM_IPC_LOCK_GUARD_H

#include <pthread.h>

namespace ptlib::internal {

class LockGuard {
public:
    explicit LockGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~LockGuard() { pthread_mutex_unlock(&m_); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    pthread_mutex_t &m_;
};

} // namespace ptlib::internal

#endif
