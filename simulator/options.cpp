// Command-line options of the simulator.
#include "simulator/program.h"

#include "protocol/numbers.h"
#include "protocol/version.h"
#include "simulator/instrument/state.h"
#include "simulator/proxy/proxy.h"
#include "util/utils.h"

#include <X11/Xutil.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns the command line and the environment into the values the start-up steps use. Two scans
// share one pair of option tables: the first only looks for a request for text, the second reads
// every option and stops at the first one it refuses. Most results go into the caller's options
// record, but window mode, font height and error rate are written straight into the shared
// instrument state. Environment variables are consulted after the scan, so an option wins over its
// variable, and checks between settings come last, once both sources are merged.
constexpr int32_t kLargestPort = 65535;

// Like atoi (text that is not a number gives 0, trailing text is ignored),
// but saturating instead of overflowing.
long to_long(const char *text)
{
    // strtol sets errno only on failure, so it is cleared first; the -p case reads it right after
    // this call to recognise an overflow.
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    return value;
}

int32_t to_int32(const char *text)
{
    long value = to_long(text);
    // Clamped before the cast, so that a value beyond 32 bits ends at the nearest limit:
    // 3000000000 becomes 2147483647.
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

// The window position code: y * 32000 + x, kept inside 32 bits.
int32_t position_code(long x, long y)
{
    // Widened before multiplying, so the product cannot overflow ahead of the clamp. The default
    // position, x 356 and y 632, gives 632 * 32000 + 356 = 20224356.
    long long code = static_cast<long long>(y) * 32000 + x;
    return static_cast<int32_t>(code < INT32_MIN ? INT32_MIN : code > INT32_MAX ? INT32_MAX : code);
}

// The control port from -c or VORNSIM_CONTROL_PORT: a whole number, 0 for none.
VornStart control_port(VornRefused refused, const char *text, int32_t *port)
{
    long value = 0;
    // The target is written only after the text has passed; the caller's reason tells whether the
    // option or the variable was at fault.
    if (!vorn_parse_whole(text, 0, kLargestPort, &value))
        return {.refused = refused, .text = text, .bound = kLargestPort};
    *port = static_cast<int32_t>(value);
    return {};
}

// A colon marks a letter that takes a value. Both scans must use the same tables, or they would
// disagree on which words are values.
const char kShortOptions[] = "x:Xf:p:ie:rh:e:g:c:";
enum { kHelp = 256, kVersion, kRecord, kProxy, kProxyTimeout };  // beyond every letter
const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                               {"version", no_argument, nullptr, kVersion},
                               {"record", required_argument, nullptr, kRecord},
                               {"proxy", required_argument, nullptr, kProxy},
                               {"proxy-timeout", required_argument, nullptr, kProxyTimeout},
                               {nullptr, 0, nullptr, 0}};

void print_usage()
{
    // The defaults in this text are literals: a default changed in vorn_parse_options has to be
    // changed here too.
    std::printf("usage: vornsim [-X] [-p port] [-e rate] [-c control-port] [-x display] [-f family]\n"
                "               [-h pixels] [-g geometry] [-i] [-r] [--record file]\n"
                "               [--proxy host:port [--proxy-timeout ms]]\n"
                "       vornsim --help | --version\n"
                "  -X            flip window mode (once: run headless without the panel)\n"
                "  -p port       TCP command port, 0 for none (default 10001)\n"
                "  -e rate       simulated communication errors, 1 for none (default 1)\n"
                "  -c port       control channel on 127.0.0.1, 0 for none (default none)\n"
                "  -x display    X display of the panel (default $DISPLAY)\n"
                "  -f family     panel font family (default $VORNSIMFONT or lucidatypewriter)\n"
                "  -h pixels     panel font height (default 18)\n"
                "  -g geometry   panel position as +x+y (default +356+632)\n"
                "  -i            start with the panel iconified\n"
                "  -r            accepted and ignored\n"
                "  --record file append a session file of this run to file (vornsim-session(5))\n"
                "  --proxy host:port\n"
                "                headless, in front of the real unit at host:port: each request\n"
                "                goes to it, under the control channel's faults\n"
                "  --proxy-timeout ms\n"
                "                time limit of the unit's connect and of each reply (default 5000)\n"
                "Environment: VORNSIM_SEED, VORNSIM_CONTROL_PORT, VORNSIM_READY_FILE, VORNSIM_RECORD,\n"
                "VORNSIM_PROXY, TCPIP_STOPWORD, HOME (debug.log), DISPLAY, VORNSIMFONT. See vornsim(1).\n");
}

}  // namespace

// Returns true once a text has been printed, and the first of the two words wins. In "-p --help"
// the second word is the value of -p, so nothing is printed.
bool vorn_answer_help(int argc, char **argv)
{
    // Only looks for the two words, where getopt would find them as options
    // (not as the value of one); whatever else is there does not matter yet.
    opterr = 0;
    optind = 0;  // getopt from the start, whatever an earlier scan left
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (c == kHelp) {
            print_usage();
            return true;
        }
        if (c == kVersion) {
            std::printf("%s %s\n", VORNSIM_NAME, VORNSIM_VERSION);
            return true;
        }
    }
    return false;
}

// The record and proxy texts are kept as pointers, not copied, so the argument strings must
// outlive the options record. After a refusal, options read earlier have already taken effect in
// the record and the shared state.
VornStart vorn_parse_options(int argc, char **argv, VornOptions *opt)
{
    std::snprintf(opt->display, sizeof opt->display, "%s", genv2("DISPLAY", ""));
    std::snprintf(opt->font, sizeof opt->font, "%s", genv2("VORNSIMFONT", "lucidatypewriter"));
    opt->port = 10001;
    opt->iconified = 0;
    opt->position = position_code(356, 632);
    opt->control_port = 0;
    opt->record = nullptr;
    opt->record_from = nullptr;
    opt->proxy = nullptr;
    opt->proxy_from = nullptr;
    opt->proxy_timeout_ms = kVornProxyTimeoutMs;
    // Needed because "-c 0" leaves the port at 0, just like no -c at all; the flag lets an
    // explicit 0 override VORNSIM_CONTROL_PORT.
    bool control_given = false;

    opterr = 0;
    optind = 0;  // getopt from the start, after vorn_answer_help's scan
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'x':
            std::snprintf(opt->display, sizeof opt->display, "%s", optarg);
            break;
        case 'X':
            // Each -X flips the mode again, so giving it twice restores the initial one.
            write_state(useX, !read_state(useX));
            break;
        case 'f':
            std::snprintf(opt->font, sizeof opt->font, "%s", optarg);
            break;
        case 'p': {
            long port = to_long(optarg);
            if (errno == ERANGE || port < 0 || port > kLargestPort)
                return {.refused = VornRefused::port, .text = optarg, .bound = kLargestPort};
            opt->port = static_cast<int32_t>(port);
            break;
        }
        case 'i':
            opt->iconified = 1;
            break;
        case 'e':
            // Kept at 1 or more because the rate is used as a divisor: "-e 0" stores 1.
            write_state(error_rate, imax(1, to_int32(optarg)));
            break;
        case 'r':
            break;
        case 'h':
            // Not range-checked here: open_panel refuses an unusable height, and only in window
            // mode.
            write_state(PXh, to_int32(optarg));
            break;
        case 'g': {
            int x = 0, y = 0;
            unsigned width = 0, height = 0;
            // The mask tells which parts were present. "+10+20" gives the code 20 * 32000 + 10 =
            // 640010; a bare "80x24" has no offsets and changes nothing.
            int mask = XParseGeometry(optarg, &x, &y, &width, &height);
            // Only the offsets place the panel; without them the default stays.
            if ((mask & XValue) && (mask & YValue))
                opt->position = position_code(x, y);
            break;
        }
        case 'c':
            if (VornStart given = control_port(VornRefused::control_port, optarg, &opt->control_port); !given.ok())
                return given;
            control_given = true;
            break;
        case kRecord:
            opt->record = optarg;
            opt->record_from = "--record";
            break;
        case kProxy:
            opt->proxy = optarg;
            // The source is remembered so that a later refusal can name the option or the variable
            // that asked for the proxy.
            opt->proxy_from = "--proxy";
            break;
        case kProxyTimeout: {
            long ms = 0;
            // The lower limit is 1, so a timeout of 0 is refused rather than taken as "no limit".
            if (!vorn_parse_whole(optarg, 1, kVornProxyLongestTimeoutMs, &ms))
                return {.refused = VornRefused::proxy_timeout, .text = optarg, .bound = kVornProxyLongestTimeoutMs};
            opt->proxy_timeout_ms = static_cast<int32_t>(ms);
            break;
        }
        default: {
            // A long word that is none of ours (optopt 0), or one of ours
            // given a value, is reported as the option '-'.
            int letter = optopt == 0 || optopt >= kHelp ? '-' : optopt;
            // An unknown "-z" is reported as 'z', and "-p" without its value as 'p'. "--record"
            // without a value leaves optopt at 258, which is no letter, so it becomes '-'.
            return {.refused = VornRefused::option, .number = letter};
        }
        }
    }
    const char *env = genv2("VORNSIM_CONTROL_PORT", "");
    // An empty variable counts as unset.
    if (!control_given && *env) {
        if (VornStart given = control_port(VornRefused::control_port_variable, env, &opt->control_port); !given.ok())
            return given;
    }
    const char *record = genv2("VORNSIM_RECORD", "");
    // Null means the option was not given; "--record=" with an empty value is not null and still
    // keeps the variable out.
    if (opt->record == nullptr && *record) {
        opt->record = record;
        opt->record_from = "VORNSIM_RECORD";
    }
    const char *proxy = genv2("VORNSIM_PROXY", "");
    if (opt->proxy == nullptr && *proxy) {
        opt->proxy = proxy;
        opt->proxy_from = "VORNSIM_PROXY";
    }
    // The unit's state is its own: no panel shows it, and no command port
    // means nothing to forward.
    if (opt->proxy != nullptr && read_state(useX))
        return {.refused = VornRefused::proxy_with_panel, .from = opt->proxy_from};
    if (opt->proxy != nullptr && opt->port == 0)
        return {.refused = VornRefused::proxy_without_port, .from = opt->proxy_from};
    // Two zeros are no clash, since 0 means no port. "-c 10001" alone is refused, because it meets
    // the default command port.
    if (opt->control_port != 0 && opt->control_port == opt->port)
        return {.refused = VornRefused::ports_shared, .number = opt->control_port};
    return {};
}
