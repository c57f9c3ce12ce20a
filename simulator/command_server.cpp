// The program's command server. A request comes down once and goes back:
// from the server thread to here, on to the control channel or straight to
// the instrument, and its reply back to the server, with its echo on the way.
#include "simulator/command_server.h"

#include "base/cut_text.h"
#include "net/tcpip.h"
#include "protocol/frame.h"
#include "simulator/control/channel.h"
#include "simulator/control/command_port.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/state.h"
#include "simulator/instrument/stderr_lines.h"
#include "simulator/program.h"
#include "simulator/proxy/proxy.h"
#include "simulator/record/recording.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace {

// The echo lines of one request, put together with plain copies: they are
// written for every request, and a copy costs less than formatting.
class Echo {
public:
    void add(std::string_view part) { text_ << part; }
    // Writes what was added to standard error and starts afresh.
    void write()
    {
        vorn_stderr(buf_, text_.length());
        text_.clear();
    }

private:
    char buf_[4 * TCPIP_REQUEST_SIZE];  // both lines fit: a request, and the longest reply's quote of it
    base::CutText text_{buf_, sizeof buf_};
};

}  // namespace

int32_t handle_tcpip_request(const char *text, char *reply)
{
    // The "C" delay counts from here, as early as the program sees the
    // request: the echo and whatever else comes before the reply take none
    // of the reply's time.
    const VornInstant arrived = std::chrono::steady_clock::now();
    std::string_view request(text, strnlen(text, TCPIP_REQUEST_SIZE - 1));
    Echo echo;
    echo.add("handle_tcpip_request(");
    echo.add(request);
    echo.add(")\n");
    // Only a "C" command waits; for the others both echo lines go out in one
    // write after the answer, which shows the same lines at half the cost.
    if (vorn_frame_requested(request))
        echo.write();
    if (vorn_control_running()) {
        vorn_command_port_answer(request, arrived, reply, TCPIP_REPLY_SIZE);
    } else {
        double recorded_at = vorn_recording_on() ? vorn_uptime() : 0;
        // A unit behind the proxy that failed: the line breaks.
        if (!vorn_unit_answer(request, arrived, reply, TCPIP_REPLY_SIZE))
            TCPIP_DropConnection();
        vorn_recording_request(recorded_at, request, reply);
    }
    echo.add("... ");
    echo.add(reply);
    echo.write();
    // "Quit": the main loop's sleep ends with it.
    if (read_state(done))
        vorn_wake_main();
    return 0;
}

void vorn_command_connection(const TcpipServerInfo *info, int socket, const sockaddr_in *peer, int32_t opened)
{
    // The connect is recorded as it came, before the unit is connected to;
    // the unit is let go before the close is recorded.
    if (!opened)
        vorn_proxy_connection(socket, 0);
    vorn_recording_connection(info, socket, peer, opened);
    // Once the program is ending, a new connection is most likely its own
    // stop request, which needs no unit: one that asks something gets its
    // connection to the unit then.
    if (opened && !read_state(done))
        vorn_proxy_connection(socket, 1);
}
