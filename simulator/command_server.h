// The program's command server: the request callback that the command port's
// server thread calls for every request.
#ifndef VORNSIM_SIMULATOR_COMMAND_SERVER_H
#define VORNSIM_SIMULATOR_COMMAND_SERVER_H

#include <cstdint>

// Echoes the request to standard error, has it answered (by the control
// channel while it runs, else by the instrument with the reply delay) into
// reply, the server's buffer of TCPIP_REPLY_SIZE bytes, echoes the reply,
// and wakes the main loop once the request has set done. Returns 0: no
// request stops the server.
int32_t handle_tcpip_request(const char *request, char *reply);

#endif
