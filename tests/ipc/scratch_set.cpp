/*
 * Finds a System V key that has no semaphore set, and on destruction looks that key up again to
 * remove whatever set a test made there.
 */
#include "tests/ipc/scratch_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ipctest {

namespace {

int key_of(uint16_t number) { return static_cast<int>(static_cast<uint32_t>(number) << 16); }

}  // namespace

ScratchSet::ScratchSet()
{
    static unsigned serial = 0;
    // The serial gives each object in this process a different starting point, even while earlier
    // numbers have no set yet.
    unsigned candidate = static_cast<unsigned>(getpid()) * 31u + 7919u * ++serial;
    for (int tries = 0; tries < 4096; ++tries, candidate += 104729u) {
        const auto n = static_cast<uint16_t>(candidate & 0xffffu);
        if (n == 0)
            continue;
        // With no creation flag this only looks the key up and reserves nothing; ENOENT means that
        // no set has it.
        if (semget(key_of(n), 0, 0) < 0 && errno == ENOENT) {
            number_ = n;
            return;
        }
    }
    std::abort();  // thousands of sets in use: nothing sensible to test with
}

ScratchSet::~ScratchSet()
{
    const int semid = id();
    if (semid >= 0)
        semctl(semid, 0, IPC_RMID);
}

int ScratchSet::id() const { return semget(key(), 0, 0); }

int sem_value(int semid, int index) { return semctl(semid, index, GETVAL); }

}  // namespace ipctest
