// The TCP command server over real loopback sockets.
#include "net/tcpip.h"
#include "tests/net/server_fixture.h"
#include "tests/support/client.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::Client;
using testsupport::free_port;
using testsupport::TempDir;

namespace {

// Every request seen by the echo callback, in order.
std::mutex seen_lock;
std::vector<std::string> seen;

int32_t echo(const char *request, char *reply)
{
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        seen.emplace_back(request);
    }
    std::snprintf(reply, TCPIP_REPLY_SIZE, "<%s>", request);
    return std::strcmp(request, "stop-now") == 0;
}

// The echo server on a free port with a private HOME for its trace; stopped at the end.
class Server : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        {
            std::lock_guard<std::mutex> guard(seen_lock);
            seen.clear();
        }
        info_.name = "test-server";
        info_.request = echo;
        info_.ok_list = nullptr;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        return seen;
    }
};

TEST_F(Server, AnswersRequestsOnOneConnectionAndStopsInOrder)
{
    start();
    EXPECT_EQ(running(), 1);
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    for (const char *text : {"one", "two", "three"}) {
        ASSERT_TRUE(c.send(text));
        EXPECT_EQ(c.receive(std::strlen(text) + 2), std::string("<") + text + ">");
    }
    c.close();
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    EXPECT_EQ(running(), 0);
}

TEST_F(Server, StopWordExactlyStopsButWithLineFeedIsARequest)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    // Only all the bytes received make the word: what follows a NUL counts
    // too, though the callback's text ends there.
    struct {
        std::string request, reply;
    } requests[] = {
        {"NFXRhvzvoa\n", "<NFXRhvzvoa\n>"},
        {std::string("NFXRhvzvoa\0xyz", 14), "<NFXRhvzvoa>"},
        {std::string("NFXRhvzvoa\0", 11), "<NFXRhvzvoa>"},
    };
    for (const auto &r : requests) {
        ASSERT_TRUE(c.send(r.request));
        EXPECT_EQ(c.receive(r.reply.size()), r.reply) << r.request.size() << " bytes";
    }
    EXPECT_EQ(running(), 1);
    ASSERT_TRUE(c.send("NFXRhvzvoa"));
    EXPECT_EQ(c.receive(10), "NFXRhvzvoa");
    EXPECT_TRUE(c.closed_by_peer());
    testsupport::wait_until([&] { return running() == 0; });
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 500), 0);
}

TEST_F(Server, StopWordComesFromTheSetting)
{
    setenv("TCPIP_STOPWORD", "halt-please", 1);
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    ASSERT_TRUE(c.send("NFXRhvzvoa"));
    EXPECT_EQ(c.receive(12), "<NFXRhvzvoa>");  // the default is just a request now
    c.close();
    // The stopper reads the same setting.
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    EXPECT_EQ(running(), 0);
    unsetenv("TCPIP_STOPWORD");
}

TEST_F(Server, CallbackResultStopsAfterTheReply)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    ASSERT_TRUE(c.send("stop-now"));
    EXPECT_EQ(c.receive(10), "<stop-now>");
    EXPECT_TRUE(c.closed_by_peer());
    testsupport::wait_until([&] { return running() == 0; });
    EXPECT_EQ(running(), 0);
}

TEST_F(Server, LongRequestArrivesInPiecesOf255)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    std::string text(600, 'x');
    ASSERT_TRUE(c.send(text));
    // Replies to 255 + 255 + 90 bytes, each in angle brackets.
    std::string replies = c.receive(600 + 6);
    EXPECT_EQ(replies.size(), 606u);
    c.close();
    TCPIP_TerminateServerThread(&info_, 2000);
    auto got = requests();
    ASSERT_GE(got.size(), 3u);
    size_t total = 0;
    for (const auto &r : got) {
        EXPECT_LE(r.size(), 255u);
        total += r.size();
    }
    EXPECT_EQ(total, 600u);
}

TEST_F(Server, StopWaitsForTheConnectedClient)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    ASSERT_TRUE(c.send("hold"));
    ASSERT_EQ(c.receive(6), "<hold>");
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        TCPIP_TerminateServerThread(&info_, 2000);
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped.load());
    c.close();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(running(), 0);
}

TEST_F(Server, BusyPortGivesBindErrorAfterTheLimit)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(info_.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TCPIP_StartupServerThread(&info_, 400), TCPIP_ERR_BIND);
    // The ended thread is looked at only once the whole limit is spent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tcpip: bind() failed, errno="), std::string::npos) << err;
    EXPECT_NE(err.find("tcpip: 'TCPIP_CreateServerSocket()=-1, err=10005'"), std::string::npos) << err;
    std::string trace = testsupport::read_file(home_.file("debug.log"));
    EXPECT_NE(trace.find("\t(test-server) TCPIP_CreateServerSocket()=-1, err=10005\n"), std::string::npos);
    close(holder);
}

TEST_F(Server, ThreadNotListeningWithinTheLimitTimesOut)
{
    // The limit is spent in whole 200 ms steps.
    struct {
        int32_t limit_ms;
        int least_ms;
    } cases[] = {{1, 200}, {400, 400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit_ms);
        // The server thread's set-up waits for the library lock, one second
        // per retry, so it cannot listen while the test holds it.
        ASSERT_EQ(tcpip_mutex_lock(0), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TCPIP_StartupServerThread(&info_, c.limit_ms), TCPIP_ERR_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.least_ms));
        EXPECT_EQ(running(), 0);
        tcpip_mutex_unlock();
        // Left running, the thread goes on starting and stops normally.
        for (int i = 0; i < 400 && !running(); ++i)
            usleep(20000);
        ASSERT_EQ(running(), 1);
        EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
        EXPECT_EQ(info_.thread, pthread_t{});
    }
}

TEST_F(Server, ZeroLimitDoesNotWait)
{
    EXPECT_EQ(TCPIP_StartupServerThread(&info_, 0), TCPIP_ERR_TIMEOUT);
    // The thread goes on starting and can be stopped normally.
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    c.close();
    testsupport::wait_until([&] { return running() != 0; });
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
}

// A connection to 127.0.0.1:port made from 127.0.0.2 (127.0.0.1 itself is
// always admitted), or -1. Receives give up after 10 s.
int connect_from_127_0_0_2(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A list admitting only an address no loopback client has.
TcpipOkEntry *only_elsewhere()
{
    auto *list = static_cast<TcpipOkEntry *>(std::calloc(2, sizeof(TcpipOkEntry)));
    list[0] = TcpipOkEntry{{10, 9, 8, 7}, "elsewhere"};
    return list;
}

TEST_F(Server, RejectedHostIsClosedWithoutDataAndTraced)
{
    info_.ok_list = only_elsewhere();
    start();
    testing::internal::CaptureStderr();
    int s = connect_from_127_0_0_2(info_.port);
    ASSERT_GE(s, 0);
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);  // closed without data
    close(s);
    Client ok;  // loopback proper is still served
    ASSERT_TRUE(ok.connect(info_.port));
    ASSERT_TRUE(ok.send("hi"));
    EXPECT_EQ(ok.receive(4), "<hi>");
    ok.close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nconnection rejected from 127.0.0.2\n"), std::string::npos) << err;
    std::string trace = testsupport::read_file(home_.file("debug.log"));
    EXPECT_NE(trace.find("\t(test-server: Warning) "), std::string::npos) << trace;
    EXPECT_NE(trace.find("connection rejected from 127.0.0.2"), std::string::npos);
}

TEST_F(Server, StopThatTimesOutKeepsTheAdmissionList)
{
    info_.ok_list = only_elsewhere();
    start();
    // The stop word goes to a port nobody listens on: the thread runs on.
    uint16_t serving = info_.port;
    info_.port = free_port();
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 300), TCPIP_ERR_TIMEOUT);
    info_.port = serving;
    ASSERT_NE(info_.ok_list, nullptr);
    EXPECT_EQ(info_.ok_list[0].address[3], 7);

    // The running server still turns away a host that is not listed.
    testing::internal::CaptureStderr();
    int s = connect_from_127_0_0_2(serving);
    ASSERT_GE(s, 0);
    send(s, "hi", 2, MSG_NOSIGNAL);
    char reply[8];
    EXPECT_LE(recv(s, reply, sizeof reply, 0), 0);  // no reply: closed unserved
    close(s);
    Client ok;
    ASSERT_TRUE(ok.connect(serving));
    ASSERT_TRUE(ok.send("hi"));
    EXPECT_EQ(ok.receive(4), "<hi>");
    ok.close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("connection rejected from 127.0.0.2"), std::string::npos) << err;
    // The stop that works frees the list (TearDown).
}

TEST(Servers, SeveralStartAndStopSideBySide)
{
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    constexpr int kServers = 3;
    TcpipServerInfo infos[kServers] = {};
    for (auto &info : infos) {
        info.name = "side-by-side";
        info.port = free_port();
        info.request = echo;
    }
    // Each starter and stopper waits for its own server among the others.
    // Starts side by side meet at the library lock, whose loser retries after
    // a whole second (twice, for the third): the limit leaves room for that.
    constexpr int32_t kLimitMs = 5000;
    int32_t started[kServers], stopped[kServers];
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i)
        threads.emplace_back([&, i] { started[i] = TCPIP_StartupServerThread(&infos[i], kLimitMs); });
    for (auto &t : threads)
        t.join();
    threads.clear();
    for (int i = 0; i < kServers; ++i) {
        EXPECT_EQ(started[i], 0);
        Client c;
        ASSERT_TRUE(c.connect(infos[i].port));
        ASSERT_TRUE(c.send("hi"));
        EXPECT_EQ(c.receive(4), "<hi>");
    }
    for (int i = 0; i < kServers; ++i)
        threads.emplace_back([&, i] { stopped[i] = TCPIP_TerminateServerThread(&infos[i], kLimitMs); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kServers; ++i) {
        EXPECT_EQ(stopped[i], 0);
        EXPECT_EQ(std::atomic_ref<int32_t>(infos[i].running).load(), 0);
        EXPECT_EQ(infos[i].thread, pthread_t{});
    }
}

// A listening socket on 127.0.0.1 and a free port, stored in *port.
int listen_on_loopback(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

TEST(StopRequest, SendsTheWordAnswersItAndSendsItAgain)
{
    // A server that takes the word closes at once after its answer; one
    // that keeps the line still gets the word a second time, then the close.
    struct {
        const char *peer;
        bool closes;
        std::string received;
    } cases[] = {{"closes after answering", true, "NFXRhvzvoa"},
                 {"keeps the connection", false, "NFXRhvzvoaNFXRhvzvoa"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        uint16_t port = 0;
        int listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);
        std::string received;
        bool ended = false;  // the stopper closed its end
        std::thread peer([&] {
            int conn = accept(listener, nullptr, nullptr);
            if (conn < 0)
                return;
            timeval limit{10, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buf[64];
            ssize_t n;
            while (received.size() < 10 && (n = recv(conn, buf, sizeof buf, 0)) > 0)
                received.append(buf, static_cast<size_t>(n));
            send(conn, "NFXRhvzvoa", 10, MSG_NOSIGNAL);
            if (!c.closes) {
                while ((n = recv(conn, buf, sizeof buf, 0)) > 0)
                    received.append(buf, static_cast<size_t>(n));
                ended = n == 0;
            }
            close(conn);
        });
        EXPECT_EQ(TCPIP_SendFinito("localhost", port), 1);
        peer.join();
        close(listener);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(ended, !c.closes);
    }
}

TEST(StopRequest, ServerThatClosesAtOnceEndsItPromptly)
{
    // A peer that takes the connection and closes it unread, plainly or with
    // a reset: the stopper learns it from the close, not from a time limit.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        uint16_t port = 0;
        int listener = listen_on_loopback(&port);
        ASSERT_GE(listener, 0);
        std::thread peer([&] {
            int conn = accept(listener, nullptr, nullptr);
            if (conn < 0)
                return;
            if (reset) {
                linger hard{1, 0};
                setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            close(conn);
        });
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(TCPIP_SendFinito("localhost", port), 1);
        // A hang would take far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
        peer.join();
        close(listener);
    }
}

TEST(StopRequest, ManyToAServerThatClosesAtOnceAddUpToLittle)
{
    // Each request ends with the close, not after the 50 ms it gives a server
    // that keeps the line: a hundred of them would wait 5 s in all.
    constexpr int kRequests = 100;
    uint16_t port = 0;
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::thread peer([&] {
        // Ends when the listener is shut down below.
        for (int conn; (conn = accept(listener, nullptr, nullptr)) >= 0;)
            close(conn);
    });
    auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(TCPIP_SendFinito("localhost", port), 1);
    auto took = std::chrono::steady_clock::now() - asked;
    shutdown(listener, SHUT_RDWR);
    peer.join();
    close(listener);
    // Here they take a few milliseconds in all; half the 5 s leaves room for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(Server, ClientGoneBeforeReplyDoesNotKillTheServer)
{
    start();
    for (int i = 0; i < 3; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(info_.port));
        ASSERT_TRUE(c.send(std::string(200, 'a')));
        c.close();  // the reply goes to a closed socket: no SIGPIPE
    }
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    ASSERT_TRUE(c.send("alive"));
    EXPECT_EQ(c.receive(7), "<alive>");
}

TEST(Sockets, ReceiveBoundsAndErrors)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string big(2000, 'z');
    ASSERT_EQ(TCPIP_Send(pair[0], big.c_str()), 0);
    char buf[1024];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(TCPIP_Receive(pair[1], buf, sizeof buf), 0);
    EXPECT_EQ(std::strlen(buf), 1023u);
    close(pair[0]);
    EXPECT_EQ(TCPIP_Receive(pair[1], buf, sizeof buf), 0);  // the rest is still there
    char rest[2048];
    EXPECT_EQ(TCPIP_Receive(pair[1], rest, sizeof rest), TCPIP_ERR_CLOSED);
    EXPECT_STREQ(rest, "");
    close(pair[1]);
    EXPECT_EQ(TCPIP_Receive(-1, buf, sizeof buf), TCPIP_ERR_RECV);
    EXPECT_EQ(TCPIP_Send(-1, "x"), TCPIP_ERR_SEND);
}

TEST(Sockets, LargeSendIsDeliveredWhole)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string big(1 << 20, 'q');  // far beyond one socket buffer
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pair[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(TCPIP_Send(pair[0], big.c_str()), 0);
    close(pair[0]);
    reader.join();
    close(pair[1]);
    EXPECT_EQ(got.size(), big.size());
}

TEST(Sockets, ClientSocketErrors)
{
    int32_t err = 0;
    testing::internal::CaptureStderr();
    // Nothing listens on a port that was just free.
    EXPECT_EQ(TCPIP_CreateClientSocket("localhost", free_port(), &err), -1);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, TCPIP_ERR_CONNECT);
    EXPECT_NE(text.find("TCPIP_CreateClientSocket: connect() failed (Connection refused)"), std::string::npos);
    EXPECT_EQ(TCPIP_CreateClientSocket((std::string(64, 'q') + ".invalid").c_str(), 1, &err), -1);
    EXPECT_EQ(err, TCPIP_ERR_RESOLVE);
    EXPECT_EQ(TCPIP_SendFinito("localhost", free_port()), 0);
}

TEST(Sockets, NoDescriptorLeaks)
{
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    int before = testsupport::open_fd_count();
    for (int i = 0; i < 3; ++i) {
        TcpipServerInfo info{};
        info.name = "leak";
        info.port = free_port();
        info.request = echo;
        ASSERT_EQ(TCPIP_StartupServerThread(&info, 2000), 0);
        Client c;
        ASSERT_TRUE(c.connect(info.port));
        ASSERT_TRUE(c.send("x"));
        c.receive(3);
        c.close();
        EXPECT_EQ(TCPIP_TerminateServerThread(&info, 2000), 0);
        int32_t err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(TCPIP_CreateClientSocket("localhost", info.port, &err), -1);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(testsupport::open_fd_count(), before);
}

TEST(Errors, TableAndHostName)
{
    EXPECT_STREQ(tcpip_errstr[TCPIP_ERR_BIND - 10000], "tcpip: bind() failed");
    EXPECT_STREQ(tcpip_errstr[TCPIP_ERR_CLOSED - 10000], "tcpip: recv() return 0 bytes");
    EXPECT_STREQ(tcpip_errstr[TCPIP_ERR_TIMEOUT - 10000], "tcpip: timed out");
    EXPECT_STREQ(tcpip_errstr[13], "tcpip: last error");
    char buf[10];
    EXPECT_EQ(TCPIP_HostName(buf), buf);
    EXPECT_STREQ(buf, "localhost");
    EXPECT_STREQ(TCPIP_HostName(nullptr), "localhost");
}

TEST(Lock, HeldElsewhereGivesUpAfterRetries)
{
    ASSERT_EQ(tcpip_mutex_lock(0), 0);
    std::atomic<int32_t> result{1};
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] { result = tcpip_mutex_lock(1); });
    other.join();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.load(), -1);
    EXPECT_GE(waited, std::chrono::milliseconds(1000));  // one retry, one second apart
    tcpip_mutex_unlock();
    std::thread again([&] {
        result = tcpip_mutex_lock(0);
        if (result == 0)
            tcpip_mutex_unlock();
    });
    again.join();
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
