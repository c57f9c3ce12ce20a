// How the program ends promptly: the main loop's sleep ends as soon as a
// signal, or "Quit" on the command port, has set done, whatever is left of
// it; other signals neither end it nor make it longer. Each case runs in a
// child of its own, which catches the signals as the program does. A sleep
// of an hour that is not woken hits the child's time limit: what the time
// from a signal to the exit is, the benchmarks measure.
#include "simulator/command_server.h"
#include "simulator/instrument/state.h"
#include "simulator/program.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int32_t kHour = 3600 * 1000;

// Runs act in another thread, 50 ms from now, while this one sleeps an
// hour; true when the sleep ended with done set.
bool sleep_ends_once(void (*act)())
{
    signal(SIGHUP, SIG_DFL);  // as it may have been ignored from the start (nohup)
    vorn_signals_catch();
    std::thread other([act] {
        std::this_thread::sleep_for(50ms);
        act();
    });
    vorn_main_sleep(kHour);
    other.join();
    return read_state(done) == 1;
}

void on_nothing(int) {}

TEST(MainSleep, EndsOnceDoneIsSetHoweverMuchIsLeft)
{
    std::string failed = testsupport::failing_in_children({
        // The kernel gives a signal to the process mostly to its main
        // thread, where it interrupts the sleep by itself; caught in another
        // thread it has to wake the main one.
        {"SIGTERM to the process",
         [] { return sleep_ends_once([] { kill(getpid(), SIGTERM); }) && vorn_signal_caught() == SIGTERM; }},
        {"SIGTERM in another thread",
         [] {
             return sleep_ends_once([] { pthread_kill(pthread_self(), SIGTERM); }) && vorn_signal_caught() == SIGTERM;
         }},
        {"SIGINT in another thread",
         [] {
             return sleep_ends_once([] { pthread_kill(pthread_self(), SIGINT); }) && vorn_signal_caught() == SIGINT;
         }},
        {"SIGHUP in another thread",
         [] {
             return sleep_ends_once([] { pthread_kill(pthread_self(), SIGHUP); }) && vorn_signal_caught() == SIGHUP;
         }},
        {"Quit on the command port",
         [] {
             static char reply[TCPIP_REPLY_SIZE];
             return sleep_ends_once([] { handle_tcpip_request("Quit", reply); }) && std::strcmp(reply, "ok\r\n") == 0 &&
                    vorn_signal_caught() == 0;
         }},
        {"woken before the sleep began",
         [] {
             vorn_signals_catch();
             write_state(done, 1);
             vorn_wake_main();
             vorn_main_sleep(kHour);
             return true;
         }},
    });
    EXPECT_EQ(failed, "");
}

// Signals that do not end the program, the program's own wake-up signal sent
// from outside and one with a handler of its own among them, come every few
// milliseconds: the sleep ends when it was to end, neither sooner nor never.
TEST(MainSleep, KeepsItsEndThroughOtherSignals)
{
    std::string failed = testsupport::failing_in_children({
        {"stray signals",
         [] {
             vorn_signals_catch();
             signal(SIGWINCH, on_nothing);  // a wait for signals is never resumed after a handler
             std::atomic<bool> over{false};
             std::atomic<int> sent{0};
             std::thread pelter([&] {
                 for (; sent.load() < 4000 && !over.load(); sent.fetch_add(1)) {
                     kill(getpid(), sent.load() % 2 ? SIGWINCH : SIGRTMIN);
                     std::this_thread::sleep_for(5ms);
                 }
             });
             auto start = std::chrono::steady_clock::now();
             vorn_main_sleep(300);
             auto slept = std::chrono::steady_clock::now() - start;
             over.store(true);
             pelter.join();
             // Ended while the signals still came (they would have gone on
             // for 20 s), and not at the first of them.
             return sent.load() < 4000 && slept >= 250ms && read_state(done) == 0;
         }},
    });
    EXPECT_EQ(failed, "");
}

}  // namespace
