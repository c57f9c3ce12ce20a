// The control channel's port: one thread waits on a poll set over the
// listening socket, a wake-up pipe and every client. The set is kept from one
// wake-up to the next and changed only where a client comes or goes or wants
// other events, so idle clients cost a busy one nothing. Sends never block,
// and what one client can make the thread build and hold is bounded: a reply
// is built only while little of the earlier ones waits to be sent, and a long
// reply is built a piece at a time as the client takes it. So a client that
// never reads holds up nobody but itself, and costs a few kilobytes.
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
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

using base::UniqueFd;

namespace {

constexpr size_t kInputRoom = 4096;       // received bytes waiting to be taken as lines
constexpr size_t kOutputRoom = 4 * 1024;  // unsent reply bytes beyond which nothing more is built
constexpr size_t kMostClients = 128;

struct Client {
    UniqueFd fd;
    std::string in;          // received bytes not yet taken as a line
    bool overlong = false;   // dropping the rest of a line that is too long
    bool read_done = false;  // the client has closed its sending side
    std::string out;         // replies, sent from `sent` on
    size_t sent = 0;
    std::function<bool(std::string &, size_t)> rest;  // the unbuilt rest of a long reply
    uint32_t watched = 0;                             // the events the poll set waits for on its socket

    size_t pending() const { return out.size() - sent; }
    // A request in hand that waits for output room: take_lines answers it
    // once the socket has taken what was built before.
    bool line_waiting() const { return in.find('\n') != std::string::npos || (read_done && (overlong || !in.empty())); }
    bool wants_input() const { return !read_done && in.size() < kInputRoom; }
    bool wants_output() const { return pending() > 0 || rest != nullptr || line_waiting(); }
    uint32_t wanted() const { return (wants_input() ? EPOLLIN : 0u) | (wants_output() ? EPOLLOUT : 0u); }
};

// In the poll set a client is named by its place in Channel::clients; these
// two name the others.
constexpr uint64_t kWakeTag = kMostClients, kListenerTag = kMostClients + 1;

// What the control thread owns, and closes as it ends.
struct Channel {
    UniqueFd listener, wake_read, poll_set;
    std::array<std::unique_ptr<Client>, kMostClients> clients;  // empty places are null
    size_t count = 0;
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
bool serve(Client &c, uint32_t events)
{
    if (events & EPOLLERR)
        return false;
    if ((events & (EPOLLIN | EPOLLHUP)) && c.wants_input() && !receive(c))
        return false;
    take_lines(c);
    if (!flush(c))
        return false;
    // Done once it has stopped sending and has every reply.
    return !(c.read_done && !c.wants_output() && c.in.empty() && !c.overlong);
}

bool watch(int poll_set, int op, int fd, uint64_t tag, uint32_t events)
{
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    return epoll_ctl(poll_set, op, fd, &e) == 0;
}

// Has the poll set wait for what the client now wants; false when it cannot.
bool rewatch(Channel &ch, size_t place)
{
    Client &c = *ch.clients[place];
    uint32_t wanted = c.wanted();
    if (wanted == c.watched)
        return true;
    if (!watch(ch.poll_set.get(), EPOLL_CTL_MOD, c.fd.get(), place, wanted))
        return false;
    c.watched = wanted;
    return true;
}

void drop(Channel &ch, size_t place)
{
    // Out of the set before the close: a copy of the descriptor left open
    // elsewhere would keep it there.
    epoll_ctl(ch.poll_set.get(), EPOLL_CTL_DEL, ch.clients[place]->fd.get(), nullptr);
    ch.clients[place].reset();
    --ch.count;
}

void accept_clients(Channel &ch)
{
    for (;;) {
        UniqueFd fd(accept4(ch.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            base::pause_after_starved_accept(errno);
            return;
        }
        if (ch.count >= kMostClients) {
            static const std::string kFull = vorn_control_error("too many control clients") + '\n';
            [[maybe_unused]] ssize_t ignored = send(fd.get(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        // Each reply goes out as soon as it is built. A long one leaves in
        // pieces, and Nagle's rule would hold back the last piece until the
        // client's delayed acknowledgement, some 40 ms later.
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t place = 0;
        while (ch.clients[place])
            ++place;
        auto c = std::make_unique<Client>();
        c->watched = c->wanted();
        if (!watch(ch.poll_set.get(), EPOLL_CTL_ADD, fd.get(), place, c->watched))
            continue;  // one it cannot wait for cannot be served
        c->fd = std::move(fd);
        ch.clients[place] = std::move(c);
        ++ch.count;
    }
}

void *control_thread(void *arg)
{
    std::unique_ptr<Channel> ch(static_cast<Channel *>(arg));
    std::array<epoll_event, kMostClients + 2> events;
    for (;;) {
        // Asleep until a socket wakes it, or until the power comes back by itself.
        int n = epoll_wait(ch->poll_set.get(), events.data(), static_cast<int>(events.size()), vorn_power_wait_ms());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool accepting = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag)
                return nullptr;
            if (events[i].data.u64 == kListenerTag)
                accepting = events[i].events & EPOLLIN;
        }
        vorn_power_due();
        for (int i = 0; i < n; ++i) {
            uint64_t place = events[i].data.u64;
            if (place < kMostClients && ch->clients[place] &&
                (!serve(*ch->clients[place], events[i].events) || !rewatch(*ch, place)))
                drop(*ch, place);
        }
        // After the clients: one that has left has made its place free.
        if (accepting)
            accept_clients(*ch);
    }
    return nullptr;
}

// errno, with the failed call's name in *failed.
int failed_at(const char *call, const char **failed)
{
    *failed = call;
    return errno;
}

}  // namespace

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
    ch->poll_set.reset(epoll_create1(EPOLL_CLOEXEC));
    if (ch->poll_set.get() < 0)
        return failed_at("epoll_create1", failed);
    if (!watch(ch->poll_set.get(), EPOLL_CTL_ADD, ch->wake_read.get(), kWakeTag, EPOLLIN) ||
        !watch(ch->poll_set.get(), EPOLL_CTL_ADD, ch->listener.get(), kListenerTag, EPOLLIN))
        return failed_at("epoll_ctl", failed);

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
