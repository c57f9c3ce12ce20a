// The program's command server: the request callback that the command port's
// server thread calls for every request.
#ifndef VORNSIM_SIMULATOR_COMMAND_SERVER_H
#define VORNSIM_SIMULATOR_COMMAND_SERVER_H

#include "net/tcpip.h"

#include <cstdint>

// Echoes the request to standard error, has it answered (by the control
// channel while it runs, else by the unit: the instrument with the reply
// delay, or the real one behind the proxy) into reply, the server's buffer
// of TCPIP_REPLY_SIZE bytes, echoes the reply,
// and wakes the main loop once the request has set done. Returns 0: no
// request stops the server.
int32_t handle_tcpip_request(const char *request, char *reply);

// The command port's connection callback (TCPIP_SetConnectionCallback): the
// recorder hears of each connection, and with --proxy the proxy opens and
// closes the client's connection to the unit.
void vorn_command_connection(const TcpipServerInfo *info, int socket, const struct sockaddr_in *peer, int32_t opened);

#endif
