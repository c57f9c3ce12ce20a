// vornctl's command line: the options, checked whole before anything is sent.
#ifndef VORNSIM_VORNCTL_OPTIONS_H
#define VORNSIM_VORNCTL_OPTIONS_H

#include "vornctl/mode.h"

#include <string>

namespace vornctl {

struct Options {
    const char *host = "localhost";
    long port = 10001;
    double seconds = 5;
    long control_port = 0;
    long watch = 0;  // seconds between rounds, 0 for one round
    bool decode = false, strict = false, json = false;
    const Mode *mode = &kCommandPort;  // the control channel with -c
    // "vornctl replay FILE": the session file's requests sent again; -c
    // then names the control channel that its control commands go to.
    bool replay = false;
    bool pace_recorded = false;     // --pace recorded: the recorded gaps kept
    long tolerance = 0;             // --tolerance N: steps a position may be off
    bool ignore_positions = false;  // --ignore-positions
};

// The options of the command line into o, up to the first request (optind);
// -1 when they are all taken, else the exit status (after --help, --version
// or a refusal). A first word "replay" sets o.replay, and optind is then
// the word after it.
int parse_options(int argc, char **argv, Options &o);

// One line for a refused command line; nothing has been sent. Returns kFailed.
int refuse_usage(const std::string &why);

}  // namespace vornctl

#endif
