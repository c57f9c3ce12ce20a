// Inter-process mutexes: one semaphore of a System V set per mutex.
#include "base/errno_text.h"
#include "base/sleep.h"
#include "base/stderr_writer.h"
#include "ipc/ptlib.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSetRights = 0600;
constexpr int kReadyWaitMs = 2000;  // how long an attacher waits for the creator
constexpr int kReadyPollMs = 2;

// The caller defines this union for semctl on Linux.
union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

int report(int32_t key, int err)
{
    char buf[128] = "";
    base::diagnostic("%s(0x%x): %s (errno=%d)\n", "ip_mutex_init", static_cast<unsigned>(key),
                     base::errno_text(err, buf, sizeof buf), err);
    errno = err;
    return -1;
}

// One semaphore operation; a wait cut short by a signal is simply resumed.
int one_op(const PtlibIpMutex *m, short delta, short flags)
{
    if (m == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(m->index);
    op.sem_op = delta;
    op.sem_flg = flags;
    int rc;
    do {
        rc = semop(m->semid, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

// The creator: every semaphore free, then one operation that changes no value
// but sets the set's last-operation time, which attachers take as "ready".
int initialise(int semid)
{
    SemArg arg{};
    arg.val = 1;
    for (int i = 0; i < PTLIB_SET_SIZE; ++i)
        if (semctl(semid, i, SETVAL, arg) != 0)
            return -1;
    sembuf mark[2]{};
    mark[0].sem_num = mark[1].sem_num = PTLIB_SET_SIZE - 1;
    mark[0].sem_op = 1;
    mark[1].sem_op = -1;
    mark[0].sem_flg = mark[1].sem_flg = IPC_NOWAIT;
    int rc;
    do {
        rc = semop(semid, mark, 2);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether the set's initial values are in place: 1 yes, 0 not yet, -1 when
// the set cannot be read. The creator of this module marks the set with one
// operation (any semaphore operation sets the last-operation time); a set that
// another program initialised the plain way (one SETVAL per semaphore, no
// operation yet) shows a value in every semaphore.
int initialised(int semid)
{
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) != 0)
        return -1;
    if (ds.sem_otime != 0)
        return 1;
    unsigned short values[PTLIB_SET_SIZE];
    arg.array = values;
    if (semctl(semid, 0, GETALL, arg) != 0)
        return -1;
    for (unsigned short v : values)
        if (v == 0)
            return 0;
    return 1;
}

// The attacher waits (bounded) while a creator may still be setting the
// initial values, then attaches anyway: a set whose values someone left at 0
// is still a set to use.
int wait_ready(int semid)
{
    for (int waited = 0;; waited += kReadyPollMs) {
        int ready = initialised(semid);
        if (ready != 0)
            return ready > 0 ? 0 : -1;
        if (waited >= kReadyWaitMs)
            return 0;
        base::sleep_ms(kReadyPollMs);
    }
}

}  // namespace

int ip_mutex_init(PtlibIpMutex *m, uint16_t setnum, uint16_t index)
{
    // Refused before any set is made: there would be nowhere to keep it.
    if (m == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (index >= PTLIB_SET_SIZE)
        return -1;
    // Set number 0 gives key 0, IPC_PRIVATE: the exclusive creation below
    // then always makes a new set, shared only by this process and its children.
    const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(setnum) << 16);
    int semid = semget(key, PTLIB_SET_SIZE, IPC_CREAT | IPC_EXCL | kSetRights);
    if (semid >= 0) {
        if (initialise(semid) != 0) {
            // Half-initialised and ours: remove it so nobody waits on it.
            const int err = errno;
            semctl(semid, 0, IPC_RMID);
            return report(key, err);
        }
    } else {
        semid = semget(key, PTLIB_SET_SIZE, 0);
        if (semid < 0)
            return report(key, errno);
        if (wait_ready(semid) != 0)
            return report(key, errno);
    }
    m->key = key;
    m->semid = semid;
    m->index = index;
    return 0;
}

int ip_mutex_trylock(PtlibIpMutex *m) { return one_op(m, -1, IPC_NOWAIT); }

int ip_mutex_lock(PtlibIpMutex *m) { return one_op(m, -1, 0); }

int ip_mutex_unlock(PtlibIpMutex *m) { return one_op(m, 1, 0); }

int ip_mutex_remove(PtlibIpMutex *m)
{
    if (m == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (semctl(m->semid, 0, IPC_RMID) != 0)
        return -1;
    m->semid = -1;  // later use of this record fails cleanly
    return 0;
}
