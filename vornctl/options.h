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
};

// The options of the command line into o, up to the first request (optind);
// -1 when they are all taken, else the exit status (after --help, --version
// or a refusal).
int parse_options(int argc, char **argv, Options &o);

// One line for a refused command line; nothing has been sent. Returns kFailed.
int refuse_usage(const std::string &why);

} // namespace vornctl

#endif
