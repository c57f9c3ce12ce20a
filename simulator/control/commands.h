// The control channel's commands: one request line in, one JSON reply out.
#ifndef VORNSIM_SIMULATOR_CONTROL_COMMANDS_H
#define VORNSIM_SIMULATOR_CONTROL_COMMANDS_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// A reply line (without its LF): the whole of it, or its beginning and the
// rest, built a piece at a time so that a long reply is never held whole.
struct VornControlReply {
    VornControlReply(std::string whole = {}) : text(std::move(whole)) {}
    VornControlReply(const char *whole) : text(whole) {}
    std::string text;
    // When set: appends the next piece, at least `bytes` long unless it is the
    // last, to out; false once the reply is complete.
    std::function<bool(std::string &out, size_t bytes)> rest;
};

// One request line (without its LF, CR already stripped) to its JSON reply.
VornControlReply vorn_control_reply(std::string_view line);
// The same reply built whole (for tests and the fuzzer).
std::string vorn_control_command(std::string_view line);

#endif
