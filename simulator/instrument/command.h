// The command protocol of the command port: "version", "Quit" and the "C"
// command word, answered by the handler that the command server calls.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_COMMAND_H
#define VORNSIM_SIMULATOR_INSTRUMENT_COMMAND_H

#include "simulator/instrument/clock.h"

#include <cstddef>
#include <cstdint>

// Every "C" reply is delayed by this much of the clock's time.
inline constexpr int32_t kVornReplyDelayMs = 100;

// Answers one request into reply (size bytes), "C" commands after delay_ms
// of the simulator's clock (vorn_clock_sleep, through wait when given): the
// protocol without the echo lines, so it can also be driven without delay.
// False, with an empty reply, when wait cut the delay short: the reply never
// formed (the "C" word's lamps and motion are set all the same).
bool vorn_answer(const char *request, char *reply, size_t size, int32_t delay_ms, VornRealWait wait = nullptr);

// Answers a command-port request into reply (size bytes) in place of
// vorn_answer with the reply delay: how the control channel comes between
// the port and the protocol (to count, keep and change replies).
using VornAnswerHook = void (*)(const char *request, char *reply, size_t size);
// Set when the control channel starts; null puts vorn_answer back.
void vorn_answer_through(VornAnswerHook hook);

// Request callback of the command server: echoes the request and the reply
// to standard error around the answer (the hook's, or vorn_answer with the
// reply delay); returns 0.
int32_t handle_tcpip_request(const char *request, char *reply);

#endif
