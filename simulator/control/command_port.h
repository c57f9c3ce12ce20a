// The command port under the control channel: how a request is answered
// while the channel runs.
#ifndef VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H
#define VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H

#include "simulator/instrument/clock.h"

#include <cstddef>
#include <string_view>

// Answers a command-port request, which arrived at the instant given, as
// vorn_answer does with the reply delay, then lets a queued fault change the
// reply, counts it and keeps it in the history.
void vorn_command_port_answer(std::string_view request, VornInstant arrived, char *reply, size_t size);

#endif
