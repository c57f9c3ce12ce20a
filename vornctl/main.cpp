// vornctl: sends requests to a Vorn-Simulator (or any server speaking its
// protocol) over one connection and prints the replies; with -c, sends
// command lines to the simulator's control channel and prints its JSON
// replies. Every argument is checked before anything is sent; the lines of
// standard input ("-") are checked one by one as they are read.
//
// "vornctl replay FILE" sends the requests of a recorded session again and
// compares the replies with the recorded ones.
//
// The parts: options (the command line and the mode it picks), mode (what
// tells the command port and the control channel apart), requests (arguments
// and standard input), transport (connect, send, read a reply), replies
// (printing and error replies), replay and compare (a session played again,
// a reply beside the recorded one), and here the rounds and the watch.
#include "util/utils.h"
#include "vornctl/options.h"
#include "vornctl/replay.h"
#include "vornctl/requests.h"
#include "vornctl/transport.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vornctl {

std::atomic<bool> interrupted{false};

namespace {

void on_interrupt(int) { interrupted.store(true); }

// One connection, every request in turn, made once the first request is at
// hand. Returns the exit status of the round.
int run_round(const Options &o, Requests &requests)
{
    std::string request;
    Got got = requests.next(request);
    if (got != Got::kRequest)
        return got == Got::kRefused ? kFailed : kOk;
    const Mode &m = *o.mode;
    base::UniqueFd sock = connect_to(o.host, static_cast<uint16_t>(o.*m.port));
    if (!sock.valid())
        return kFailed;
    Connection c(std::move(sock));
    int status = kOk;
    Wait limit = wait_of(o.seconds);
    do {
        std::string reply;
        int32_t code = c.send(m.line_based ? request + "\n" : request);
        if (code == 0)
            code = m.read(c, limit, m.longest_reply, request, reply);
        // Interrupted, the round ends with what it found so far.
        if (code != 0)
            return interrupted.load() ? status : fail(code, m);
        if (int said = m.report(o, request, reply); said != kOk)
            status = said;
    } while ((got = requests.next(request)) == Got::kRequest);
    return got == Got::kRefused ? kFailed : status;
}

}  // namespace
}  // namespace vornctl

int main(int argc, char **argv)
{
    using namespace vornctl;
    Options o;
    if (int status = parse_options(argc, argv, o); status >= 0)
        return status;
    if (o.replay)
        return argc - optind == 1 ? replay(o, argv[optind]) : refuse_usage("replay takes one session file");
    if (optind >= argc)
        return refuse_usage(std::string("no ") + o.mode->request_name + " given");
    bool from_input = argc - optind == 1 && std::strcmp(argv[optind], "-") == 0;
    std::vector<std::string> listed;
    if (!from_input && !collect(o, argc - optind, argv + optind, listed))
        return kFailed;
    Requests requests(o, std::move(listed), from_input);

    if (o.watch == 0)
        return run_round(o, requests);
    // Watching: a new connection each round, so that the simulator's one
    // command line is free in between; SIGINT or SIGTERM end the watch.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    for (;;) {
        requests.rewind();
        int status = run_round(o, requests);
        // Interrupted in the middle of a round is the normal end of a watch.
        if (interrupted.load())
            return status == kErrorReply ? kErrorReply : kOk;
        if (status != kOk)
            return status;
        for (long ms = 0; ms < o.watch * 1000 && !interrupted.load(); ms += 100)
            msleep(100);
        if (interrupted.load())
            return kOk;
    }
}
