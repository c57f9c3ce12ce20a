// A reply of the command port beside the one a session recorded: equal, or
// why not, in words.
#ifndef VORNSIM_VORNCTL_COMPARE_H
#define VORNSIM_VORNCTL_COMPARE_H

#include <string>

namespace vornctl {

// How the read of a reply ended.
enum class Ending {
    reply,      // whole, with its CR LF
    silent,     // the simulator's control channel says none is coming
    timed_out,  // no more bytes within the time limit
    closed,     // the connection closed (or was reset)
    too_long,   // more bytes than a reply of the command port may have
    failed,     // the send or the receive failed otherwise
};

// What came back for a request: every byte before the read ended, and how.
struct Got {
    std::string bytes;
    Ending ending = Ending::reply;
};

// How positions in status frames are compared: within so many steps, or not
// at all.
struct Positions {
    long tolerance = 0;
    bool ignored = false;
};

// Empty when got matches the recorded reply, else the reason: a frame's
// status byte exactly and its positions within the tolerance (or not at
// all), any other reply byte for byte. A recorded "" (silence, a drop, a
// reply cut off) matches no byte before a time-out or a close.
// seconds is the time limit, for the reason that names it.
std::string compare_reply(const std::string &recorded, const Got &got, const Positions &positions, double seconds);

}  // namespace vornctl

#endif
