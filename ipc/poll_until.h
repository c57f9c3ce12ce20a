// Internal to ptlib: the millisecond sleep and the time-out polling shared by
// the counting semaphore's waits. Not installed.
#ifndef VORNSIM_IPC_POLL_H
#define VORNSIM_IPC_POLL_H

#include <cstdint>

namespace ptlib::internal {

// Sleeps ms milliseconds, resuming after signals; 0 or below returns at once.
void sleep_ms(int32_t ms);

// One attempt: true when it succeeded (and did its change).
using Attempt = bool (*)(void *ctx);
using Sleeper = void (*)(int32_t ms);

// Polls `attempt` with a step of max(50, timeout/20) ms: test, then sleep
// min(remaining, step) and subtract the step, testing again while the
// remainder is 0 or more. True as soon as an attempt succeeds.
bool poll_until(int32_t timeout_ms, Attempt attempt, void *ctx, Sleeper sleeper = sleep_ms);

} // namespace ptlib::internal

#endif
