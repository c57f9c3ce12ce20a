// What every part of vornctl shares: its exit statuses, the interrupt that
// ends a watch, and the wait for a reply.
#ifndef VORNSIM_VORNCTL_COMMON_H
#define VORNSIM_VORNCTL_COMMON_H

#include <atomic>
#include <chrono>
#include <cmath>

namespace vornctl {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;      // bad command line, the connection failed, or a
                                // control channel's error reply without -s
constexpr int kErrorReply = 2;  // an error reply, with -s

// Set by SIGINT or SIGTERM while watching: the watch ends with the round.
extern std::atomic<bool> interrupted;

// How long to wait for each byte of a reply (-t).
using Wait = std::chrono::nanoseconds;

// The -t limit as a wait, to the nanosecond: 0.5 waits half a second.
inline Wait wait_of(double seconds) { return Wait(std::llround(seconds * 1e9)); }

}  // namespace vornctl

#endif
