// The command port and the control channel, side by side.
#include "vornctl/mode.h"

#include "net/tcpip.h"
#include "protocol/control_channel.h"
#include "vornctl/options.h"
#include "vornctl/replies.h"
#include "vornctl/transport.h"

namespace vornctl {

const Mode kCommandPort{
    "the command port",
    "request",
    TCPIP_REQUEST_SIZE - 1,  // what the server takes in one receive
    TCPIP_REPLY_SIZE - 1,    // what its reply buffer holds, CR LF included
    false,
    &Options::port,
    read_reply,
    report_command_reply,
};

const Mode kControlChannel{
    "the control channel",
    "control command",
    kVornControlLongestLine,
    kVornControlLongestReply,  // its LF not counted
    true,
    &Options::control_port,
    read_line,
    report_control_reply,
};

}  // namespace vornctl
