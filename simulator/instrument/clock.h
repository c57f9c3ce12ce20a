// The simulator's clock: the main loop's motion passes and the reply delay
// of "C" commands go through it. By itself it is real time, one motion pass
// per pass of the loop; once the control channel enables it, it can be
// frozen, stepped, and sped up or slowed down.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_CLOCK_H
#define VORNSIM_SIMULATOR_INSTRUMENT_CLOCK_H

#include "simulator/instrument/state.h"

#include <chrono>
#include <cstdint>

// Simulated milliseconds between two motion passes.
inline constexpr int32_t kVornPassMs = 100;
// The time scales a clock can run at: real milliseconds per simulated one.
inline constexpr double kVornLeastScale = 0.001, kVornMostScale = 1000;

// Hands motion passes and delays to the scaled clock (else they run as before).
void vorn_clock_enable(void);
// The main loop's motion step: vorn_tick, or once enabled as many ticks as
// the clock owes (none while frozen, one per pass at scale 1).
void vorn_motion_pass(void);
// An instant of real time on the steady clock (CLOCK_MONOTONIC).
using VornInstant = std::chrono::steady_clock::time_point;
// A wait of real time until an instant that something else can cut short:
// false when it was.
using VornRealWait = bool (*)(VornInstant until);
// Sleeps until ms milliseconds of simulated time have gone by since from, an
// instant already past (at scale 1 until from plus ms): what was done since
// then takes none of the sleep's time. With a wait the real time goes by in
// it instead, and the sleep ends at once when a wait is cut short: false then.
bool vorn_clock_sleep(VornInstant from, int32_t ms, VornRealWait wait = nullptr);
// Within kVornLeastScale..kVornMostScale; returns false (nothing changed) outside.
bool vorn_clock_set_scale(double scale);
double vorn_clock_scale(void);
void vorn_clock_freeze(bool frozen);
bool vorn_clock_frozen(void);
// n motion passes at once, frozen or not.
void vorn_clock_step(int32_t n);
// Writes a position without racing a motion pass.
void vorn_clock_set_position(VornWord &axis, int32_t value);

// Real seconds since the program started, whatever the scale.
double vorn_uptime(void);

#endif
