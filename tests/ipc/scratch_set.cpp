#include "tests/ipc/scratch_set.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ipctest {

namespace {

int key_of(uint16_t number) { return static_cast<int>(static_cast<uint32_t>(number) << 16); }

} // namespace

ScratchSet::ScratchSet()
{
    static unsigned serial = 0;
    unsigned candidate = static_cast<unsigned>(getpid()) * 31u + 7919u * ++serial;
    for (int tries = 0; tries < 4096; ++tries, candidate += 104729u) {
        const auto n = static_cast<uint16_t>(candidate & 0xffffu);
        if (n == 0)
            continue;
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

int ScratchSet::id() const
{
    return semget(key(), 0, 0);
}

int sem_value(int semid, int index)
{
    return semctl(semid, index, GETVAL);
}

Forked::Forked(const std::function<int()> &fn)
{
    pid_ = fork();
    if (pid_ == 0)
        _exit(fn());
}

Forked::~Forked()
{
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Forked::wait(int limit_ms)
{
    if (status_ >= 0 || pid_ <= 0)
        return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Forked::running()
{
    return wait(0) < 0 && pid_ > 0 && status_ < 0;
}

} // namespace ipctest
