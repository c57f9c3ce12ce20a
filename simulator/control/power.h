// The control unit's power switch: "power off [MS]" and "power on". Dark, the
// unit takes no connection on its command port (the command server is
// paused: connects are refused), and it comes back in the state of a reboot.
#ifndef VORNSIM_SIMULATOR_CONTROL_POWER_H
#define VORNSIM_SIMULATOR_CONTROL_POWER_H

#include "net/tcpip.h"

#include <chrono>
#include <cstdint>
#include <string>

// The longest dark spell "power off MS" asks for.
inline constexpr int32_t kVornLongestPowerOffMs = 3600000;

// The command port's server record, which the power switch pauses and
// resumes (null: none).
void vorn_power_set_server(const TcpipServerInfo *info);
// Goes dark: the command connection is closed, connects are refused, the
// motion stops and the lamps go out; after ms (when above 0) the power comes
// back by itself (vorn_power_due). Nothing changes while dark already.
void vorn_power_off(int32_t ms);
// Comes back in the state of a reboot (state_by_name.h), and returns once
// the command port listens again: at once, as a power-off has cut what a
// request in hand waits for. Nothing changes while on already, nor while
// another program holds the command port: the unit stays dark, and the
// result says why. Empty on success.
std::string vorn_power_on(void);
// Milliseconds until the power comes back by itself, -1 when it is not to.
int vorn_power_wait_ms(void);
// Powers on once that time has come; the control thread asks after each poll.
// While another program holds the command port it tries again every
// kVornPowerRetryMs.
void vorn_power_due(void);
inline constexpr int32_t kVornPowerRetryMs = 100;
// Sleeps on behalf of a command-port request; false, at once, when the power
// goes off meanwhile (or is off): the request's connection is gone.
bool vorn_power_sleep(std::chrono::microseconds time);
// The same until an instant of the steady clock (a wait of the clock's, so
// that the "C" delay counts from the request's arrival).
bool vorn_power_sleep_until(std::chrono::steady_clock::time_point until);

#endif
