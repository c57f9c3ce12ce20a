// Internal to ptlib: the time-out polling of the counting semaphore's waits.
// Not installed.
#ifndef VORNSIM_IPC_POLL_UNTIL_H
#define VORNSIM_IPC_POLL_UNTIL_H

#include "base/sleep.h"

#include <cstdint>

namespace ptlib::internal {

// One attempt: true when it succeeded (and did its change).
using Attempt = bool (*)(void *ctx);
using Sleeper = void (*)(int64_t ms);

// Polls `attempt` with a step of max(50, timeout/20) ms: test, then sleep
// min(remaining, step) and subtract the step, testing again while the
// remainder is 0 or more. True as soon as an attempt succeeds.
bool poll_until(int32_t timeout_ms, Attempt attempt, void *ctx, Sleeper sleeper = base::sleep_ms);

}  // namespace ptlib::internal

#endif
