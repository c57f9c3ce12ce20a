// Vorn-Simulator: program entry, main loop and orderly shutdown.
#include "net/tcpip.h"
#include "simulator/vornsim.h"
#include "util/utils.h"

#include <sys/prctl.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// VORNSIM_SEED makes motion steps and simulated errors reproducible.
long random_seed()
{
    const char *text = std::getenv("VORNSIM_SEED");
    if (text && *text) {
        char *end = nullptr;
        errno = 0;
        long seed = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0')
            return seed;
        std::fprintf(stderr, "%s: VORNSIM_SEED '%s' is not an integer, seeding from the clock\n",
                     VORNSIM_NAME, text);
    }
    return static_cast<long>(time(nullptr));
}

TcpipServerInfo info;

} // namespace

int main(int argc, char **argv)
{
    char text[256];
    std::snprintf(text, sizeof text, "pid=%d", static_cast<int>(getpid()));
    tdebug(VORNSIM_NAME, text);

    VornOptions opt{};
    if (vorn_parse_options(argc, argv, &opt) != 0)
        return 1;
    vorn_seed(random_seed());
    // The reply delay and the motion pass are fixed times: keep the kernel from
    // stretching every sleep by its default 50 us of timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    if (get(useX)) {
        // This build has no control panel: window mode cannot open.
        std::fprintf(stderr, "QWK_InitXlib(%s) failed\n", opt.display);
        std::fprintf(stderr, "%s: this build runs headless only; start it with -X\n", VORNSIM_NAME);
        return 1;
    }

    info.name = VORNSIM_NAME;
    info.port = static_cast<uint16_t>(opt.port);
    if (opt.port != 0) {
        info.ok_list = nullptr;
        info.request = handle_tcpip_request;
        int32_t err = TCPIP_StartupServerThread(&info, 2000);
        if (err != 0) {
            std::snprintf(text, sizeof text, "creating TCPIP-server thread failed (err=%d)", err);
            std::fprintf(stderr, "%s: %s\n", VORNSIM_NAME, text);
            return 1;
        }
    }

    while (!get(done)) {
        vorn_tick();
        msleep(100);
    }

    if (opt.port != 0)
        TCPIP_TerminateServerThread(&info, 1000);

    tms cpu{};
    times(&cpu);
    float ticks = static_cast<float>(sysconf(_SC_CLK_TCK));
    float seconds = static_cast<float>(cpu.tms_utime) / ticks + static_cast<float>(cpu.tms_stime) / ticks;
    std::snprintf(text, sizeof text, "%s(%d): total-cpu: %5.2f seconds", argv[0], static_cast<int>(getpid()),
                  static_cast<double>(seconds));
    adebug(VORNSIM_NAME, text);

    std::snprintf(text, sizeof text, "good-bye (pid=%d)", static_cast<int>(getpid()));
    tdebug(VORNSIM_NAME, text);
    return 0;
}
