// The command port under the control channel: how a request is answered
// while the channel runs.
#ifndef VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H
#define VORNSIM_SIMULATOR_CONTROL_COMMAND_PORT_H

#include "simulator/instrument/clock.h"

#include <cstddef>
#include <string_view>

// The control unit's answer to a request that arrived at the instant given,
// into reply (size bytes): the instrument's, a "C" command's after the reply
// delay (its real time going by in wait when given), or with --proxy the
// real unit's. False, with an empty reply, when none formed: wait cut the
// delay short, or the unit behind the proxy failed. The client's connection
// is then to be closed.
bool vorn_unit_answer(std::string_view request, VornInstant arrived, char *reply, size_t size,
                      VornRealWait wait = nullptr);

// Answers a command-port request as vorn_unit_answer does, then lets a
// queued fault change the reply, counts it and keeps it in the history.
void vorn_command_port_answer(std::string_view request, VornInstant arrived, char *reply, size_t size);

#endif
