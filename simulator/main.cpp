// Vorn-Simulator: program entry, main loop and orderly shutdown.
#include "simulator/program.h"

#include "base/stderr_writer.h"
#include "net/tcpip.h"
#include "protocol/numbers.h"
#include "protocol/version.h"
#include "simulator/command_server.h"
#include "simulator/control/channel.h"
#include "simulator/control/power.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "simulator/instrument/stderr_lines.h"
#include "simulator/panel/panel.h"
#include "util/utils.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// VORNSIM_SEED makes motion steps and simulated errors reproducible: each
// axis and the error injection then draw from their own generator state.
void seed_random()
{
    const char *text = std::getenv("VORNSIM_SEED");
    if (text && *text) {
        long seed = 0;
        if (vorn_parse_whole(text, LONG_MIN, LONG_MAX, &seed)) {
            vorn_seed(seed, true);
            return;
        }
        base::diagnostic("%s: VORNSIM_SEED '%s' is not an integer, seeding from the clock\n", VORNSIM_NAME, text);
    }
    vorn_seed(static_cast<long>(time(nullptr)), false);
}

// Standard input, output and error are open before anything else is (on
// /dev/null where they were closed): a socket or pipe of the program given
// one of their numbers would take the lines meant for standard error.
void open_standard_descriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

constexpr int32_t kServerStartLimitMs = 2000;  // for the server thread to listen

TcpipServerInfo info;

// ---- Start ----------------------------------------------------------------------

// In window mode: the toolkit and the panel on it, iconified with -i.
VornStart open_panel(const VornOptions &opt)
{
    if (!read_state(useX))
        return {};
    // Refused before anything is opened: sizes from a tiny font make no panel.
    int32_t pxh = read_state(PXh);
    if (!vorn_panel_usable(pxh))
        return {.refused = VornRefused::font_height, .number = pxh, .bound = vorn_panel_largest_height()};
    QwkApp *app = QVL_OpenLib(opt.display, QVL_VERSION);
    if (app == nullptr)
        return {.refused = VornRefused::display, .text = opt.display};
    vorn_build_panel(app, opt.position, opt.font);
    if (opt.iconified)
        vorn_panel_iconify();
    return {};
}

// With -c: the control channel. Ready before the command port, so a test that
// reached one reaches both.
VornStart start_control_channel(const VornOptions &opt)
{
    if (opt.control_port == 0)
        return {};
    const char *call = "";
    if (int error = vorn_control_start(opt.control_port, &call))
        return {.refused = VornRefused::control_channel, .number = opt.control_port, .call = call, .error = error};
    return {};
}

// Unless -p 0: the command server, listening within its start-up limit.
VornStart start_command_server(const VornOptions &opt)
{
    info.name = VORNSIM_NAME;
    info.port = static_cast<uint16_t>(opt.port);
    if (opt.port == 0)
        return {};
    info.ok_list = nullptr;
    info.request = handle_tcpip_request;
    TCPIP_SetConnectionCallback(&info, vorn_command_connection);
    // The server thread inherits a precise timer for the 100 ms delay of
    // every "C" reply; the main thread goes back to the default slack,
    // which lets the kernel batch its idle wake-ups.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int32_t err = TCPIP_StartupServerThread(&info, kServerStartLimitMs);
    prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (err != 0)
        return {.refused = VornRefused::command_server, .error = err};
    vorn_power_set_server(&info);  // paused while the power is off
    return {};
}

// What the start opens and starts once the options are read, in order.
constexpr VornStart (*kStartSteps[])(const VornOptions &) = {
    vorn_proxy_from_start,   // before the recording, whose headers name the unit
    vorn_record_from_start,  // after the seed, which its header names, and before any client can come
    open_panel,
    start_control_channel,
    start_command_server,
};

// From the command line to a running program; the first step that refuses
// ends the start, and the process ends with status 1 at once.
VornStart start(int argc, char **argv, VornOptions *opt)
{
    vorn_record_keep_options(argc, argv);
    VornStart started = vorn_parse_options(argc, argv, opt);
    if (!started.ok())
        return started;
    seed_random();
    vorn_ready_forget();
    vorn_signals_catch();
    for (auto step : kStartSteps)
        if (VornStart stepped = step(*opt); !stepped.ok())
            return stepped;
    return {};
}

// ---- The two loops -----------------------------------------------------------------

void headless_loop()
{
    while (!read_state(done)) {
        vorn_motion_pass();
        vorn_main_sleep(kVornPassMs);
    }
}

// Milliseconds on the coarse monotonic clock, which costs no system call.
int64_t coarse_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The panel's own widgets consume their events; the rest come back here.
// The model steps about every 100 ms while the panel is idle, and 20 ms after
// an event (the dispatcher's interval, kept as QWK_Sleep(&interval, 100, 100)
// keeps it). The sleep between passes ends as data arrives on the panel's
// connection, so that an event is dispatched at once, and the dispatcher is
// asked only then: an idle pass costs one system call, the headless pass's
// sleep. (Asked when there is nothing, the dispatcher would only advance
// blink clocks, and no widget of the panel blinks.) Where the kernel cannot
// tell of the data, the dispatcher looks after every sleep, as it always did.
void window_loop()
{
    bool watched = vorn_main_watch(vorn_panel_connection());
    int interval = 0;
    int64_t due = coarse_ms();  // the next motion pass; the first comes at once
    bool look = true;           // something may be there for the dispatcher
    XEvent event;
    while (!read_state(done)) {
        if (look) {
            int taken = QWK_AutoEvent(&mwin, &event, &interval);
            // An event sets the interval to 20: the next pass comes that soon
            // after it, or sooner as it was due.
            due = std::min(due, coarse_ms() + interval);
            if (taken != 0 && !read_state(done))
                vorn_panel_event(&event);
        }
        look = !watched;
        if (int64_t left = due - coarse_ms(); left > 0) {
            if (!vorn_panel_quiet() || vorn_main_wait(static_cast<int32_t>(left)) != 0) {
                look = true;
                continue;
            }
            if (read_state(done))
                break;
        }
        interval = std::min(interval + 100, 100);
        due = coarse_ms() + interval;
        vorn_motion_pass();
        if (!iconified.load()) {
            if (read_state(decker_plus) || read_state(decker_minus))
                update_decker(0);
            if (read_state(prism_plus) || read_state(prism_minus))
                update_prism(0);
        }
    }
}

void run()
{
    if (read_state(useX))
        window_loop();
    else
        headless_loop();
}

// ---- Shutdown ----------------------------------------------------------------------

void trace(const char *text) { tdebug(VORNSIM_NAME, text); }

// Stops the command server and the control thread. After a signal, a client
// that holds the command port has a few seconds to leave; then the server
// thread is left serving it and the program ends without waiting (and
// without closing what that thread may use). False when a thread is left.
bool stop_threads(int32_t port)
{
    char text[256];
    auto grace_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVornSignalGraceMs);
    if (int sig = vorn_signal_caught()) {
        std::snprintf(text, sizeof text, "signal %d: shutting down", sig);
        trace(text);
    }
    bool server_stopped = port == 0 || vorn_stop_server(&info);
    if (!server_stopped) {
        // Whom to blame: a client may have gone while its request holds the
        // server thread (a fault's delay, say).
        const char *why = vorn_client_connected(info.port) ? "a client still holds the command port"
                                                           : "the command server has not stopped";
        std::snprintf(text, sizeof text, "%s after %d ms: not waiting for it", why, kVornSignalGraceMs);
        trace(text);
    }
    // It draws on the panel: gone before the panel goes. After a signal it is
    // waited for only while the grace lasts, and left behind as the server is.
    int32_t control_limit_ms = -1;
    if (vorn_signal_caught()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(grace_ends - std::chrono::steady_clock::now());
        control_limit_ms = static_cast<int32_t>(std::max<int64_t>(left.count(), 0));
    }
    bool control_stopped = vorn_control_stop(control_limit_ms);
    if (!control_stopped)
        trace("the control thread has not ended within the grace: not waiting for it");
    return server_stopped && control_stopped;
}

void trace_cpu_time(const char *program)
{
    tms cpu{};
    times(&cpu);
    float ticks = static_cast<float>(sysconf(_SC_CLK_TCK));
    float seconds = static_cast<float>(cpu.tms_utime) / ticks + static_cast<float>(cpu.tms_stime) / ticks;
    char text[256];
    std::snprintf(text, sizeof text, "%s(%d): total-cpu: %5.2f seconds", program, static_cast<int>(getpid()),
                  static_cast<double>(seconds));
    adebug(VORNSIM_NAME, text);
}

// Stops the threads, closes the panel and the toolkit, and ends the trace;
// returns status, or ends the process with it when a thread is left running.
int shut_down(const VornOptions &opt, const char *program, int status)
{
    bool stopped = stop_threads(opt.port);
    // A thread left running may still draw on the panel: it stays open then.
    bool close_panel = read_state(useX) && stopped;
    if (close_panel)
        QWK_CloseMainWindow(&mwin);
    vorn_stderr_finish();
    trace_cpu_time(program);
    if (close_panel)
        QVL_CloseLib(1);
    char text[64];
    std::snprintf(text, sizeof text, "good-bye (pid=%d)", static_cast<int>(getpid()));
    trace(text);
    vorn_ready_remove();
    // A thread still runs: end without the exit handlers, which would tear
    // down what it uses, and without flushing streams, which might wait
    // (nothing is left in them: standard error is written unbuffered).
    if (!stopped)
        _exit(status);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    // A reader of standard error that goes away must not end the program;
    // sends to clients never raise the signal anyway.
    signal(SIGPIPE, SIG_IGN);
    // Asked only for a text: that text, and no trace of a run.
    if (vorn_answer_help(argc, argv))
        return 0;
    vorn_stderr_start();
    // The first trace record comes before the options are read, so that a
    // refused command line leaves it too.
    char text[64];
    std::snprintf(text, sizeof text, "pid=%d", static_cast<int>(getpid()));
    trace(text);

    VornOptions opt{};
    if (VornStart started = start(argc, argv, &opt); !started.ok())
        return vorn_refuse(started);
    // A ready file that cannot be written ends the run at once, in order: a
    // harness waiting for it would otherwise wait for nothing.
    int status = 0;
    if (VornStart ready = vorn_ready(opt.port, opt.control_port); !ready.ok()) {
        status = vorn_refuse(ready);
        write_state(done, 1);
    }
    run();
    return shut_down(opt, argv[0], status);
}
