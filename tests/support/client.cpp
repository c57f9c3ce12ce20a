#include "tests/support/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace testsupport {

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Client::connect(uint16_t port, std::chrono::milliseconds limit)
{
    close();
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return true;
        close();
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Client::send(const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // One call may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to
        // a closed peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Client::receive(size_t bytes, std::chrono::milliseconds limit)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.size() < bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // A chunk of up to 4096 bytes is kept whole, so the text can be longer than `bytes`.
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

std::string Client::receive_until(const std::function<bool(const std::string &)> &complete,
                                  std::chrono::milliseconds limit)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!complete(text)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Asking for one byte returns with whatever arrives first. The condition is therefore
        // tested at chunk ends only, and two replies that arrive together come back as one text.
        std::string more = receive(1, left);
        if (more.empty())
            break;
        text += more;
    }
    return text;
}

std::string Client::receive_line(std::chrono::milliseconds limit)
{
    return receive_until([](const std::string &t) { return t.ends_with("\r\n"); }, limit);
}

std::string Client::receive_lines(size_t lines, std::chrono::milliseconds limit)
{
    return receive_until(
        [&](const std::string &t) { return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= lines; },
        limit);
}

std::string Client::request(const std::string &text)
{
    if (!send(text))
        return "";
    return receive_line();
}

uint16_t Client::own_port() const
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool Client::closed_by_peer(std::chrono::milliseconds limit)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char c;
    // MSG_PEEK leaves the byte for a later receive(). Unread data gives false, even if the peer
    // has closed after sending it.
    return recv(fd_, &c, 1, MSG_PEEK) == 0;
}

std::string Seen::whole() const
{
    std::string all;
    for (const auto &p : pieces)
        all += p;
    return all;
}

Seen observe(int fd, const std::string &request, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    Seen seen;
    auto sent = Clock::now();
    auto ended = [&](Seen::End end, int error) {
        seen.end = end;
        seen.error = error;
        seen.ended_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        return seen;
    };
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return ended(Seen::failed, errno);
    while (!seen.whole().ends_with("\r\n")) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(sent + limit - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return ended(Seen::silent, 0);
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ended(n == 0 ? Seen::closed : Seen::failed, n == 0 ? 0 : errno);
        seen.pieces.emplace_back(buf, static_cast<size_t>(n));
        seen.at_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    return ended(Seen::reply, 0);
}

}  // namespace testsupport
