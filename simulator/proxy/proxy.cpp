// The proxy: a connection to the real unit for each client connection, a
// request sent on it and the unit's reply read back within the time limit.
#include "simulator/proxy/proxy.h"

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "net/tcpip.h"
#include "protocol/numbers.h"
#include "protocol/version.h"
#include "util/utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Set at start, before the other threads; read without a lock.
struct Config {
    bool on = false;
    std::string target;  // as given
    sockaddr_in address{};
    int32_t timeout_ms = kVornProxyTimeoutMs;
} config;

// The unit connection of the client being served; the server thread's alone.
struct Upstream {
    int client = -1;      // the client's socket it belongs to; -1 for none
    base::UniqueFd unit;  // invalid when none could be made, or it has failed
    std::string failed;   // why none could be made; "" when the client's line went first
    std::string ahead;    // bytes the unit sent beyond a reply: the start of the next
} upstream;

// The last status frame, whole in one word for any thread: the status byte
// in bits 32..39, the decker's position in 16..31, the prism's in 0..15, and
// bit 40 once a frame has come.
std::atomic<uint64_t> last_frame{0};
constexpr uint64_t kFrameCame = uint64_t{1} << 40;

void keep_frame(const VornFrame &frame)
{
    uint64_t status = 0;
    for (const auto &bit : kVornFrameBits)
        status |= frame.*bit.indicator ? bit.mask : 0;
    last_frame.store(kFrameCame | status << 32 | (static_cast<uint64_t>(frame.decker) & 0xffff) << 16 |
                         (static_cast<uint64_t>(frame.prism) & 0xffff),
                     std::memory_order_relaxed);
}

std::string system_text(int error)
{
    char text[128];
    return base::errno_text(error, text, sizeof text);
}

std::string failed_call(const char *call, int error)
{
    return std::string(call) + "() failed (" + system_text(error) + ")";
}

std::string limit_text() { return std::to_string(config.timeout_ms) + " ms"; }

std::string bytes_came(size_t n) { return std::to_string(n) + (n == 1 ? " byte came" : " bytes came"); }

// What a wait on the unit's socket ended with.
enum class Ready { unit, cut, late };

// Waits until the unit's socket is ready for events, or the deadline. Cut
// when the client's line has gone meanwhile: shut down by a power-off (or
// reset by the client), which only the hang-up shows; a client that merely
// stopped sending still gets its reply.
Ready wait_unit(int unit, int client, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Ready::late;
        pollfd ends[2] = {{unit, events, 0}, {client, 0, 0}};
        int n = poll(ends, client >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (client >= 0 && (ends[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
            return Ready::cut;
        // A failed poll lets the call on the socket say what is wrong.
        if (n != 0)
            return Ready::unit;
    }
}

// Connects to the unit within the time limit. "" when connected, or when
// the client's line went first (unit then invalid); else why not.
std::string connect_unit(base::UniqueFd &unit, int client)
{
    unit.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!unit.valid())
        return failed_call("socket", errno);
    // Each request in a segment of its own, at once: the unit takes one
    // receive for one request.
    int one = 1;
    setsockopt(unit.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    const auto *to = reinterpret_cast<const sockaddr *>(&config.address);
    if (connect(unit.get(), to, sizeof config.address) == 0)
        return "";
    // Interrupted, a connect goes on by itself, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) {
        int error = errno;
        unit.reset();
        return failed_call("connect", error);
    }
    switch (wait_unit(unit.get(), client, POLLOUT, deadline)) {
    case Ready::cut:
        unit.reset();
        return "";
    case Ready::late:
        unit.reset();
        return "no connection within " + limit_text();
    case Ready::unit:
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(unit.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        return "";
    unit.reset();
    return failed_call("connect", error);
}

// How an exchange with the unit ended: with a reply, cut by the client's
// line going, or failed for the reason given.
struct Outcome {
    enum End { reply, cut, failed } end;
    std::string why;
};

Outcome failed(std::string why) { return {Outcome::failed, std::move(why)}; }

// What the unit's connection says when it can be read: bytes into got, or
// its end or failure in *end; nothing when it would wait.
void receive(int unit, std::string &got, size_t most, Outcome *end)
{
    char buf[4096];
    ssize_t n = recv(unit, buf, std::min(sizeof buf, most - got.size()), MSG_DONTWAIT);
    if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n == 0)
        *end = failed(got.empty()
                          ? "the unit closed the connection"
                          : "the unit closed the connection in the middle of a reply (" + bytes_came(got.size()) + ")");
    else
        *end = failed(errno == ECONNRESET ? "the unit reset the connection" : failed_call("recv", errno));
}

// Sends the request whole and reads the reply into got (at most `most`
// bytes, those the unit sent beyond the last reply first), until the bytes
// hold a CR LF, within the time limit.
Outcome exchange(int unit, int client, std::string_view request, std::string &got, size_t most)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    Outcome end{Outcome::reply, ""};
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(unit, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return failed(errno == ECONNRESET || errno == EPIPE ? "the unit closed the connection"
                                                                : failed_call("send", errno));
        Ready ready = wait_unit(unit, client, POLLOUT, deadline);
        if (ready == Ready::cut)
            return {Outcome::cut, ""};
        if (ready == Ready::late)
            return failed("the unit took no request within " + limit_text());
    }
    while (got.find("\r\n") == std::string::npos) {
        if (got.size() >= most)
            return failed("no CR LF within the reply buffer's " + std::to_string(most) + " bytes");
        Ready ready = wait_unit(unit, client, POLLIN, deadline);
        if (ready == Ready::cut)
            return {Outcome::cut, ""};
        if (ready == Ready::late)
            return failed(got.empty() ? "no reply within " + limit_text()
                                      : "no CR LF within " + limit_text() + " (" + bytes_came(got.size()) + ")");
        receive(unit, got, most, &end);
        if (end.end != Outcome::reply)
            return end;
    }
    return end;
}

// Ends the exchanges of the client's connection: the unit connection closes,
// and a unit that failed is traced.
bool give_up(const std::string &why, char *reply)
{
    upstream.unit.reset();
    upstream.ahead.clear();
    reply[0] = '\0';
    if (!why.empty()) {
        std::string text = "proxy: " + config.target + ": " + why + ": closing the client's connection";
        tdebug(VORNSIM_NAME, text.c_str());
    }
    return false;
}

}  // namespace

namespace {

// True for an address of this machine: one a socket can be bound to.
bool local_address(const sockaddr_in &address)
{
    base::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any_port = address;
    any_port.sin_port = 0;
    return probe.valid() && bind(probe.get(), reinterpret_cast<const sockaddr *>(&any_port), sizeof any_port) == 0;
}

}  // namespace

std::string vorn_proxy_start(std::string_view target, int32_t timeout_ms, uint16_t own_port)
{
    std::string_view host_text;
    long port = 0;
    if (!vorn_parse_host_port(target, &host_text, &port))
        return "not HOST:PORT, a name or a dotted address and a port in 1..65535";
    std::string host(host_text);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Digits and dots make a dotted address, never a name to look up.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
            return "'" + host + "' is not a dotted address";
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr)
            return "the host '" + host + "' does not resolve (" +
                   (rc == EAI_SYSTEM ? system_text(errno) : std::string(gai_strerror(rc))) + ")";
        address.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    if (port == own_port && local_address(address))
        return "that is this program's own command port";
    config.on = true;
    config.target = std::string(target);
    config.address = address;
    config.timeout_ms = timeout_ms;
    return "";
}

bool vorn_proxy_on(void) { return config.on; }

const std::string &vorn_proxy_target(void) { return config.target; }

void vorn_proxy_connection(int socket, int32_t opened)
{
    if (!config.on)
        return;
    if (!opened) {
        if (upstream.client != socket)
            return;
        upstream.unit.reset();
        upstream.client = -1;
        upstream.failed.clear();
        upstream.ahead.clear();
        return;
    }
    upstream.client = socket;
    upstream.ahead.clear();
    upstream.failed = connect_unit(upstream.unit, socket);
}

bool vorn_proxy_answer(std::string_view request, char *reply, size_t size)
{
    int client = TCPIP_ServedSocket();
    // A connection the callback opened none for (as the program was ending) gets its own now.
    if (upstream.client != client)
        vorn_proxy_connection(client, 1);
    if (!upstream.unit.valid())
        return give_up(upstream.failed, reply);
    // A request whose first byte is a NUL has no text: the unit gets that
    // byte, as it would on the line, and answers it.
    if (request.empty())
        request = std::string_view("\0", 1);
    std::string got = std::move(upstream.ahead);
    upstream.ahead.clear();
    Outcome end = exchange(upstream.unit.get(), client, request, got, size - 1);
    if (end.end == Outcome::cut)
        return give_up("", reply);
    if (end.end == Outcome::failed)
        return give_up(end.why, reply);
    size_t length = got.rfind("\r\n") + 2;
    // The reply buffer holds text: a NUL would cut what the client gets.
    if (got.find('\0') < length)
        return give_up("a NUL byte in the reply", reply);
    upstream.ahead = got.substr(length);
    std::memcpy(reply, got.data(), length);
    reply[length] = '\0';
    VornFrame frame;
    if (vorn_frame_decode(std::string_view(got.data(), length - 2), &frame))
        keep_frame(frame);
    return true;
}

bool vorn_proxy_last_frame(VornFrame *frame)
{
    uint64_t word = last_frame.load(std::memory_order_relaxed);
    if (!(word & kFrameCame))
        return false;
    unsigned status = static_cast<unsigned>(word >> 32) & 0xff;
    for (const auto &bit : kVornFrameBits)
        frame->*bit.indicator = (status & bit.mask) != 0;
    frame->decker = static_cast<int32_t>(word >> 16 & 0xffff);
    frame->prism = static_cast<int32_t>(word & 0xffff);
    return true;
}
