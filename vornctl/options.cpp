// vornctl's command line: the options, checked whole before anything is sent.
#include "vornctl/options.h"

#include "protocol/numbers.h"
#include "protocol/version.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace vornctl {
namespace {

constexpr long kLargestPort = 65535;
constexpr double kShortestWait = 0.1, kLongestWait = 3600;  // seconds for each byte of a reply (-t)
constexpr long kLongestInterval = 86400;                    // seconds between the rounds of a watch (-w)

const char kUsage[] =
    "usage: vornctl [-H host] [-p port] [-t seconds] [-d] [-s] [-j] [-w seconds] REQUEST... | -\n"
    "       vornctl [-H host] -c port [-t seconds] [-j] [-w seconds] COMMAND [ARGUMENT...] | -\n"
    "       vornctl --help | --version\n"
    "  -H host     host name or address (default localhost)\n"
    "  -p port     command port (default 10001)\n"
    "  -c port     talk to the control channel at this port instead\n"
    "  -t seconds  time limit for each byte of a reply, %g..%g, fractions too (default 5)\n"
    "  -d          decode status frames, mark simulated errors and replies to C that are not frames\n"
    "  -s          strict: exit 2 after an error reply (-E..., asdf !!, a reply to C that is not\n"
    "              a frame, or {\"error\":...})\n"
    "  -j          one JSON object per reply\n"
    "  -w seconds  repeat every 1..%ld seconds, on a new connection each time, until interrupted\n"
    "  -           read the requests (command lines with -c) from standard input, one a line,\n"
    "              each sent as it is read; empty lines are skipped\n"
    "Exit status: 0 all answered, 1 bad command line, connection failure or (with -c)\n"
    "an error reply, 2 error reply with -s.\n";

// The options that take a whole number, and the numbers each takes.
struct NumberOption {
    char letter;
    const char *what;  // in the refusal: "<what> 'TEXT' is not <kind> in LOW..HIGH"
    const char *kind;
    long low, high;
    long Options::*value;
};
const NumberOption kNumberOptions[] = {
    {'p', "port", "a number", 1, kLargestPort, &Options::port},
    {'c', "control port", "a number", 1, kLargestPort, &Options::control_port},
    {'w', "interval", "a number of seconds", 1, kLongestInterval, &Options::watch},
};

const char kShortOptions[] = "H:p:t:dc:sjw:";
enum { kHelp = 256, kVersion };  // beyond every letter
const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                               {"version", no_argument, nullptr, kVersion},
                               {nullptr, 0, nullptr, 0}};

} // namespace

int refuse_usage(const std::string &why)
{
    std::fprintf(stderr, "vornctl: %s (vornctl --help shows the usage)\n", why.c_str());
    return kFailed;
}

int parse_options(int argc, char **argv, Options &o)
{
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (c == kHelp) {
            std::printf(kUsage, kShortestWait, kLongestWait, kLongestInterval);
            return kOk;
        }
        if (c == kVersion) {
            std::printf("vornctl (%s) %s\n", VORNSIM_NAME, VORNSIM_VERSION);
            return kOk;
        }
        if (c == '?') {
            // A long word that is none of ours (optopt 0), or one of ours
            // given a value: the word is the one just passed over.
            if (optopt == 0 || optopt >= kHelp)
                return refuse_usage(std::string("unknown option '") + argv[optind - 1] + "'");
            std::string letter(1, static_cast<char>(optopt));
            const char *letter_at = std::strchr(kShortOptions, optopt);
            if (letter_at != nullptr && letter_at[1] == ':')
                return refuse_usage("option -" + letter + " needs a value");
            return refuse_usage("unknown option -" + letter);
        }
        switch (c) {
        case 'H':
            o.host = optarg;
            break;
        case 'd':
            o.decode = true;
            break;
        case 's':
            o.strict = true;
            break;
        case 'j':
            o.json = true;
            break;
        case 't':
            // A decimal number of seconds; the wait is that long, fractions and all.
            if (!vorn_parse_decimal(optarg, &o.seconds) || !(o.seconds >= kShortestWait && o.seconds <= kLongestWait)) {
                char range[64];
                std::snprintf(range, sizeof range, "%g..%g", kShortestWait, kLongestWait);
                return refuse_usage(std::string("time limit '") + optarg + "' is not a number of seconds in " + range);
            }
            break;
        default:
            for (const auto &n : kNumberOptions)
                if (c == n.letter && !vorn_parse_whole(optarg, n.low, n.high, &(o.*n.value)))
                    return refuse_usage(std::string(n.what) + " '" + optarg + "' is not " + n.kind + " in " +
                                        std::to_string(n.low) + ".." + std::to_string(n.high));
        }
    }
    // The one place where the two differ: from here on the mode tells.
    o.mode = o.control_port != 0 ? &kControlChannel : &kCommandPort;
    return -1;
}

} // namespace vornctl
