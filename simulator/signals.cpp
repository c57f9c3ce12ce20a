// SIGTERM and SIGINT end the simulator as "Quit" does, which is what service
// managers, container runtimes and a user's Ctrl+C expect; the stop of the
// command server is bounded once a signal asked for the end.
#include "simulator/program.h"
#include "simulator/instrument/state.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> caught{0};  // signals caught so far
std::atomic<int> first{0};   // the first of them

// The handler stores into these words; lock-free atomics are safe there.
static_assert(std::atomic<int>::is_always_lock_free && VornWord::is_always_lock_free);

void on_signal(int sig)
{
    if (caught.fetch_add(1) == 0) {
        first.store(sig);
        write_state(done, 1);
        return;
    }
    // Asked twice: end now, by the signal's own action (blocked until this
    // handler returns).
    vorn_ready_remove();
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void vorn_signals_catch(void)
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // blocking calls of the other threads carry on
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int vorn_signal_caught(void) { return first.load(); }

bool vorn_stop_server(TcpipServerInfo *info)
{
    // The stop waits inside the library for as long as a client holds the
    // connection, so it runs in a thread of its own that can be left behind.
    std::promise<void> stopped;
    std::future<void> finished = stopped.get_future();
    std::thread stopper;
    try {
        stopper = std::thread([info, done = std::move(stopped)]() mutable {
            TCPIP_TerminateServerThread(info, 1000);
            done.set_value();
        });
    } catch (const std::system_error &) {
        TCPIP_TerminateServerThread(info, 1000);
        return true;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point give_up = Clock::time_point::max();
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (give_up == Clock::time_point::max() && caught.load() > 0)
            give_up = Clock::now() + std::chrono::milliseconds(kVornSignalGraceMs);
        if (Clock::now() >= give_up) {
            stopper.detach();
            return false;
        }
    }
    stopper.join();
    return true;
}
