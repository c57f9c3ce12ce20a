// The differences between the command port and the control channel, in one
// table: everything else of vornctl is the same for both.
#ifndef VORNSIM_VORNCTL_MODE_H
#define VORNSIM_VORNCTL_MODE_H

#include "vornctl/common.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornctl {

struct Options;
class Connection;

struct Mode {
    const char *name;          // "the command port", in messages
    const char *request_name;  // in refusals: "request 2", "control command on line 3"
    size_t longest_request;    // bytes of one request, its line end not counted
    // Bytes of the longest reply as read gives it (the command port's with its
    // CR LF, a control line without its LF): a longer one ends the run.
    size_t longest_reply;
    // Requests are lines: the words after the options make one, none may
    // hold a line feed, and each is sent with its LF.
    bool line_based;
    long Options::*port;  // the option that names the port
    // Reads the reply to request, at most longest_reply bytes: 0, a
    // TCPIP_ERR_* code or kReplyTooLong.
    int32_t (*read)(Connection &c, Wait limit, size_t longest, const std::string &request, std::string &reply);
    // Prints the reply and gives the status it makes the run end with.
    int (*report)(const Options &o, const std::string &request, std::string &reply);
};

extern const Mode kCommandPort, kControlChannel;

}  // namespace vornctl

#endif
