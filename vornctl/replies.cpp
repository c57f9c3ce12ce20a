// What vornctl makes of a reply: how it is printed (as it came, decoded or as
// JSON) and whether it counts as an error reply.
#include "vornctl/replies.h"

#include "protocol/control_channel.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "vornctl/options.h"

#include <cstdio>

namespace vornctl {
namespace {

std::string decoded_text(const VornFrame &f)
{
    const char *shutter = f.shutter_open && f.shutter_closed ? "open+closed"
                          : f.shutter_open                   ? "open"
                          : f.shutter_closed                 ? "closed"
                                                             : "none";
    auto onoff = [](bool on) { return on ? "on" : "off"; };
    char text[160];
    std::snprintf(text, sizeof text, "shutter=%s hc=%s neon=%s hear=%s decker=%d prism=%d", shutter, onoff(f.lamp_hc),
                  onoff(f.lamp_neon), onoff(f.lamp_hear), f.decker, f.prism);
    return text;
}

// The fields under the names the control channel's "get" uses.
void decoded_json(VornJson &json, const VornFrame &f)
{
    json.open_object();
    for (const auto &bit : kVornFrameBits)
        json.key(bit.name).integer(f.*bit.indicator);
    json.key("decker").integer(f.decker).key("prism").integer(f.prism).close_object();
}

// What a reply to the command port is, worked out once for printing and -s.
struct CommandReply {
    VornFrame f{};
    bool frame, simulated_error;
    bool broken;  // a reply to "C" that is neither a frame nor the simulated error
    bool error;   // counts as an error reply for -s

    CommandReply(const std::string &request, const std::string &line)
        : frame(vorn_frame_decode(line, &f)), simulated_error(line == kVornSimulatedError),
          broken(vorn_frame_requested(request) && !frame && !simulated_error),
          error(broken || simulated_error || line.starts_with(kVornErrorPrefix))
    {
    }
};

void print_command_reply(const Options &o, const std::string &request, const std::string &line, const CommandReply &r)
{
    if (o.json) {
        std::string out;
        VornJson json(out);
        json.open_object().key("request").string(request).key("reply").string(line);
        if (r.frame)
            decoded_json(json.key("frame"), r.f);
        else if (r.simulated_error)
            json.key("simulated_error").boolean(true);
        else if (r.broken)
            json.key("not_a_frame").boolean(true);
        json.close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("%s\n", line.c_str());
        if (o.decode && r.simulated_error)
            std::printf("  simulated error\n");
        else if (o.decode && r.frame)
            std::printf("  %s\n", decoded_text(r.f).c_str());
        else if (o.decode && r.broken)
            std::printf("  not a status frame\n");
    }
    std::fflush(stdout);
}

}  // namespace

int report_command_reply(const Options &o, const std::string &request, std::string &reply)
{
    if (reply.ends_with("\r\n"))
        reply.resize(reply.size() - 2);
    CommandReply classified(request, reply);
    print_command_reply(o, request, reply, classified);
    return o.strict && classified.error ? kErrorReply : kOk;
}

int report_control_reply(const Options &o, const std::string &request, std::string &reply)
{
    if (o.json) {
        // The reply is JSON already.
        std::string out;
        VornJson(out).open_object().key("request").string(request).key("reply").raw(reply).close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("%s\n", reply.c_str());
    }
    std::fflush(stdout);
    // The channel's scripts test for any failure; -s tells it apart.
    if (vorn_control_is_error(reply))
        return o.strict ? kErrorReply : kFailed;
    return kOk;
}

}  // namespace vornctl
