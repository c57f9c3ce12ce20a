// vornctl's command line: the options, checked whole before anything is sent.
#include "vornctl/options.h"

#include "protocol/numbers.h"
#include "protocol/version.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace vornctl {
namespace {

constexpr long kLargestPort = 65535;
constexpr double kShortestWait = 0.1, kLongestWait = 3600;  // seconds for each byte of a reply (-t)
constexpr long kLongestInterval = 86400;                    // seconds between the rounds of a watch (-w)
constexpr long kLargestTolerance = 1023;                    // steps: a position's whole range

const char kUsage[] = "usage: vornctl [-H host] [-p port] [-t seconds] [-d] [-s] [-j] [-w seconds] REQUEST... | -\n"
                      "       vornctl [-H host] -c port [-t seconds] [-j] [-w seconds] COMMAND [ARGUMENT...] | -\n"
                      "       vornctl replay [-H host] [-p port] [-t seconds] [-c port] [-j] [--pace recorded]\n"
                      "                      [--tolerance N | --ignore-positions] FILE\n"
                      "       vornctl --help | --version\n"
                      "  -H host     host name or address (default localhost)\n"
                      "  -p port     command port (default 10001)\n"
                      "  -c port     talk to the control channel at this port instead (replay: re-run the\n"
                      "              session's control commands there)\n"
                      "  -t seconds  time limit for each byte of a reply, %g..%g, fractions too (default 5)\n"
                      "  -d          decode status frames, mark simulated errors and replies to C that are not frames\n"
                      "  -s          strict: exit 2 after an error reply (-E..., asdf !!, a reply to C that is not\n"
                      "              a frame, or {\"error\":...})\n"
                      "  -j          one JSON object per reply (replay: per difference, and the summary)\n"
                      "  -w seconds  repeat every 1..%ld seconds, on a new connection each time, until interrupted\n"
                      "  -           read the requests (command lines with -c) from standard input, one a line,\n"
                      "              each sent as it is read; empty lines are skipped\n"
                      "  replay FILE send the requests of a session file (vornsim-session(5)) again and compare\n"
                      "              the replies with the recorded ones:\n"
                      "    --pace recorded     keep the recorded gaps between events (default: at once)\n"
                      "    --tolerance N       positions in status frames may differ by up to N steps, 0..%ld\n"
                      "    --ignore-positions  positions in status frames are not compared\n"
                      "Exit status: 0 all answered, 1 bad command line, connection failure or (with -c)\n"
                      "an error reply, 2 error reply with -s; replay: 0 no difference, 1 bad command line,\n"
                      "bad file or connection failure, 2 some replies differ.\n";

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
enum { kHelp = 256, kVersion, kPace, kTolerance, kIgnorePositions };  // beyond every letter
const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                               {"version", no_argument, nullptr, kVersion},
                               {"pace", required_argument, nullptr, kPace},
                               {"tolerance", required_argument, nullptr, kTolerance},
                               {"ignore-positions", no_argument, nullptr, kIgnorePositions},
                               {nullptr, 0, nullptr, 0}};

// The options only one of the two forms takes: the first of them given to
// the other form is refused.
const int kRoundsOnly[] = {'d', 's', 'w'};
const int kReplayOnly[] = {kPace, kTolerance, kIgnorePositions};

// How an option is written on the command line: "-d", "--pace".
std::string option_name(int c)
{
    for (const option &o : kLongOptions)
        if (o.name != nullptr && o.val == c)
            return std::string("--") + o.name;
    return std::string("-") + static_cast<char>(c);
}

// The first option of `only` among those given, or 0.
template <size_t N>
int first_given(const std::vector<int> &given, const int (&only)[N])
{
    for (int c : given)
        if (std::find(std::begin(only), std::end(only), c) != std::end(only))
            return c;
    return 0;
}

}  // namespace

int refuse_usage(const std::string &why)
{
    std::fprintf(stderr, "vornctl: %s (vornctl --help shows the usage)\n", why.c_str());
    return kFailed;
}

int parse_options(int argc, char **argv, Options &o)
{
    opterr = 0;
    int c;
    std::vector<int> given;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        given.push_back(c);
        if (c == kHelp) {
            std::printf(kUsage, kShortestWait, kLongestWait, kLongestInterval, kLargestTolerance);
            return kOk;
        }
        if (c == kVersion) {
            std::printf("vornctl (%s) %s\n", VORNSIM_NAME, VORNSIM_VERSION);
            return kOk;
        }
        if (c == '?') {
            // A long word that is none of ours (optopt 0), or one of ours
            // given a value: the word is the one just passed over.
            if (optopt == kPace || optopt == kTolerance)
                return refuse_usage("option " + option_name(optopt) + " needs a value");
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
        case kPace:
            if (std::strcmp(optarg, "recorded") != 0)
                return refuse_usage(std::string("--pace takes 'recorded', not '") + optarg + "'");
            o.pace_recorded = true;
            break;
        case kTolerance:
            if (!vorn_parse_whole(optarg, 0, kLargestTolerance, &o.tolerance))
                return refuse_usage(std::string("tolerance '") + optarg + "' is not a number of steps in 0.." +
                                    std::to_string(kLargestTolerance));
            break;
        case kIgnorePositions:
            o.ignore_positions = true;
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
    // getopt has moved the words that are no options behind them all.
    o.replay = optind < argc && std::strcmp(argv[optind], "replay") == 0;
    if (o.replay) {
        ++optind;
        if (int c = first_given(given, kRoundsOnly))
            return refuse_usage("option " + option_name(c) + " is not one of vornctl replay's");
        if (o.ignore_positions && std::find(given.begin(), given.end(), kTolerance) != given.end())
            return refuse_usage("--tolerance and --ignore-positions exclude each other");
        // The session's requests go to the command port; -c only adds the control channel.
        o.mode = &kCommandPort;
        return -1;
    }
    if (int c = first_given(given, kReplayOnly))
        return refuse_usage("option " + option_name(c) + " belongs to vornctl replay");
    // The one place where the two differ: from here on the mode tells.
    o.mode = o.control_port != 0 ? &kControlChannel : &kCommandPort;
    return -1;
}

}  // namespace vornctl
