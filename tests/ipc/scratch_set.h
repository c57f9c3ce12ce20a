// Helpers of the ptlib tests: semaphore sets that are removed whatever the
// test's outcome, and forked children with a bounded wait.
#ifndef VORNSIM_TESTS_IPC_SCRATCH_SET_H
#define VORNSIM_TESTS_IPC_SCRATCH_SET_H

#include "tests/support/process.h"

#include <sys/types.h>

#include <cstdint>

namespace ipctest {

// A set number whose set does not exist yet, derived from the pid so that
// concurrent test processes do not meet; its set (if any test made one under
// it) is removed on destruction.
class ScratchSet {
public:
    ScratchSet();
    ~ScratchSet();
    ScratchSet(const ScratchSet &) = delete;
    ScratchSet &operator=(const ScratchSet &) = delete;
    uint16_t number() const { return number_; }
    int32_t key() const { return static_cast<int32_t>(static_cast<uint32_t>(number_) << 16); }
    // The set's identifier, or -1 when it does not exist.
    int id() const;

private:
    uint16_t number_ = 0;
};

// Value of one semaphore of a set, or -1.
int sem_value(int semid, int index);

// A forked child running fn; its return value is the exit status.
using testsupport::Forked;

}  // namespace ipctest

#endif
