// The control channel's port: one thread polls the listening socket, a
// wake-up pipe and every client. Sends never block, and what one client can
// make the thread build and hold is bounded: a reply is built only while
// little of the earlier ones waits to be sent, and a long reply is built a
// piece at a time as the client takes it. So a client that never reads holds
// up nobody but itself, and costs a few kilobytes.
#include "simulator/control/channel.h"

#include "base/accept.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "protocol/control_channel.h"
#include "simulator/control/commands.h"
#include "simulator/control/power.h"
#include "simulator/control/state_by_name.h"
#include "simulator/instrument/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using base::UniqueFd;

namespace {

constexpr size_t kInputRoom = 4096;        // received bytes waiting to be taken as lines
constexpr size_t kOutputRoom = 4 * 1024;   // unsent reply bytes beyond which nothing more is built
constexpr size_t kMostClients = 128;

struct Client {
    UniqueFd fd;
    std::string in;          // received bytes not yet taken as a line
    bool overlong = false;   // dropping the rest of a line that is too long
    bool read_done = false;  // the client has closed its sending side
    std::string out;         // replies, sent from `sent` on
    size_t sent = 0;
    std::function<bool(std::string &, size_t)> rest;  // the unbuilt rest of a long reply

    size_t pending() const { return out.size() - sent; }
    bool wants_input() const { return !read_done && in.size() < kInputRoom; }
    bool wants_output() const { return pending() > 0 || rest != nullptr; }
};

// What the control thread owns, and closes as it ends.
struct Channel {
    UniqueFd listener, wake_read;
};

// The stopping side: the pipe's write end that wakes the control thread, and
// the thread. A program that ends without vorn_control_stop leaves the thread
// to the exit, with what it owns.
UniqueFd wake_write;
pthread_t control{};
bool started = false;
// Read by the server thread for every command-port request.
std::atomic<bool> running{false};

void reply_to_line(Client &c, std::string_view line, bool overlong)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (overlong || line.size() > kVornControlLongestLine) {
        c.out += vorn_control_error("line longer than " + std::to_string(kVornControlLongestLine) + " bytes") + '\n';
        return;
    }
    VornControlReply reply = vorn_control_reply(line);
    c.out += reply.text;
    if (reply.rest)
        c.rest = std::move(reply.rest);
    else
        c.out += '\n';
}

// Builds replies while little waits to be sent: first the rest of a long
// reply, a piece at a time, then one for each whole line received.
void take_lines(Client &c)
{
    while (c.pending() < kOutputRoom) {
        if (c.rest) {
            if (!c.rest(c.out, kOutputRoom - c.pending())) {
                c.rest = nullptr;
                c.out += '\n';
            }
            continue;
        }
        size_t lf = c.in.find('\n');
        if (lf != std::string::npos) {
            reply_to_line(c, std::string_view(c.in.data(), lf), c.overlong);
            c.overlong = false;
            c.in.erase(0, lf + 1);
            continue;
        }
        // No line end yet: more than a line's worth can only be too long.
        if (c.overlong || c.in.size() > kVornControlLongestLine + 1) {
            c.overlong = true;
            c.in.clear();
        }
        // A last line without its LF is still a request.
        if (c.read_done && (c.overlong || !c.in.empty())) {
            c.in += '\n';
            continue;
        }
        return;
    }
}

bool receive(Client &c)
{
    char buf[kInputRoom];
    ssize_t n = recv(c.fd.get(), buf, kInputRoom - c.in.size(), MSG_DONTWAIT);
    if (n > 0)
        c.in.append(buf, static_cast<size_t>(n));
    else if (n == 0)
        c.read_done = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return false;
    return true;
}

bool flush(Client &c)
{
    while (c.pending() > 0) {
        ssize_t n = send(c.fd.get(), c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;  // gone, perhaps in the middle of a reply
        c.sent += static_cast<size_t>(n);
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
    } else if (c.sent >= kOutputRoom) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
    return true;
}

// False when the client is to be closed.
bool serve(Client &c, short revents)
{
    if (revents & (POLLERR | POLLNVAL))
        return false;
    if ((revents & (POLLIN | POLLHUP)) && c.wants_input() && !receive(c))
        return false;
    take_lines(c);
    if (!flush(c))
        return false;
    // Done once it has stopped sending and has every reply.
    return !(c.read_done && !c.wants_output() && c.in.empty() && !c.overlong);
}

void accept_clients(int listener, std::vector<std::unique_ptr<Client>> &clients)
{
    for (;;) {
        UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            base::pause_after_starved_accept(errno);
            return;
        }
        if (clients.size() >= kMostClients) {
            static const std::string kFull = vorn_control_error("too many control clients") + '\n';
            [[maybe_unused]] ssize_t ignored = send(fd.get(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = std::move(fd);
        clients.push_back(std::move(c));
    }
}

void *control_thread(void *arg)
{
    std::unique_ptr<Channel> ch(static_cast<Channel *>(arg));
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({ch->wake_read.get(), POLLIN, 0});
        fds.push_back({ch->listener.get(), POLLIN, 0});
        for (const auto &c : clients)
            fds.push_back({c->fd.get(),
                           static_cast<short>((c->wants_input() ? POLLIN : 0) | (c->wants_output() ? POLLOUT : 0)), 0});
        // Asleep until a socket wakes it, or until the power comes back by itself.
        if (poll(fds.data(), fds.size(), vorn_power_wait_ms()) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        vorn_power_due();
        std::vector<std::unique_ptr<Client>> kept;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!fds[i + 2].revents || serve(*clients[i], fds[i + 2].revents))
                kept.push_back(std::move(clients[i]));
        clients.swap(kept);
        if (fds[1].revents & POLLIN)
            accept_clients(ch->listener.get(), clients);
    }
    return nullptr;
}

// errno, with the failed call's name in *failed.
int failed_at(const char *call, const char **failed)
{
    *failed = call;
    return errno;
}

} // namespace

int vorn_control_start(int32_t port, const char **failed)
{
    auto ch = std::make_unique<Channel>();
    ch->listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (ch->listener.get() < 0)
        return failed_at("socket", failed);
    int one = 1;
    setsockopt(ch->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Loopback only: the channel can change everything the simulator shows.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ch->listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return failed_at("bind", failed);
    if (listen(ch->listener.get(), 128) != 0)
        return failed_at("listen", failed);
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return failed_at("pipe", failed);
    ch->wake_read.reset(wake[0]);
    UniqueFd waker(wake[1]);

    vorn_state_remember_start();
    vorn_clock_enable();
    // The thread's own from its start: it closes them as it ends.
    Channel *owned = ch.release();
    if (int rc = base::start_thread(control_thread, owned, &control)) {
        ch.reset(owned);  // never started: still ours
        *failed = "pthread_create";
        return rc;
    }
    wake_write = std::move(waker);
    started = true;
    running.store(true);
    return 0;
}

bool vorn_control_running(void) { return running.load(); }

bool vorn_control_stop(int32_t limit_ms)
{
    if (!started)
        return true;
    running.store(false);
    char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_write.get(), &byte, 1);
    if (limit_ms < 0) {
        pthread_join(control, nullptr);
    } else if (!base::join_within(control, limit_ms)) {
        // Left to end on its own, which then frees it; its wake-up pipe
        // stays open for it.
        pthread_detach(control);
        started = false;
        return false;
    }
    wake_write.reset();
    started = false;
    return true;
}
