// The control channel: a loopback, line-based port through which test scripts
// read and set the simulated state, freeze or speed up its clock, queue
// faults for the command port and read back what the command port saw.
// Off unless the program is started with -c (or VORNSIM_CONTROL_PORT); then
// one extra thread serves up to 128 control clients, and the command port's
// requests are answered through the channel (command_port.h).
#ifndef VORNSIM_SIMULATOR_CONTROL_CHANNEL_H
#define VORNSIM_SIMULATOR_CONTROL_CHANNEL_H

#include <cstdint>

// Listens on 127.0.0.1:port and starts the control thread; from then on the
// command port's requests are to go through the channel. 0, or the error
// number of the call that failed, with its name in *failed.
int vorn_control_start(int32_t port, const char **failed);
// True from a successful start until the stop begins: while it holds, the
// command port's requests go to vorn_command_port_answer.
bool vorn_control_running(void);
// Ends the control thread and closes every control connection, waiting for
// the thread at most limit_ms (below 0: as long as it takes). False when it
// still runs: it is left to the end of the program, with what it owns.
bool vorn_control_stop(int32_t limit_ms);

#endif
