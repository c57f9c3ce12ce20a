// The command port under the control channel: queued faults change replies,
// every request is counted and kept in the history.
#include "simulator/control/command_port.h"

#include "net/tcpip.h"
#include "protocol/frame.h"
#include "simulator/control/faults.h"
#include "simulator/control/history.h"
#include "simulator/instrument/command.h"
#include "util/utils.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The simulated error as the command port sends it.
const std::string kErrorReply = std::string(kVornSimulatedError) + "\r\n";
constexpr size_t kGarbled = 5;  // bytes a garbled status frame loses before its CR LF

} // namespace

void vorn_control_answer(const char *request, char *reply, size_t size)
{
    VornRecord record;
    record.t = vorn_uptime();
    record.request = request;
    bool c_command = request[std::strspn(request, " \t\n")] == 'C';
    VornFault fault = vorn_fault_take(c_command);
    if (fault.kind == VornFaultKind::drop) {
        // The line breaks as the request arrives: nothing is carried out.
        TCPIP_DropConnection();
        reply[0] = '\0';
    } else {
        record.c_command = c_command;  // a dropped one is not carried out
        vorn_answer(request, reply, size, kVornReplyDelayMs);
        record.simulated_error = c_command && reply == kErrorReply;
        size_t length = std::strlen(reply);
        switch (fault.kind) {
        case VornFaultKind::error:
            std::snprintf(reply, size, "%s", kErrorReply.c_str());
            break;
        case VornFaultKind::silence:
            reply[0] = '\0';
            break;
        case VornFaultKind::delay:
            msleep(fault.ms);
            break;
        case VornFaultKind::garble:
            // Only a status frame is garbled; a simulated error lets the fault wait.
            if (record.simulated_error || length < kGarbled + 2) {
                vorn_fault_put_back(fault);
                fault.kind = VornFaultKind::none;
            } else {
                std::snprintf(reply + length - kGarbled - 2, size - (length - kGarbled - 2), "\r\n");
            }
            break;
        default:
            break;
        }
    }
    // Counted and kept only now, with its reply, all in one step: a reset
    // meanwhile (during a delay, say) finds none of it, and clears none of it.
    record.reply = reply;
    record.fault = fault.kind == VornFaultKind::none ? nullptr : vorn_fault_name(fault.kind);
    vorn_record(record);
}
