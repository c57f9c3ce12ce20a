// The command port under the control channel: the instrument's answer hook
// while the channel runs.
#ifndef VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H
#define VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H

#include <cstddef>

// Answers a command-port request as vorn_answer does with the reply delay,
// then lets a queued fault change the reply, counts it and keeps it in the
// history.
void vorn_control_answer(const char *request, char *reply, size_t size);

#endif
