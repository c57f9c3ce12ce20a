// The command port under the control channel: queued faults change replies,
// every request is counted and kept in the history.
#include "simulator/control.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint32_t> requests{0}, c_commands{0}, simulated_errors{0}, faults_fired{0};
// The command server counts connections for the whole run; a reset starts from here.
std::atomic<uint32_t> connections_before{0};

constexpr char kErrorReply[] = "asdf !!\r\n";
constexpr size_t kGarbled = 5;  // bytes a garbled status frame loses before its CR LF

} // namespace

VornCounters vorn_counters(void)
{
    return VornCounters{TCPIP_ConnectionCount() - connections_before.load(), requests.load(), c_commands.load(),
                        simulated_errors.load(), faults_fired.load()};
}

void vorn_counters_reset(void)
{
    connections_before.store(TCPIP_ConnectionCount());
    for (auto *counter : {&requests, &c_commands, &simulated_errors, &faults_fired})
        counter->store(0);
}

void vorn_control_answer(const char *request, char *reply, size_t size)
{
    double t = vorn_uptime();
    bool c_command = request[std::strspn(request, " \t\n")] == 'C';
    requests.fetch_add(1);
    VornFault fault = vorn_fault_take(c_command);
    if (fault.kind == VornFaultKind::drop) {
        // The line breaks as the request arrives: nothing is carried out.
        TCPIP_DropConnection();
        reply[0] = '\0';
    } else {
        if (c_command)
            c_commands.fetch_add(1);
        vorn_answer(request, reply, size, 100);
        bool error_reply = c_command && std::strcmp(reply, kErrorReply) == 0;
        if (error_reply)
            simulated_errors.fetch_add(1);
        size_t length = std::strlen(reply);
        switch (fault.kind) {
        case VornFaultKind::error:
            std::snprintf(reply, size, "%s", kErrorReply);
            break;
        case VornFaultKind::silence:
            reply[0] = '\0';
            break;
        case VornFaultKind::delay:
            msleep(fault.ms);
            break;
        case VornFaultKind::garble:
            // Only a status frame is garbled; a simulated error lets the fault wait.
            if (error_reply || length < kGarbled + 2) {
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
    if (fault.kind != VornFaultKind::none)
        faults_fired.fetch_add(1);
    vorn_history_add(t, request, reply, fault.kind == VornFaultKind::none ? nullptr : vorn_fault_name(fault.kind));
}
