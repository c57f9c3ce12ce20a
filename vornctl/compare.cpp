// A reply of the command port beside the one a session recorded.
#include "vornctl/compare.h"

#include "protocol/frame.h"
#include "vornctl/mode.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vornctl {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A status frame with the CR LF that ends every reply.
bool frame_reply(std::string_view reply, VornFrame *frame)
{
    return reply.ends_with(kLineEnd) && vorn_frame_decode(reply.substr(0, reply.size() - kLineEnd.size()), frame);
}

bool simulated_error(std::string_view reply)
{
    return reply.size() == sizeof kVornSimulatedError - 1 + kLineEnd.size() && reply.starts_with(kVornSimulatedError) &&
           reply.ends_with(kLineEnd);
}

unsigned status_byte(const VornFrame &f)
{
    unsigned status = 0;
    for (const auto &bit : kVornFrameBits)
        status |= f.*bit.indicator ? bit.mask : 0;
    return status;
}

// Two frames: the status byte exactly, each position within the tolerance.
std::string compare_frames(const VornFrame &recorded, const VornFrame &got, const Positions &positions)
{
    std::string why;
    if (status_byte(got) != status_byte(recorded)) {
        char text[64];
        std::snprintf(text, sizeof text, "status byte %02x where %02x was recorded", status_byte(got),
                      status_byte(recorded));
        why = text;
    }
    if (positions.ignored)
        return why;
    const struct {
        const char *name;
        long off;
    } axes[] = {{"decker", std::labs(long{got.decker} - recorded.decker)},
                {"prism", std::labs(long{got.prism} - recorded.prism)}};
    std::string off;
    for (const auto &axis : axes)
        if (axis.off > positions.tolerance)
            off += (off.empty() ? "" : " and ") + std::to_string(axis.off) + " (" + axis.name + ")";
    if (!off.empty())
        why += (why.empty() ? "" : "; ") + std::string("positions differ by ") + off + ", tolerance " +
               std::to_string(positions.tolerance);
    return why;
}

// How the read ended, for a reply that stopped short.
std::string ending_text(Ending ending, double seconds)
{
    char text[96];
    switch (ending) {
    case Ending::timed_out:
        std::snprintf(text, sizeof text, "nothing more within the time limit (%g s)", seconds);
        return text;
    case Ending::closed:
        return "the connection closed";
    case Ending::failed:
        return "the connection failed";
    case Ending::silent:
        return "the simulator says no more is coming";
    case Ending::reply:
    case Ending::too_long:
        break;
    }
    return "the reply ended";
}

}  // namespace

std::string compare_reply(const std::string &recorded, const Got &got, const Positions &positions, double seconds)
{
    if (got.ending == Ending::too_long)
        return "the reply runs past the " + std::to_string(kCommandPort.longest_reply) + " bytes a reply of " +
               kCommandPort.name + " may have";
    if (recorded.empty())
        return got.bytes.empty() ? "" : "a reply where none was recorded";
    VornFrame was, is;
    bool recorded_frame = frame_reply(recorded, &was), got_frame = frame_reply(got.bytes, &is);
    if (recorded_frame && got_frame)
        return compare_frames(was, is, positions);
    if (recorded_frame && simulated_error(got.bytes))
        return "simulated error where a frame was recorded";
    if (got_frame && simulated_error(recorded))
        return "a frame where a simulated error was recorded";
    if (got.bytes == recorded)
        return "";
    if (got.bytes.empty())
        return "no reply: " + ending_text(got.ending, seconds);
    if (recorded.starts_with(got.bytes))
        return "the reply stops after " + std::to_string(got.bytes.size()) + " of " + std::to_string(recorded.size()) +
               " bytes: " + ending_text(got.ending, seconds);
    if (recorded_frame)
        return "not a status frame where a frame was recorded";
    size_t at = 0;
    while (at < got.bytes.size() && at < recorded.size() && got.bytes[at] == recorded[at])
        ++at;
    return "the replies differ from byte " + std::to_string(at + 1) + " on";
}

}  // namespace vornctl
