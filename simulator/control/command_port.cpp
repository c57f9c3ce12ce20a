// The command port under the control channel: queued faults change replies,
// every request is counted and kept in the history.
#include "simulator/control/command_port.h"

#include "base/cut_text.h"
#include "base/write_all.h"
#include "net/tcpip.h"
#include "protocol/command_word.h"
#include "protocol/frame.h"
#include "simulator/control/faults.h"
#include "simulator/control/history.h"
#include "simulator/control/power.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/command.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "simulator/proxy/proxy.h"
#include "simulator/record/recording.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// The simulated error as the command port sends it.
const std::string kErrorReply = std::string(kVornSimulatedError) + "\r\n";
constexpr size_t kGarbled = 5;  // bytes a garbled status frame loses before its CR LF

// Sends bytes whole on the served connection; false once the client has gone.
bool send_all(int fd, const char *bytes, size_t size)
{
    return base::write_all_with([fd](const char *p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }, bytes, size);
}

// The reply in pieces of near-equal size (at least a byte each), gap_ms
// apart, all but the last: that one is left in *last, to be sent once the
// request is in the history, so that a client that has its whole reply
// finds it there, as with any other reply. Returns what went out or is left
// to go, short when the client or the power went.
std::string send_split(const std::string &reply, int32_t pieces, int32_t gap_ms, std::string *last)
{
    int fd = TCPIP_ServedSocket();
    // Each piece in a segment of its own, at once, not held back for the
    // acknowledgement of the one before.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t n = std::min(reply.size(), static_cast<size_t>(pieces));
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t size = reply.size() / n + (i < reply.size() % n ? 1 : 0);
        if (i > 0 && !vorn_power_sleep(std::chrono::milliseconds(gap_ms)))
            break;
        if (i + 1 == n)
            last->assign(reply, at, size);
        else if (!send_all(fd, reply.data() + at, size))
            break;
        at += size;
    }
    return reply.substr(0, at);
}

// A delay of ms plus a draw in -jitter..+jitter, never below 0.
int32_t delay_ms(const VornFault &fault)
{
    if (fault.jitter == 0)
        return fault.ms;
    int32_t drawn = vorn_random(VornStream::faults, 2 * fault.jitter + 1) - fault.jitter;
    return std::max(0, fault.ms + drawn);
}

}  // namespace

bool vorn_unit_answer(std::string_view request, VornInstant arrived, char *reply, size_t size, VornRealWait wait)
{
    if (vorn_proxy_on())
        return vorn_proxy_answer(request, reply, size);
    return vorn_answer(request, arrived, reply, size, kVornReplyDelayMs, wait);
}

void vorn_command_port_answer(std::string_view request, VornInstant arrived, char *reply, size_t size)
{
    // A request that came as the power went off: the dark unit never saw it.
    if (read_state(power) == 0) {
        TCPIP_DropConnection();
        reply[0] = '\0';
        return;
    }
    VornRecord record;
    record.t = vorn_uptime();
    record.request = request;
    bool c_command = vorn_frame_requested(request);
    VornFault fault = vorn_fault_take(request);
    std::string sent;  // what a fault that sends the reply itself sent
    bool sent_here = false;
    std::string last_piece;  // the last piece of a split reply, sent once the request is kept
    if (fault.kind == VornFaultKind::drop || fault.kind == VornFaultKind::reset) {
        // The connection breaks as the request arrives: nothing is carried out.
        if (fault.kind == VornFaultKind::reset) {
            linger abort{1, 0};
            setsockopt(TCPIP_ServedSocket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        TCPIP_DropConnection();
        reply[0] = '\0';
    } else if (!vorn_unit_answer(request, arrived, reply, size, vorn_power_sleep_until)) {
        // The power went off during the "C" delay (or the unit behind the
        // proxy failed): carried out, but no reply ever formed for the fault
        // to change, so the fault waits for the next.
        record.c_command = c_command;
        TCPIP_DropConnection();
        vorn_fault_put_back(fault);
        fault.kind = VornFaultKind::none;
    } else {
        record.c_command = c_command;  // a dropped one is not carried out
        record.quit = vorn_command_word(request) == "Quit";
        record.simulated_error = c_command && reply == kErrorReply;
        size_t length = std::strlen(reply);
        switch (fault.kind) {
        case VornFaultKind::error:
            base::CutText(reply, size) << kErrorReply;
            break;
        case VornFaultKind::silence:
            reply[0] = '\0';
            break;
        case VornFaultKind::delay:
            if (!vorn_power_sleep(std::chrono::milliseconds(delay_ms(fault))))
                reply[0] = '\0';
            break;
        case VornFaultKind::garble:
            // Only a status frame is garbled; a simulated error lets the fault wait.
            if (record.simulated_error || length < kGarbled + 2) {
                vorn_fault_put_back(fault);
                fault.kind = VornFaultKind::none;
            } else {
                base::CutText(reply + length - kGarbled - 2, size - (length - kGarbled - 2)) << "\r\n";
            }
            break;
        case VornFaultKind::split:
            sent = send_split(reply, fault.pieces, fault.gap_ms, &last_piece);
            sent_here = true;
            reply[0] = '\0';  // sent here
            break;
        case VornFaultKind::truncate:
            // The first bytes, never the whole reply, then the connection breaks.
            sent.assign(reply, std::min(static_cast<size_t>(fault.bytes), length > 0 ? length - 1 : 0));
            send_all(TCPIP_ServedSocket(), sent.data(), sent.size());
            sent_here = true;
            TCPIP_DropConnection();
            reply[0] = '\0';
            break;
        default:
            break;
        }
    }
    // Counted and kept only now, with its reply, all in one step: a reset
    // meanwhile (during a delay, say) finds none of it, and clears none of it.
    record.reply = sent_here ? sent.c_str() : reply;
    record.fault = fault.kind == VornFaultKind::none ? nullptr : fault.history_name();
    vorn_record(record);
    vorn_recording_request(record.t, record.request, record.reply, record.fault);
    if (!last_piece.empty())
        send_all(TCPIP_ServedSocket(), last_piece.data(), last_piece.size());
}
