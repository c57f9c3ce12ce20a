// ptlib: small thread and inter-process primitives: a mutex shared between
// processes (one semaphore of a System V set), thread start, a counting
// semaphore with a time-out on acquisition and a bounded stack of integers.
//
// Conventions:
// - The caller owns every record and initialises it with its init operation
//   (ip_mutex_init, SemaphoreInit, StackInit) before any other use. The
//   library keeps no global state and never frees anything on its own: the
//   owner ends a record with ip_mutex_remove, SemaphoreDestroy or
//   StackDestroy once no thread or process uses it any more.
// - Failures: 0 / -1 results (the system's errno is left for the caller on
//   the inter-process operations); thread starts return 0 or an error
//   number; acquisition with a time-out returns 1 when taken, 0 on time-out.
//   Nothing throws. The few diagnostic lines go to standard error.
// - Null pointers: a null record (or thread start) is refused with the
//   operation's failure result: -1 (errno EINVAL for the inter-process
//   mutexes, nothing created), EINVAL for thread starts, 0 for acquisitions
//   and counts; the void operations do nothing. A null *value of StackPull
//   discards the value.
// - Threads: semaphore and stack operations may be called from any thread;
//   each guards its record with the record's own lock, never holds it while
//   sleeping and never takes a second lock. Inter-process mutexes are
//   arbitrated by the kernel and may be used by any thread of any process
//   that agrees on the set number and index.
#ifndef VORNSIM_IPC_PTLIB_H
#define VORNSIM_IPC_PTLIB_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Records -------------------------------------------------------------------

#define PTLIB_SET_SIZE 250  // semaphores (independent mutexes) in one set

// One inter-process mutex: semaphore `index` of the set whose key is the set
// number shifted left by 16 bits. Value 1 means free, 0 means held.
typedef struct PtlibIpMutex {
    int32_t key;
    int32_t semid;
    int32_t index;  // 0..PTLIB_SET_SIZE-1
} PtlibIpMutex;

// Counting semaphore for the threads of one process: `count` slots taken out
// of `max` (0 = no bound for SemaphoreInc).
typedef struct PtlibSemaphore {
    pthread_mutex_t lock;
    int32_t count;
    int32_t max;
} PtlibSemaphore;

// Bounded last-in-first-out stack of integers, safe between threads. The
// elements held are items[0..count-1], the most recent last.
typedef struct PtlibStack {
    pthread_mutex_t lock;
    int32_t count;
    int32_t capacity;
    int32_t *items;  // heap array of `capacity` elements, owned by the record
} PtlibStack;

// ---- Inter-process mutexes -----------------------------------------------------

// Creates set `setnum` (250 semaphores, rights 0600, all free) or attaches to
// it when it exists, leaving its values as they are. An attacher waits up to
// 2 s for a creator that is still setting the initial values: the creator
// marks the set ready with one semaphore operation (the set's last-operation
// time becomes non-zero), and a set that shows a value in every semaphore is
// ready too (initialised by another program with one SETVAL each); after the
// wait it attaches anyway. Set number 0 is the kernel's private key: every
// call makes a new set, reachable only through this record and its copies (in
// this process and the children it forks). Index above 249: -1 at once,
// nothing printed, record untouched. A failed attach or a failed
// initialisation: one line "ip_mutex_init(0x<key>): <error text> (errno=<n>)"
// and -1.
int ip_mutex_init(PtlibIpMutex *m, uint16_t setnum, uint16_t index);
// 0 if taken; -1 at once if held by anyone (errno EAGAIN) or on failure.
int ip_mutex_trylock(PtlibIpMutex *m);
// Waits as long as it takes; 0 once taken, -1 on failure (e.g. set removed).
int ip_mutex_lock(PtlibIpMutex *m);
// Frees the mutex without checking who holds it; unlocking a free mutex
// raises its value above 1. 0 or -1.
int ip_mutex_unlock(PtlibIpMutex *m);
// A mutex held by a process that ends stays held: no operation undoes on exit.

// Removes the whole set from the system: all 250 mutexes sharing the key, for
// every process. Waiters wake with -1; later use of any record of the set
// fails. Sets are otherwise never removed and outlive all processes.
// 0 or -1 (errno from the system).
int ip_mutex_remove(PtlibIpMutex *m);

// ---- Threads -------------------------------------------------------------------

typedef void *(*PtlibThreadFunc)(void *);

// Starts a joinable thread with system contention scope and stores its
// identifier in *thread. 0 or the error number of the creation (EINVAL and
// nothing started when start or thread is null).
int thread_create(PtlibThreadFunc start, void *arg, pthread_t *thread);
// Starts a detached thread with system contention scope. 0 or the error
// number of the creation (EINVAL when start is null).
int thread_detach(PtlibThreadFunc start, void *arg);

// ---- Counting semaphores -------------------------------------------------------
// Waits poll every max(50 ms, timeout/20): always at least one test; a time-out
// of 0 or below tests once without sleeping; a slot freed between two polls
// goes to whichever thread tests first.

// Initialises the lock, count 0 and the given max.
void SemaphoreInit(PtlibSemaphore *s, int32_t max);
// Takes one slot (count + 1) when max is 0 or count < max: 1, or 0 after the
// time-out, printing "SemaphoreInc() failed". A count at INT32_MAX is full.
int SemaphoreInc(PtlibSemaphore *s, int32_t timeout_ms);
// Takes the semaphore exclusively (count 0 -> 1): 1, or 0 silently on time-out.
int SemaphoreExc(PtlibSemaphore *s, int32_t timeout_ms);
// Frees one slot; a count of 0 stays 0.
void SemaphoreDec(PtlibSemaphore *s);
// The current count.
int32_t SemaphoreGet(PtlibSemaphore *s);
// Adds delta, keeping the count within 0..max (0..INT32_MAX when max <= 0);
// returns the count before the change.
int32_t SemaphoreGetAdd(PtlibSemaphore *s, int32_t delta);
// Releases the lock. No thread may use or wait on the record any more.
void SemaphoreDestroy(PtlibSemaphore *s);

// ---- Stacks --------------------------------------------------------------------

// Initialises an empty stack of the given capacity (0 is a stack that is
// always full). -1 when the capacity is negative or the array cannot be
// allocated; the record is then a usable stack of capacity 0.
int StackInit(PtlibStack *st, int32_t capacity);
// The new count, or -1 when full ("ptlib: StackPush(): overflow").
int StackPush(PtlibStack *st, int32_t value);
// Removes the most recent value into *value (may be null to discard it) and
// returns the new count, which is also the index the value came from; -1 when
// empty ("ptlib: StackPull(): underflow"), leaving *value untouched.
int StackPull(PtlibStack *st, int32_t *value);
// Frees the array and releases the lock; the record is left empty with
// capacity 0 and items null. No thread may use the record any more.
void StackDestroy(PtlibStack *st);

#ifdef __cplusplus
}
#endif

#endif
