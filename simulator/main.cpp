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
#include <string>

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
        base::diagnostic("%s: VORNSIM_SEED '%s' is not an integer, seeding from the clock\n",
                         VORNSIM_NAME, text);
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

void headless_loop()
{
    while (!read_state(done)) {
        vorn_motion_pass();
        vorn_main_sleep(kVornPassMs);
    }
}

// The panel's own widgets consume their events; the rest come back here.
// While idle the model steps about every 100 ms, every 20 ms after events.
void window_loop()
{
    int interval = 0;
    XEvent event;
    while (!read_state(done)) {
        if (QWK_AutoEvent(&mwin, &event, &interval) == 0) {
            // QWK_Sleep(&interval, 100, 100), its sleep ending early once done is set.
            vorn_main_sleep(interval);
            interval = std::min(interval + 100, 100);
            vorn_motion_pass();
            if (!iconified.load()) {
                if (read_state(decker_plus) || read_state(decker_minus))
                    update_decker(0);
                if (read_state(prism_plus) || read_state(prism_minus))
                    update_prism(0);
            }
        } else if (!read_state(done)) {
            vorn_panel_event(&event);
        }
    }
}

} // namespace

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
    char text[256];
    std::snprintf(text, sizeof text, "pid=%d", static_cast<int>(getpid()));
    tdebug(VORNSIM_NAME, text);

    VornOptions opt{};
    if (vorn_parse_options(argc, argv, &opt) != 0)
        return 1;
    seed_random();
    vorn_ready_forget();
    vorn_signals_catch();
    // Before the recording, whose headers name the unit.
    if (vorn_proxy_from_start(opt) != 0)
        return 1;
    // After the seed, which its header names, and before any client can come.
    if (vorn_record_from_start(opt, argc, argv) != 0)
        return 1;

    if (read_state(useX)) {
        // Refused before anything is opened: sizes from a tiny font make no panel.
        if (vorn_panel_check(read_state(PXh)) != 0)
            return 1;
        QwkApp *app = QVL_OpenLib(opt.display, QVL_VERSION);
        if (app == nullptr) {
            base::diagnostic("QWK_InitXlib(%s) failed\n", opt.display);
            return 1;
        }
        vorn_build_panel(app, opt.position, opt.font);
        if (opt.iconified)
            vorn_panel_iconify();
    }

    // Ready before the command port, so a test that reached one reaches both.
    if (opt.control_port != 0) {
        const char *call = "";
        if (int error = vorn_control_start(opt.control_port, &call))
            return vorn_refuse("control port " + std::to_string(opt.control_port), call, error);
    }

    info.name = VORNSIM_NAME;
    info.port = static_cast<uint16_t>(opt.port);
    if (opt.port != 0) {
        info.ok_list = nullptr;
        info.request = handle_tcpip_request;
        TCPIP_SetConnectionCallback(&info, vorn_command_connection);
        // The server thread inherits a precise timer for the 100 ms delay of
        // every "C" reply; the main thread goes back to the default slack,
        // which lets the kernel batch its idle wake-ups.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        int32_t err = TCPIP_StartupServerThread(&info, kServerStartLimitMs);
        prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
        if (err != 0) {
            std::snprintf(text, sizeof text, "creating TCPIP-server thread failed (err=%d)", err);
            base::diagnostic("%s: %s\n", VORNSIM_NAME, text);
            // The look-up reads /etc/protocols, which minimal systems lack.
            if (err == TCPIP_ERR_PROTOCOL)
                base::diagnostic("%s: the protocol 'tcp' is unknown: /etc/protocols %s (Debian package netbase)\n",
                                 VORNSIM_NAME, access("/etc/protocols", F_OK) == 0 ? "does not name it" : "is missing");
            return 1;
        }
        vorn_power_set_server(&info);  // paused while the power is off
    }

    // A ready file that cannot be written ends the run at once: a harness
    // waiting for it would otherwise wait for nothing.
    int status = 0;
    if (vorn_ready(opt.port, opt.control_port) != 0) {
        write_state(done, 1);
        status = 1;
    }

    if (read_state(useX))
        window_loop();
    else
        headless_loop();

    auto grace_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVornSignalGraceMs);
    if (int sig = vorn_signal_caught()) {
        std::snprintf(text, sizeof text, "signal %d: shutting down", sig);
        tdebug(VORNSIM_NAME, text);
    }
    // After a signal, a client that holds the command port has a few seconds
    // to leave; then the server thread is left serving it and the program
    // ends without waiting (and without closing what that thread may use).
    bool server_stopped = opt.port == 0 || vorn_stop_server(&info);
    if (!server_stopped) {
        // Whom to blame: a client may have gone while its request holds the
        // server thread (a fault's delay, say).
        const char *why = vorn_client_connected(info.port) ? "a client still holds the command port"
                                                           : "the command server has not stopped";
        std::snprintf(text, sizeof text, "%s after %d ms: not waiting for it", why, kVornSignalGraceMs);
        tdebug(VORNSIM_NAME, text);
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
        tdebug(VORNSIM_NAME, "the control thread has not ended within the grace: not waiting for it");
    bool threads_stopped = server_stopped && control_stopped;
    if (read_state(useX) && threads_stopped)
        QWK_CloseMainWindow(&mwin);

    vorn_stderr_finish();
    tms cpu{};
    times(&cpu);
    float ticks = static_cast<float>(sysconf(_SC_CLK_TCK));
    float seconds = static_cast<float>(cpu.tms_utime) / ticks + static_cast<float>(cpu.tms_stime) / ticks;
    std::snprintf(text, sizeof text, "%s(%d): total-cpu: %5.2f seconds", argv[0], static_cast<int>(getpid()),
                  static_cast<double>(seconds));
    adebug(VORNSIM_NAME, text);
    if (read_state(useX) && threads_stopped)
        QVL_CloseLib(1);

    std::snprintf(text, sizeof text, "good-bye (pid=%d)", static_cast<int>(getpid()));
    tdebug(VORNSIM_NAME, text);
    vorn_ready_remove();
    // A thread still runs: end without the exit handlers, which would tear
    // down what it uses, and without flushing streams, which might wait
    // (nothing is left in them: standard error is written unbuffered).
    if (!threads_stopped)
        _exit(status);
    return status;
}
