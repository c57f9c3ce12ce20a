// The control unit's power switch. The control thread switches it (a
// command, or the time of an automatic power-on); the command port's requests
// look at the power word and sleep on its changes.
#include "simulator/control/power.h"

#include "base/sleep.h"
#include "simulator/control/history.h"
#include "simulator/control/state_by_name.h"
#include "simulator/instrument/state.h"
#include "simulator/record/recording.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// Guards the command port's server record and the time of the automatic
// power-on; the power word is written under it too, so that a request
// sleeping on it cannot miss its going off. Taken alone (docs/ARCHITECTURE.md
// has every lock in its order).
std::mutex power_lock;
std::condition_variable power_changed;
const TcpipServerInfo *command_port = nullptr;
std::optional<Clock::time_point> back_at;

}  // namespace

void vorn_power_set_server(const TcpipServerInfo *info)
{
    bool dark;
    {
        std::lock_guard<std::mutex> guard(power_lock);
        command_port = info;
        dark = read_state(power) == 0;
    }
    if (dark && info != nullptr)
        TCPIP_PauseServer(info, 1);
}

void vorn_power_off(int32_t ms)
{
    const TcpipServerInfo *server;
    {
        std::lock_guard<std::mutex> guard(power_lock);
        if (read_state(power) == 0)
            return;
        write_state(power, 0);
        back_at.reset();
        if (ms > 0)
            back_at = Clock::now() + std::chrono::milliseconds(ms);
        server = command_port;
    }
    power_changed.notify_all();
    // Before the connection's close, which the pause brings.
    vorn_recording_power(false);
    // The open connection is closed (its request gets no reply) and connects
    // are refused, at once.
    if (server != nullptr)
        TCPIP_PauseServer(server, 1);
    vorn_state_reboot();
    vorn_show(VornPart::power);
    vorn_record_event("power off");
}

std::string vorn_power_on(void)
{
    const TcpipServerInfo *server;
    {
        std::lock_guard<std::mutex> guard(power_lock);
        if (read_state(power) != 0)
            return "";
        server = command_port;
    }
    // Listening again once the request in hand has ended, which the power-off
    // cut short; on only then, so that a request of the dark spell is never
    // carried out.
    if (server != nullptr && TCPIP_PauseServer(server, 0) == TCPIP_ERR_BIND) {
        // Another program has the port: the server is paused again rather than
        // come up by itself later, and the unit stays dark.
        TCPIP_PauseServer(server, 1);
        return "command port " + std::to_string(server->port) + " is in use by another program: the power stays off";
    }
    vorn_state_reboot();
    {
        std::lock_guard<std::mutex> guard(power_lock);
        back_at.reset();
        write_state(power, 1);
    }
    vorn_show(VornPart::power);
    vorn_record_event("power on");
    vorn_recording_power(true);
    return "";
}

int vorn_power_wait_ms(void)
{
    std::lock_guard<std::mutex> guard(power_lock);
    if (!back_at)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*back_at - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void vorn_power_due(void)
{
    {
        std::lock_guard<std::mutex> guard(power_lock);
        if (!back_at || Clock::now() < *back_at)
            return;
    }
    if (vorn_power_on().empty())
        return;
    std::lock_guard<std::mutex> guard(power_lock);
    back_at = Clock::now() + std::chrono::milliseconds(kVornPowerRetryMs);
}

bool vorn_power_sleep(std::chrono::microseconds time)
{
    // Not even a timed wait that has passed: no sleep costs nothing.
    if (time.count() <= 0)
        return read_state(power) != 0;
    return vorn_power_sleep_until(Clock::now() + time);
}

bool vorn_power_sleep_until(Clock::time_point until)
{
    auto dark = [] { return read_state(power) == 0; };
    {
        // Asleep to just before the instant, then spinning to it, still
        // looking at the power: the wake-up's latency would come on top.
        std::unique_lock<std::mutex> guard(power_lock);
        if (power_changed.wait_until(guard, until - base::kWakeAhead, dark))
            return false;
    }
    return base::spin_until(until, dark);
}
