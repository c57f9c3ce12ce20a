// What vornctl makes of a reply: how it is printed (as it came, decoded or as
// JSON) and whether it counts as an error reply.
#ifndef VORNSIM_VORNCTL_REPLIES_H
#define VORNSIM_VORNCTL_REPLIES_H

#include <string>

namespace vornctl {

struct Options;

// Each prints the reply to request and gives the status it makes the run end
// with: kOk, or for an error reply kErrorReply with -s (the control channel's
// errors kFailed without).

// A reply of the command port, its CR LF still on (taken off here).
int report_command_reply(const Options &o, const std::string &request, std::string &reply);
// A reply line of the control channel: JSON already.
int report_control_reply(const Options &o, const std::string &request, std::string &reply);

}  // namespace vornctl

#endif
