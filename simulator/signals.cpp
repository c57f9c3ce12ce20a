// SIGTERM and SIGINT end the simulator as "Quit" does, which is what service
// managers, container runtimes and a user's Ctrl+C expect; the stop of the
// command server is bounded once a signal asked for the end.
#include "simulator/program.h"

#include "base/thread.h"
#include "simulator/instrument/state.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

std::atomic<int> caught{0};  // signals caught so far
std::atomic<int> first{0};   // the first of them
// The main loop sleeps waiting for a signal of the program's own, which only
// vorn_wake_main sends it: as cheap as a plain sleep, and a wake sent before
// the sleep begins waits for it (the signal is blocked, so it stays pending).
std::atomic<pid_t> main_thread{0};
std::atomic<bool> woken{false};

sigset_t wake_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    return set;
}

// The handler stores into these words; lock-free atomics are safe there.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free && VornWord::is_always_lock_free);

void on_signal(int sig)
{
    if (caught.fetch_add(1) == 0) {
        first.store(sig);
        write_state(done, 1);
        vorn_wake_main();
        return;
    }
    // Asked twice: end now, by the signal's own action (blocked until this
    // handler returns).
    vorn_ready_remove();
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int32_t kStopLimitMs = 1000;  // for the server thread to end once it has the stop word

void *stop_server(void *info)
{
    TCPIP_TerminateServerThread(static_cast<TcpipServerInfo *>(info), kStopLimitMs);
    return nullptr;
}

} // namespace

void vorn_signals_catch(void)
{
    // Blocked before any other thread starts, so every thread inherits it and
    // none but the main thread's sleep ever takes it; known before the
    // handler, which sends it.
    sigset_t wake = wake_set();
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    main_thread.store(gettid());
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // blocking calls of the other threads carry on
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int vorn_signal_caught(void) { return first.load(); }

void vorn_wake_main(void)
{
    // Once is enough: done stays set, and the main loop looks at it after
    // every sleep.
    if (woken.exchange(true))
        return;
    int saved = errno;  // a handler must leave errno as it found it
    syscall(SYS_tgkill, getpid(), main_thread.load(), SIGRTMIN);
    errno = saved;
}

void vorn_main_sleep(int32_t ms)
{
    sigset_t wake = wake_set();
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // Woken, or a handler ran in this thread: over once done is set. A stray
    // signal from outside, or a stop and continue, only interrupts: the sleep
    // starts again. No clock is read: an idle pass costs a plain sleep.
    while (sigtimedwait(&wake, nullptr, &wait) >= 0 || errno == EINTR)
        if (read_state(done))
            return;
}

bool vorn_stop_server(TcpipServerInfo *info)
{
    // The stop waits inside the library for as long as a client holds the
    // connection, so it runs in a thread of its own that can be left behind.
    pthread_t stopper;
    if (base::start_thread(stop_server, info, &stopper) != 0) {
        stop_server(info);  // no thread to spare: wait here
        return true;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point give_up = Clock::time_point::max();
    while (!base::join_within(stopper, 100)) {
        if (give_up == Clock::time_point::max() && caught.load() > 0)
            give_up = Clock::now() + std::chrono::milliseconds(kVornSignalGraceMs);
        if (Clock::now() >= give_up) {
            pthread_detach(stopper);
            return false;
        }
    }
    return true;
}
