// Private base layer (header-only, never installed): what a listener does when
// accept fails for want of descriptors or memory.
#ifndef VORNSIM_BASE_ACCEPT_H
#define VORNSIM_BASE_ACCEPT_H

#include "base/sleep.h"

#include <cerrno>

namespace base {

// How long a listener pauses after such a failure. The connection stays
// queued and the listener readable, so trying again at once would only spin.
inline constexpr int kAcceptRetryMs = 10;

// After a failed accept with error err: pauses kAcceptRetryMs when the
// process or the system is out of descriptors or memory, and says whether
// it did; other failures return false at once.
inline bool pause_after_starved_accept(int err)
{
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
        return false;
    sleep_ms(kAcceptRetryMs);
    return true;
}

}  // namespace base

#endif
