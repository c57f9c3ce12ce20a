// SIGTERM, SIGINT and SIGHUP end the simulator as "Quit" does, which is what
// service managers, container runtimes, a closed terminal and a user's Ctrl+C
// expect; the stop of the command server is bounded once a signal asked for
// the end. Other signals that end a program keep doing so, without leaving
// the ready file behind.
#include "simulator/program.h"

#include "base/thread.h"
#include "simulator/instrument/command.h"
#include "simulator/instrument/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

std::atomic<int> caught{0};  // signals caught so far
std::atomic<int> first{0};   // the first of them
// The main loop sleeps waiting for a signal of the program's own, which only
// vorn_wake_main sends it: as cheap as a plain sleep, and a wake sent before
// the sleep begins waits for it (the signal is blocked, so it stays pending).
std::atomic<pid_t> main_thread{0};
std::atomic<bool> woken{false};

// Sent by the kernel to the main thread once data arrives on the descriptor
// vorn_main_watch names (the panel's X connection), so that the window loop
// sleeps in the same sigtimedwait as the headless loop: a poll of that
// descriptor would cost a fifth more per idle pass. Ignored by default, so
// blocked it changes nothing for the rest of the program; one sent from
// outside only makes the window loop look at its connection.
constexpr int kDataSignal = SIGURG;

sigset_t wake_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    return set;
}

// What the window loop's sleep takes: the wake and the data signal.
sigset_t wake_or_data_set()
{
    sigset_t set = wake_set();
    sigaddset(&set, kDataSignal);
    return set;
}

// The handler stores into these words; lock-free atomics are safe there.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free && VornWord::is_always_lock_free);

// Ends the program by sig's own action, the ready file removed first. In a
// handler of sig, which blocks it until the handler returns.
void end_by(int sig)
{
    vorn_ready_remove();
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_ending_signal(int sig) { end_by(sig); }

void on_signal(int sig)
{
    if (caught.fetch_add(1) == 0) {
        first.store(sig);
        write_state(done, 1);
        vorn_wake_main();
        return;
    }
    // Asked twice: end now, by the signal's own action.
    end_by(sig);
}

// Signals whose own action ends a program, other than the three that end it
// in order. The wake-up signal is not among them: it is blocked everywhere.
const int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSTKFLT,
                              SIGXCPU, SIGXFSZ, SIGTRAP, SIGSYS,  SIGILL,    SIGABRT, SIGBUS, SIGFPE, SIGSEGV};

// Catches sig with handler unless something other than the default action
// was chosen for it before: ignored since the start (nohup, a background
// job), or handled by a tool the program runs under.
void catch_if_default(int sig, void (*handler)(int), int flags)
{
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

constexpr int32_t kStopLimitMs = 1000;  // for the server thread to end once it has the stop word

void *stop_server(void *info)
{
    TCPIP_TerminateServerThread(static_cast<TcpipServerInfo *>(info), kStopLimitMs);
    return nullptr;
}

int64_t nanoseconds(const timespec &t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Sleeps ms, or until woken, taking the signals of set; returns the data
// signal if that ended the sleep, else 0.
int sleep_taking(const sigset_t &set, int32_t ms)
{
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // The coarse clock costs no system call, so an idle pass still costs a
    // plain sleep; a millisecond or so off does not matter here.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &start);
    const int64_t until = nanoseconds(start) + int64_t{ms} * 1000000;
    // Woken, or a handler ran in this thread: over once done is set. A stray
    // signal from outside, or a stop and continue, only interrupts: the sleep
    // goes on until the time it was to end.
    for (int sig; (sig = sigtimedwait(&set, nullptr, &wait)) >= 0 || errno == EINTR;) {
        if (sig == kDataSignal)
            return sig;
        if (read_state(done))
            return 0;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        int64_t left = until - nanoseconds(now);
        if (left <= 0)
            return 0;
        wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    }
    return 0;
}

}  // namespace

void vorn_signals_catch(void)
{
    // Blocked before any other thread starts, so every thread inherits them
    // and none but the main thread's sleep ever takes them; known before the
    // handler, which sends the wake.
    sigset_t blocked = wake_or_data_set();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    main_thread.store(gettid());
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // blocking calls of the other threads carry on
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    catch_if_default(SIGHUP, on_signal, SA_RESTART);
    for (int sig : kEndingSignals)
        catch_if_default(sig, on_ending_signal, 0);
    for (int sig = SIGRTMIN + 1; sig <= SIGRTMAX; ++sig)
        catch_if_default(sig, on_ending_signal, 0);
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

void vorn_main_sleep(int32_t ms) { sleep_taking(wake_set(), ms); }

bool vorn_main_watch(int fd)
{
    // The owner is the main thread alone: the signal stays blocked and
    // pending for its sleep, whichever thread reads the data meanwhile.
    f_owner_ex owner{F_OWNER_TID, main_thread.load()};
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    return flags >= 0 && fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_SETSIG, kDataSignal) == 0 &&
           fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

int vorn_main_wait(int32_t ms) { return sleep_taking(wake_or_data_set(), ms) == kDataSignal ? 1 : 0; }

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

bool vorn_client_connected(uint16_t port)
{
    std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir("/proc/self/fd"), closedir);
    if (!fds)
        return false;
    while (const dirent *entry = readdir(fds.get())) {
        int fd = std::atoi(entry->d_name);
        sockaddr_in own{};
        socklen_t size = sizeof own;
        if (entry->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size) != 0 ||
            own.sin_family != AF_INET || own.sin_port != htons(port))
            continue;
        // The listener is not connected; a connection whose client has
        // closed it waits only for the server to close its side.
        tcp_info state{};
        socklen_t length = sizeof state;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &length) == 0 && state.tcpi_state == TCP_ESTABLISHED)
            return true;
    }
    return false;
}
