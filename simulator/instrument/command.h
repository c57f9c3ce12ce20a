// The command protocol of the command port: "version", "Quit" and the "C"
// command word, answered into the caller's buffer.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_COMMAND_H
#define VORNSIM_SIMULATOR_INSTRUMENT_COMMAND_H

#include "simulator/instrument/clock.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Every "C" reply is delayed by this much of the clock's time.
inline constexpr int32_t kVornReplyDelayMs = 100;

// Answers one request, which arrived at the instant given, into reply (size
// bytes; a longer reply is cut), "C" commands delay_ms of the simulator's
// clock after that arrival (vorn_clock_sleep, through wait when given): the
// protocol without the echo lines, so it can also be driven without delay.
// False, with an empty reply, when wait cut the delay short: the reply never
// formed (the "C" word's lamps and motion are set all the same).
bool vorn_answer(std::string_view request, VornInstant arrived, char *reply, size_t size, int32_t delay_ms,
                 VornRealWait wait = nullptr);

#endif
