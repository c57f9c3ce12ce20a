// The control channel's error replies.
#include "protocol/control_channel.h"

#include "protocol/json.h"

// Builds the refusal line through the JSON writer and recognises one by its blank-free opening
// bytes alone.
std::string vorn_control_error(std::string_view why)
{
    std::string out;
    VornJson(out).open_object().key("error").string(why).close_object();
    return out;
}

bool vorn_control_is_error(std::string_view reply) { return reply.starts_with("{\"error\":"); }
