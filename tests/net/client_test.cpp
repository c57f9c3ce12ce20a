// Client requests and UDP messages over real loopback sockets.
#include "net/tcpip.h"
#include "tests/support/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testsupport::free_port;

namespace {

// The resolver refuses a 64-character label locally, without asking a name server.
const std::string kUnresolvable = std::string(64, 'q') + ".invalid";

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server that accepts one connection, never answers and closes after
// hold, or as soon as the client has gone.
class SilentServer {
public:
    explicit SilentServer(std::chrono::milliseconds hold)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listener_, 4);
        thread_ = std::thread([this, hold] {
            int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0)
                return;
            // Reads what comes (so that the close is an orderly end, not a
            // reset) until the time is up or the client has closed its end.
            const auto end = std::chrono::steady_clock::now() + hold;
            char drain[256];
            for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
                pollfd p{conn, POLLIN, 0};
                auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
                if (poll(&p, 1, static_cast<int>(left)) <= 0)
                    continue;
                ssize_t n = recv(conn, drain, sizeof drain, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    break;
            }
            while (recv(conn, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            close(conn);
        });
    }
    ~SilentServer()
    {
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_;
    uint16_t port_;
    std::thread thread_;
};

TEST(SilentPeer, LineReadTimesOutPerByte)
{
    SilentServer server(3500ms);
    int32_t err;
    int sock = TCPIP_CreateClientSocket("localhost", server.port(), &err);
    ASSERT_GE(sock, 0);
    char line[32];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TCPIP_Request3(sock, "anyone?", line, sizeof line, 2), TCPIP_ERR_TIMEOUT);
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_LT(seconds_since(start), 30.0);
    close(sock);
}

TEST(SilentPeer, RequestEndsWhenTheServerCloses)
{
    SilentServer server(400ms);
    int32_t err;
    int sock = TCPIP_CreateClientSocket("localhost", server.port(), &err);
    ASSERT_GE(sock, 0);
    char reply[32];
    EXPECT_EQ(TCPIP_Request(sock, "anyone?", reply, sizeof reply), TCPIP_ERR_CLOSED);
    // ReadByte maps a closed peer to the receive failure.
    char byte;
    EXPECT_EQ(TCPIP_ReadByte(sock, &byte, 1), TCPIP_ERR_RECV);
    close(sock);
}

TEST(Resolver, UnresolvableNamesFailQuietly)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(TCPIP_SingleCommand(kUnresolvable.c_str(), 1, "x"), TCPIP_ERR_RESOLVE);
    char reply[8];
    EXPECT_EQ(TCPIP_SingleRequest(kUnresolvable.c_str(), 1, "x", reply, sizeof reply), TCPIP_ERR_RESOLVE);
    EXPECT_EQ(UDP_SingleCommand(kUnresolvable.c_str(), 1, "x"), TCPIP_ERR_RESOLVE);
    int32_t err = 0;
    EXPECT_EQ(UDP_CreateServerSocket(kUnresolvable.c_str(), free_port(), &err), -1);
    EXPECT_EQ(err, TCPIP_ERR_RESOLVE);
    // Too long to be a host name at all; refused, and the process goes on.
    EXPECT_EQ(UDP_CreateServerSocket(std::string(255, 'h').c_str(), free_port(), &err), -1);
    EXPECT_EQ(err, TCPIP_ERR_RESOLVE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ReadByte, WorksAboveTheSelectLimit)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1600)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = 1600;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[1], 1500), 1500);
    close(pair[1]);
    char byte = 0;
    EXPECT_EQ(TCPIP_ReadByte(1500, &byte, 0), TCPIP_ERR_TIMEOUT);
    ASSERT_EQ(write(pair[0], "Zq\n", 3), 3);
    EXPECT_EQ(TCPIP_ReadByte(1500, &byte, 1), 0);
    EXPECT_EQ(byte, 'Z');
    char line[8];
    EXPECT_EQ(TCPIP_Receive3(1500, line, sizeof line, 1), 0);
    EXPECT_STREQ(line, "q");
    close(pair[0]);
    close(1500);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ReadByte, WaitsThatCannotStartFailAtOnce)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int closed = dup(pair[0]);
    close(closed);  // a descriptor number that is not open
    // The limit is long: a wait that wrongly starts would run into it.
    struct {
        int sock;
        int32_t seconds;
        int32_t code;
    } cases[] = {
        {-1, 20, TCPIP_ERR_CLOSED},      {closed, 20, TCPIP_ERR_CLOSED},
        {pair[1], -1, TCPIP_ERR_CLOSED}, {pair[1], INT32_MIN, TCPIP_ERR_CLOSED},
        {pair[1], 0, TCPIP_ERR_TIMEOUT},  // 0 only looks
    };
    for (auto c : cases) {
        char byte = '#';
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TCPIP_ReadByte(c.sock, &byte, c.seconds), c.code) << c.sock << ", " << c.seconds << " s";
        EXPECT_LT(seconds_since(start), 10.0) << c.sock << ", " << c.seconds << " s";
        EXPECT_EQ(byte, '#');
    }
    close(pair[0]);
    close(pair[1]);
}

TEST(ReadByte, LongLimitsAreWaitedInFull)
{
    // Limits whose milliseconds do not fit an int: 4294968 s once came out
    // as 0.7 s, INT32_MAX s as no limit at all. Each must still be waiting
    // well after that, and then take the byte that comes. The three wait
    // side by side, each on a line of its own.
    const int32_t limits[] = {4294968, 2147484, INT32_MAX};
    struct Wait {
        int pair[2] = {-1, -1};
        std::atomic<int32_t> result{-1};
        char byte = 0;
        std::thread reader;
    } waits[std::size(limits)];
    for (Wait &w : waits)
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, w.pair), 0);
    for (size_t i = 0; i < std::size(limits); ++i) {
        Wait &w = waits[i];
        w.reader = std::thread([&w, seconds = limits[i]] { w.result = TCPIP_ReadByte(w.pair[1], &w.byte, seconds); });
    }
    std::this_thread::sleep_for(1500ms);
    for (size_t i = 0; i < std::size(limits); ++i) {
        Wait &w = waits[i];
        EXPECT_EQ(w.result.load(), -1) << limits[i] << " s";
        // Should the byte not go, the end of the line still ends the wait.
        if (write(w.pair[0], "k", 1) != 1) {
            ADD_FAILURE() << "write: " << limits[i] << " s";
            shutdown(w.pair[0], SHUT_WR);
        }
    }
    for (size_t i = 0; i < std::size(limits); ++i) {
        Wait &w = waits[i];
        w.reader.join();
        EXPECT_EQ(w.result.load(), 0) << limits[i] << " s";
        EXPECT_EQ(w.byte, 'k') << limits[i] << " s";
        close(w.pair[0]);
        close(w.pair[1]);
    }
}

// A UDP server socket on a free port, closed at the end.
struct UdpServer {
    UdpServer()
    {
        for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
            port = free_port();
            fd = UDP_CreateServerSocket(nullptr, port, &err);
        }
    }
    ~UdpServer()
    {
        if (fd >= 0)
            close(fd);
    }
    uint16_t port = 0;
    int32_t err = -1;
    int fd = -1;
};

TEST(Udp, EmptyDatagramArrives)
{
    UdpServer server;
    ASSERT_GE(server.fd, 0);
    EXPECT_EQ(server.err, 0);
    EXPECT_EQ(UDP_SingleCommand("localhost", server.port, ""), 0);
    EXPECT_EQ(UDP_SingleCommand("127.0.0.1", server.port, "hello"), 0);
    char buf[32] = {};
    EXPECT_EQ(recv(server.fd, buf, sizeof buf, 0), 0);
    EXPECT_EQ(recv(server.fd, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");
}

TEST(Udp, LongReplyFillsTheBufferWithoutTerminator)
{
    UdpServer server;
    ASSERT_GE(server.fd, 0);
    std::thread responder([&] {
        char request[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(server.fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0)
            sendto(server.fd, "ABCDEFGHIJKLMNOPQRST", 20, 0, reinterpret_cast<sockaddr *>(&from), len);
    });
    char buf[17];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(UDP_SingleRequest("localhost", server.port, "status?", buf, 16), 0);
    responder.join();
    EXPECT_EQ(std::string(buf, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(buf[16], '#');  // nothing written past the given size
}

void ignore_signal(int) {}

// A UDP socket on a free loopback port without address reuse, so that it
// keeps the port to itself, and never answers; -1 when none could be made.
int udp_holder(uint16_t *port)
{
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (holder < 0 || bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (holder >= 0)
            close(holder);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return holder;
}

TEST(Udp, BindConflict)
{
    uint16_t port = 0;
    int holder = udp_holder(&port);
    ASSERT_GE(holder, 0);
    int32_t err = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(UDP_CreateServerSocket(nullptr, port, &err), -1);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, TCPIP_ERR_BIND);
    EXPECT_EQ(text, "UDP_CreateServerSocket(): bind() failed, errno=98\n");
    close(holder);
}

// A request nobody answers gives up after the limit instead of hanging:
// asked of a socket that holds its port, and asked while a signal that only
// interrupts (no SA_RESTART, as a program with handlers of its own may have
// it) comes every 50 ms, each of which used to start the limit afresh, so
// the wait never ended. The two wait side by side, the signals sent to the
// second alone.
TEST(Udp, WaitIsBoundedAndSignalsDoNotStretchIt)
{
    uint16_t held_port = 0;
    int holder = udp_holder(&held_port);
    ASSERT_GE(holder, 0);
    UdpServer silent;
    ASSERT_GE(silent.fd, 0);
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

    using Clock = std::chrono::steady_clock;
    struct Wait {
        Clock::time_point end;
        std::atomic<bool> returned{false};
        std::atomic<int32_t> result{-1};
        std::thread waiter;
    } plain, signalled;
    const Clock::time_point start = Clock::now();
    auto ask = [](Wait &w, const char *host, uint16_t port) {
        w.waiter = std::thread([&w, host, port] {
            char buf[16];
            w.result = UDP_SingleRequest(host, port, "anyone?", buf, sizeof buf);
            w.end = Clock::now();
            w.returned = true;
        });
    };
    ask(plain, "localhost", held_port);
    // A moment later: both take the library's look-up lock to send, and one
    // that finds it taken tries again only a second later.
    std::this_thread::sleep_for(100ms);
    ask(signalled, "127.0.0.1", silent.port);
    // Signals for at most three limits; a stretched wait then ends one limit later.
    for (int i = 0; i < 3 * UDP_REPLY_TIMEOUT_MS / 50 && !signalled.returned.load(); ++i) {
        pthread_kill(signalled.waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(50ms);
    }
    bool in_time = signalled.returned.load();
    signalled.waiter.join();
    plain.waiter.join();
    sigaction(SIGUSR1, &before, nullptr);
    close(holder);
    EXPECT_TRUE(in_time) << "still waiting after three times the limit";
    for (Wait *w : {&plain, &signalled}) {
        const char *which = w == &plain ? "held port" : "with signals";
        EXPECT_EQ(w->result.load(), TCPIP_ERR_TIMEOUT) << which;
        EXPECT_GE(w->end - start, std::chrono::milliseconds(UDP_REPLY_TIMEOUT_MS - 100)) << which;
    }
}

}  // namespace
