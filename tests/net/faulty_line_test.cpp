// A server standing in for a device on a faulty line: replies sent by the
// request callback itself (in pieces, in part, with a reset), and the line
// paused and resumed from other threads. Real loopback sockets and threads.
#include "net/tcpip.h"
#include "tests/net/server_fixture.h"
#include "tests/support/client.h"
#include "tests/support/proc.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testsupport::Client;
using testsupport::free_port;
using testsupport::listen_on_all;
using namespace std::chrono_literals;

namespace {

// Bytes the test's client has received so far: the "pieces" callback sends
// its next piece only once the last one has arrived, so that each arrives
// in a receive of its own.
std::atomic<size_t> client_bytes{0};
// The "hold" callback has begun, and may end.
std::atomic<bool> held{false}, released{false};
// The record of the server under test, for a callback that pauses its own.
TcpipServerInfo *own_server = nullptr;

// Waits, bounded, until done() holds.
template <typename Done>
bool await(Done done, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int32_t device(const char *request, char *reply)
{
    const int sock = TCPIP_ServedSocket();
    if (std::strcmp(request, "pieces") == 0) {
        size_t sent = 0;
        for (const char *piece : {"ab", "cd", "ef"}) {
            if (!await([&] { return client_bytes.load() >= sent; }) || TCPIP_Send(sock, piece) != 0)
                break;
            sent += std::strlen(piece);
        }
        reply[0] = '\0';
    } else if (std::strcmp(request, "part") == 0) {
        std::snprintf(reply, TCPIP_REPLY_SIZE, "0123456789");
        send(sock, reply, 4, MSG_NOSIGNAL);
        TCPIP_DropConnection();
    } else if (std::strcmp(request, "reset") == 0) {
        linger hard{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        std::snprintf(reply, TCPIP_REPLY_SIZE, "not sent");
        TCPIP_DropConnection();
    } else if (std::strcmp(request, "drop") == 0) {
        std::snprintf(reply, TCPIP_REPLY_SIZE, "not sent");
        TCPIP_DropConnection();
    } else if (std::strcmp(request, "power-cycle") == 0) {
        // Pausing closes this very connection; resuming cannot wait for a
        // thread that is busy right here.
        EXPECT_EQ(TCPIP_PauseServer(own_server, 1), 0);
        EXPECT_EQ(TCPIP_PauseServer(own_server, 0), 0);
        std::snprintf(reply, TCPIP_REPLY_SIZE, "not sent");
    } else if (std::strcmp(request, "whoami") == 0) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length);
        std::snprintf(reply, TCPIP_REPLY_SIZE, "%u", ntohs(peer.sin_port));
    } else if (std::strcmp(request, "hold") == 0) {
        held = true;
        await([] { return released.load(); });
        std::snprintf(reply, TCPIP_REPLY_SIZE, "<hold>");
    } else {
        std::snprintf(reply, TCPIP_REPLY_SIZE, "<%s>", request);
    }
    return 0;
}

// One connect attempt to 127.0.0.1:port, receives bounded to 10 s; -1 with
// the connect's errno in *error.
int connect_once(uint16_t port, int *error)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a = testsupport::loopback(port);
    *error = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *error = errno;
        close(s);
        return -1;
    }
    return s;
}

constexpr int kOpen = -1;  // the connection was still open when reading stopped

// What a client reads: each receive's bytes, and how reading ended: 0 for
// the peer's close, an errno for a failed receive (EAGAIN: 10 s passed), or
// kOpen once `enough` bytes (when non-zero) have arrived.
struct Reading {
    std::vector<std::string> chunks;
    int end = kOpen;
};

Reading read_until_end(int sock, size_t enough = 0)
{
    Reading r;
    size_t total = 0;
    for (int i = 0; i < 100; ++i) {
        char buf[256];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.end = n == 0 ? 0 : errno;
            return r;
        }
        r.chunks.emplace_back(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        client_bytes = total;
        if (enough != 0 && total >= enough)
            return r;
    }
    return r;
}

// One request, its whole reply read until `enough` bytes or the end.
Reading ask(int sock, const std::string &text, size_t enough)
{
    client_bytes = 0;
    if (send(sock, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return Reading{{}, errno};
    return read_until_end(sock, enough);
}

class FaultyLine : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        client_bytes = 0;
        held = false;
        released = false;
        info_.name = "device";
        info_.request = device;
        own_server = &info_;
    }
    void TearDown() override
    {
        released = true;
        ServerFixture::TearDown();
        own_server = nullptr;
    }
    // A new client's request answered, as "<text>"; connecting once, or
    // retrying up to limit.
    void expect_served(const char *text, std::chrono::milliseconds limit = 0ms)
    {
        Client c;
        ASSERT_TRUE(c.connect(info_.port, limit)) << "refused";
        ASSERT_TRUE(c.send(text));
        EXPECT_EQ(c.receive(std::strlen(text) + 2), std::string("<") + text + ">");
    }
    void expect_refused()
    {
        int error = 0;
        int s = connect_once(info_.port, &error);
        if (s >= 0)
            close(s);
        EXPECT_EQ(s, -1);
        EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    }
};

TEST_F(FaultyLine, CallbackShapesWhatTheClientReads)
{
    start();
    const struct {
        const char *request;
        std::vector<std::string> chunks;  // one per receive
        int end;                          // kOpen: served on afterwards
    } cases[] = {
        {"pieces", {"ab", "cd", "ef"}, kOpen},  // nothing sent for the empty reply
        {"part", {"0123"}, 0},
        {"reset", {}, ECONNRESET},
        {"drop", {}, 0},
        {"power-cycle", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        int error = 0;
        int s = connect_once(info_.port, &error);
        ASSERT_GE(s, 0) << std::strerror(error);
        size_t enough = 0;
        for (const std::string &chunk : c.chunks)
            enough += chunk.size();
        Reading got = ask(s, c.request, c.end == kOpen ? enough : 0);
        EXPECT_EQ(got.chunks, c.chunks);
        EXPECT_EQ(got.end, c.end) << std::strerror(got.end);
        if (c.end == kOpen) {
            Reading next = ask(s, "ping", 6);
            EXPECT_EQ(next.chunks, std::vector<std::string>{"<ping>"});
        }
        close(s);
        expect_served("after", 5s);  // after a power cycle, once the thread listens again
    }
    EXPECT_EQ(running(), 1);
}

TEST_F(FaultyLine, ServedSocketIsTheClientsConnectionInsideTheCallbackOnly)
{
    start();
    EXPECT_EQ(TCPIP_ServedSocket(), -1);
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    uint16_t own = c.own_port();
    ASSERT_NE(own, 0);
    std::string port = std::to_string(own);
    ASSERT_TRUE(c.send("whoami"));
    EXPECT_EQ(c.receive(port.size()), port);
}

TEST(FaultyLineSend, EmptyTextSendsNothingAndSucceeds)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(TCPIP_Send(pair[0], ""), 0);
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(FaultyLine, PauseRefusesConnectsAndClosesTheIdleClientResumeServesAgain)
{
    start();
    int error = 0;
    int idle = connect_once(info_.port, &error);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(ask(idle, "a", 3).chunks, std::vector<std::string>{"<a>"});

    for (int twice = 0; twice < 2; ++twice)
        EXPECT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    Reading got = read_until_end(idle);
    EXPECT_TRUE(got.chunks.empty());
    EXPECT_EQ(got.end, 0) << std::strerror(got.end);
    close(idle);
    expect_refused();
    EXPECT_EQ(running(), 1);

    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
        expect_served("b");  // at once: the resume returns once it listens
    }
}

TEST_F(FaultyLine, PauseClosesTheConnectionInTheMiddleOfARequest)
{
    start();
    int error = 0;
    int s = connect_once(info_.port, &error);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "hold", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(await([] { return held.load(); }));
    EXPECT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    // Seen while the callback still holds the request: its reply never comes.
    Reading got = read_until_end(s);
    EXPECT_TRUE(got.chunks.empty());
    EXPECT_EQ(got.end, 0) << std::strerror(got.end);
    close(s);
    expect_refused();
    released = true;
    EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
    expect_served("c");
}

TEST_F(FaultyLine, TerminateWhilePausedStopsAtOnceAndFreesThePort)
{
    start();
    ASSERT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    testing::internal::CaptureStderr();
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    // Within the limit, and without trying the stop word on a refused port.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(info_.thread, pthread_t{});
    EXPECT_EQ(TCPIP_PauseServer(&info_, 0), TCPIP_ERR_THREAD);

    int holder = listen_on_all(info_.port);
    EXPECT_GE(holder, 0) << std::strerror(errno);
    close(holder);
}

TEST_F(FaultyLine, ResumeWhileThePortIsHeldRetriesUntilItIsFree)
{
    start();
    ASSERT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    int holder = listen_on_all(info_.port);
    ASSERT_GE(holder, 0) << std::strerror(errno);

    EXPECT_EQ(TCPIP_PauseServer(&info_, 0), TCPIP_ERR_BIND);
    std::this_thread::sleep_for(300ms);  // a few retries
    close(holder);
    Client c;
    ASSERT_TRUE(c.connect(info_.port));  // retries while the server does
    ASSERT_TRUE(c.send("d"));
    EXPECT_EQ(c.receive(3), "<d>");

    const std::string trace = testsupport::read_file(home_.file("debug.log"));
    const std::string line = "\t(device) bind() failed on resuming, errno=" + std::to_string(EADDRINUSE) +
                             "; retrying every 100 ms\n";
    size_t first = trace.find(line);
    EXPECT_NE(first, std::string::npos) << trace;
    EXPECT_EQ(trace.find(line, first + 1), std::string::npos) << "more than one line:\n" << trace;
}

// An owner that pauses and tries again while the port stays held (the
// simulator's automatic power-on) is told each time, and the trace has one
// line for the whole spell; a later spell has a line of its own.
TEST_F(FaultyLine, ResumesWhileThePortStaysHeldTraceItOncePerSpell)
{
    start();
    const std::string line = "\t(device) bind() failed on resuming, errno=" + std::to_string(EADDRINUSE) +
                             "; retrying every 100 ms\n";
    auto traced = [&] {
        const std::string trace = testsupport::read_file(home_.file("debug.log"));
        int lines = 0;
        for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1))
            ++lines;
        return lines;
    };
    for (int spell = 1; spell <= 2; ++spell) {
        ASSERT_EQ(TCPIP_PauseServer(&info_, 1), 0);
        int holder = listen_on_all(info_.port);
        ASSERT_GE(holder, 0) << std::strerror(errno);
        for (int attempt = 0; attempt < 5; ++attempt) {
            EXPECT_EQ(TCPIP_PauseServer(&info_, 0), TCPIP_ERR_BIND);
            EXPECT_EQ(TCPIP_PauseServer(&info_, 1), 0);
        }
        close(holder);
        EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
        expect_served("s");
        EXPECT_EQ(traced(), spell);
    }
}

TEST_F(FaultyLine, HeldPortIsTakenSoonAfterItsRelease)
{
    start();
    ASSERT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    int holder = listen_on_all(info_.port);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    EXPECT_EQ(TCPIP_PauseServer(&info_, 0), TCPIP_ERR_BIND);
    // Held over many retries: the server keeps trying, and nothing but the
    // release is needed for it to listen again.
    std::this_thread::sleep_for(1500ms);
    close(holder);
    auto released = std::chrono::steady_clock::now();
    int error = 0;
    int s = -1;
    // Single attempts 10 ms apart; it retries every 100 ms, and a server that
    // gave up or waited long would miss this generous bound.
    while (s < 0 && std::chrono::steady_clock::now() - released < 3s) {
        s = connect_once(info_.port, &error);
        if (s < 0)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(s, 0) << "not listening 3 s after the release: " << std::strerror(error);
    EXPECT_EQ(ask(s, "g", 3).chunks, std::vector<std::string>{"<g>"});
    close(s);
}

TEST_F(FaultyLine, StopThatTimedOutLeavesTheLineToPauseAndResume)
{
    start();
    // The stop word goes to a port nobody listens on: the stop gives up and
    // the server serves on, as if never asked.
    const uint16_t serving = info_.port;
    info_.port = free_port();
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 200), TCPIP_ERR_TIMEOUT);
    info_.port = serving;
    EXPECT_EQ(running(), 1);
    ASSERT_EQ(TCPIP_PauseServer(&info_, 1), 0);
    expect_refused();
    EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
    expect_served("h");
    EXPECT_EQ(running(), 1);
}

TEST(FaultyLineServer, PauseWithoutAServingThreadIsRefused)
{
    TcpipServerInfo never{};
    never.port = free_port();
    EXPECT_EQ(TCPIP_PauseServer(&never, 1), TCPIP_ERR_THREAD);
    EXPECT_EQ(TCPIP_PauseServer(&never, 0), TCPIP_ERR_THREAD);
    EXPECT_EQ(TCPIP_PauseServer(nullptr, 1), TCPIP_ERR_THREAD);
}

TEST_F(FaultyLine, ManyPausesUnderLoadLeakNoDescriptor)
{
    const int before = testsupport::open_fd_count();
    start();
    // A client asking over and over, on fresh and kept connections, while
    // the line goes down and up under it: refusals and closes are expected.
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread client([&] {
        for (int i = 0; i < 5000 && !stop; ++i) {
            int error = 0;
            int s = connect_once(info_.port, &error);
            if (s < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                Reading got = ask(s, "e", 3);
                if (got.end != kOpen)
                    break;
                answers += got.chunks.size() == 1 && got.chunks[0] == "<e>";
            }
            close(s);
        }
    });
    for (int cycle = 0; cycle < 60; ++cycle) {
        EXPECT_EQ(TCPIP_PauseServer(&info_, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 3));
        EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 4));
    }
    stop = true;
    client.join();
    EXPECT_GT(answers.load(), 0);
    expect_served("f");
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    EXPECT_EQ(testsupport::open_fd_count(), before);
}

}  // namespace
