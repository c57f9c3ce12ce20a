// The connection callback of the command server: told of each served
// connection as it begins and ends, however it ends. Real loopback sockets.
#include "net/tcpip.h"
#include "tests/net/server_fixture.h"
#include "tests/support/client.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using testsupport::Client;
using namespace std::chrono_literals;

namespace {

// What the server thread told, in its order: "open PORT", "close PORT" and
// the requests as "request TEXT". Each connection event also notes whether
// its socket was the one of the opening.
std::mutex log_lock;
std::vector<std::string> told;
std::vector<int> open_sockets;  // the socket of each connection whose opening was told
bool same_socket = true;        // every close came with the socket of its opening
const TcpipServerInfo *told_info = nullptr;

void note(const std::string &line)
{
    std::lock_guard<std::mutex> guard(log_lock);
    told.push_back(line);
}

std::vector<std::string> log_now()
{
    std::lock_guard<std::mutex> guard(log_lock);
    return told;
}

void connection(const TcpipServerInfo *info, int socket, const sockaddr_in *peer, int32_t opened)
{
    {
        std::lock_guard<std::mutex> guard(log_lock);
        told_info = info;
        if (opened)
            open_sockets.push_back(socket);
        else
            same_socket = same_socket && !open_sockets.empty() && open_sockets.back() == socket;
    }
    note((opened ? "open " : "close ") + std::to_string(ntohs(peer->sin_port)));
}

// The same, and a greeting sent before the client has asked anything.
void greeting(const TcpipServerInfo *info, int socket, const sockaddr_in *peer, int32_t opened)
{
    connection(info, socket, peer, opened);
    if (opened)
        TCPIP_Send(socket, "hello");
}

int32_t answer(const char *request, char *reply)
{
    note(std::string("request ") + request);
    if (std::strcmp(request, "drop") == 0)
        TCPIP_DropConnection();
    std::snprintf(reply, TCPIP_REPLY_SIZE, "<%s>", request);
    return 0;
}

class ConnectionEvents : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        std::lock_guard<std::mutex> guard(log_lock);
        told.clear();
        open_sockets.clear();
        same_socket = true;
        told_info = nullptr;
        info_.name = "events";
        info_.request = answer;
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        TCPIP_SetConnectionCallback(&info_, nullptr);
    }
    // Waits, bounded, until the log holds n lines; the log then.
    std::vector<std::string> await_lines(size_t n)
    {
        testsupport::wait_until([&] { return log_now().size() >= n; }, 10s);
        return log_now();
    }
};

TEST_F(ConnectionEvents, EveryConnectionIsToldOpenedAndClosedOnceInOrderHoweverItEnds)
{
    ASSERT_EQ(TCPIP_SetConnectionCallback(&info_, connection), 0);  // before the start
    start();
    struct Ending {
        const char *name;
        std::function<void(Client &)> end;
    } endings[] = {
        {"the client closes", [](Client &c) { c.close(); }},
        {"the client resets",
         [](Client &c) {
             linger hard{1, 0};
             setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             c.close();
         }},
        {"the request callback drops it", [](Client &c) { EXPECT_TRUE(c.send("drop")) << "drop"; }},
        {"a pause",
         [this](Client &) {
             EXPECT_EQ(TCPIP_PauseServer(&info_, 1), 0);
             EXPECT_EQ(TCPIP_PauseServer(&info_, 0), 0);
         }},
    };
    std::vector<std::string> expected;
    for (const auto &e : endings) {
        SCOPED_TRACE(e.name);
        Client c;
        ASSERT_TRUE(c.connect(info_.port));
        std::string port = std::to_string(c.own_port());
        ASSERT_TRUE(c.send("x"));
        EXPECT_EQ(c.receive(3), "<x>");
        e.end(c);
        if (std::strcmp(e.name, "the request callback drops it") == 0)
            expected.insert(expected.end(), {"open " + port, "request x", "request drop", "close " + port});
        else
            expected.insert(expected.end(), {"open " + port, "request x", "close " + port});
        EXPECT_EQ(await_lines(expected.size()), expected);
    }
    // The stop word ends its connection, and the server, as the last one.
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    std::string port = std::to_string(c.own_port());
    ASSERT_TRUE(c.send(TCPIP_STOPWORD_DEFAULT));
    EXPECT_EQ(c.receive(10), TCPIP_STOPWORD_DEFAULT);
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    expected.insert(expected.end(), {"open " + port, "close " + port});
    EXPECT_EQ(log_now(), expected);
    std::lock_guard<std::mutex> guard(log_lock);
    EXPECT_TRUE(same_socket);
    EXPECT_EQ(told_info, &info_);
}

TEST_F(ConnectionEvents, TheOpeningIsToldBeforeTheFirstRequestAndMaySendOnTheSocket)
{
    ASSERT_EQ(TCPIP_SetConnectionCallback(&info_, greeting), 0);
    start();
    Client c;
    ASSERT_TRUE(c.connect(info_.port));
    EXPECT_EQ(c.receive(5), "hello");  // nothing asked yet
    ASSERT_TRUE(c.send("y"));
    EXPECT_EQ(c.receive(3), "<y>");
    EXPECT_EQ(log_now(), (std::vector<std::string>{"open " + std::to_string(c.own_port()), "request y"}));
}

TEST_F(ConnectionEvents, ClearingStopsTheCallsAndOneSetLateHearsTheNextConnection)
{
    start();
    // Set while a connection is served: that one is not told, the next is.
    Client first;
    ASSERT_TRUE(first.connect(info_.port));
    ASSERT_TRUE(first.send("a"));
    EXPECT_EQ(first.receive(3), "<a>");
    ASSERT_EQ(TCPIP_SetConnectionCallback(&info_, connection), 0);
    first.close();
    Client second;
    ASSERT_TRUE(second.connect(info_.port));
    std::string port = std::to_string(second.own_port());
    ASSERT_TRUE(second.send("b"));
    EXPECT_EQ(second.receive(3), "<b>");
    std::vector<std::string> expected = {"request a", "open " + port, "request b"};
    EXPECT_EQ(log_now(), expected);

    // Cleared while it is served: its end is not told, nor anything after.
    ASSERT_EQ(TCPIP_SetConnectionCallback(&info_, nullptr), 0);
    second.close();
    Client third;
    ASSERT_TRUE(third.connect(info_.port));
    ASSERT_TRUE(third.send("c"));
    EXPECT_EQ(third.receive(3), "<c>");
    third.close();
    EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
    expected.push_back("request c");
    EXPECT_EQ(log_now(), expected);
}

TEST(ConnectionCallback, NullRecordIsRefused)
{
    EXPECT_EQ(TCPIP_SetConnectionCallback(nullptr, connection), TCPIP_ERR_THREAD);
    EXPECT_EQ(TCPIP_SetConnectionCallback(nullptr, nullptr), TCPIP_ERR_THREAD);
}

}  // namespace
