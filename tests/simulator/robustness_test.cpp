// The real headless simulator under load, faults and hostile input.
#include "tests/support/client.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::TempDir;

namespace {

std::string unknown(const std::string &request) { return "-Eunknown command '" + request + "'\r\n"; }

class Robustness : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_unique<testsupport::Simulator>(testsupport::Launch{VORNSIM_BIN, home_.path()});
        port_ = sim_->port();
        ASSERT_TRUE(sim_->ready()) << sim_->err();
    }
    int fd_count() { return testsupport::open_fd_count(sim_->pid()); }
    // The descriptors open while one client is being served: the server has
    // closed every earlier connection before it accepted this one.
    int fd_count_serving_one()
    {
        Client c;
        if (!c.connect(port_, 10s) || c.request("version") != "2016-09-12\r\n")
            return -1;
        return fd_count();
    }
    long rss_kb() { return testsupport::resident_kb(sim_->pid()); }
    // The simulator still answers a fresh client.
    void expect_serving()
    {
        Client c;
        ASSERT_TRUE(c.connect(port_, 10s));
        EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    }
    TempDir home_;
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
};

TEST_F(Robustness, ManyRequestsAndConnectionsLeaveNoTrace)
{
    // Warm up once so start-up allocations are not counted as growth.
    expect_serving();
    int fds = fd_count_serving_one();
    ASSERT_GT(fds, 0);
    [[maybe_unused]] long rss = rss_kb();
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        for (int i = 0; i < 10000; ++i) {
            std::string reply = c.request(i % 2 ? "version" : "nonsense");
            ASSERT_EQ(reply, i % 2 ? "2016-09-12\r\n" : unknown("nonsense")) << "request " << i;
        }
    }
    for (int i = 0; i < 2000; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        ASSERT_EQ(c.request("version"), "2016-09-12\r\n") << "connection " << i;
    }
    EXPECT_EQ(fd_count_serving_one(), fds);
#ifndef VORNSIM_SANITIZED  // sanitizer runtimes keep growing bookkeeping of their own
    EXPECT_LE(rss_kb(), rss + 256) << "resident memory grew from " << rss << " kB";
#endif
}

TEST_F(Robustness, RunningOutOfDescriptorsIsTracedOnceAndRecovers)
{
    // With a limit of 0 the simulator keeps what it has open, but every
    // accept fails until the limit is raised again.
    rlimit old{};
    ASSERT_EQ(prlimit(sim_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(prlimit(sim_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    // The accept the server waits in took its descriptor number before the
    // limit fell: one connection that leaves at once uses it up.
    {
        Client waker;
        ASSERT_TRUE(waker.connect(port_));
    }

    Client c;
    ASSERT_TRUE(c.connect(port_));  // completes in the backlog
    ASSERT_TRUE(c.send("version"));
    const std::string failed = "accept() failed, errno=24; retrying every 10 ms\n";
    ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find(failed) != std::string::npos; })) << sim_->err();
    std::this_thread::sleep_for(500ms);  // dozens of further failures
    EXPECT_EQ(c.receive(1, 0ms), "");

    ASSERT_EQ(prlimit(sim_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(c.receive_line(10s), "2016-09-12\r\n");
    // Standard error is collected from a pipe: wait for the line rather than
    // take whatever has arrived.
    EXPECT_TRUE(testsupport::wait_until([&] {
        return sim_->err().find("accept() works again after ") != std::string::npos;
    })) << sim_->err();
    std::string err = sim_->err();
    size_t first = err.find(failed);
    EXPECT_EQ(err.find(failed, first + 1), std::string::npos) << "reported more than once";
    EXPECT_NE(testsupport::read_file(home_.file("debug.log")).find("accept() works again after "), std::string::npos);
}

TEST_F(Robustness, CrowdAtOnceIsServedInTurn)
{
    constexpr int kClients = 150;
    std::atomic<int> served{0}, refused{0}, wrong{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < kClients; ++i)
        crowd.emplace_back([&] {
            Client c;
            if (!c.connect(port_, 60s)) {
                ++refused;
                return;
            }
            std::string reply = c.request("version");
            if (reply == "2016-09-12\r\n")
                ++served;
            else if (reply.empty())
                ++refused;  // dropped cleanly, without a reply
            else
                ++wrong;
        });
    for (auto &t : crowd)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load() + refused.load(), kClients);
    EXPECT_GT(served.load(), 0);
    EXPECT_TRUE(sim_->running());
    expect_serving();
}

TEST_F(Robustness, ClientsThatLeaveEarlyDoNotStopTheServer)
{
    for (int i = 0; i < 5; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        ASSERT_TRUE(c.send("C"));  // the reply comes 100 ms later, to nobody
    }
    for (int i = 0; i < 5; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        ASSERT_TRUE(c.send("C0111"));
        std::this_thread::sleep_for(50ms);
        // Reset instead of an orderly close, in the middle of the reply's delay.
        linger abort{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    EXPECT_TRUE(sim_->running());
    expect_serving();
}

TEST_F(Robustness, EveryByteValueIsAnsweredAsTheProtocolSays)
{
    Client c;
    ASSERT_TRUE(c.connect(port_));
    for (int b = 0; b < 256; ++b) {
        std::string request = std::string("q") + static_cast<char>(b) + "z";
        // The request is text: a NUL ends it, everything else is quoted unchanged.
        std::string expected = unknown(b == 0 ? "q" : request);
        ASSERT_EQ(c.request(request), expected) << "byte " << b;
    }
    EXPECT_EQ(c.request(std::string("version\0junk", 12)), "2016-09-12\r\n");
}

// Reads replies for requests made of 'x' until `total` quoted bytes arrived.
size_t quoted_bytes(Client &c, size_t total, int &replies)
{
    size_t seen = 0;
    replies = 0;
    std::string pending;
    const std::string head = "-Eunknown command '", tail = "'\r\n";
    while (seen < total) {
        std::string more = c.receive(pending.size() + 1, 10s);
        if (more.empty())
            break;
        pending += more;
        size_t end;
        while ((end = pending.find(tail)) != std::string::npos) {
            std::string reply = pending.substr(0, end + tail.size());
            pending.erase(0, end + tail.size());
            if (reply.compare(0, head.size(), head) != 0)
                return seen;
            size_t body = reply.size() - head.size() - tail.size();
            if (body == 0 || body > 255 || reply.find_first_not_of('x', head.size()) != head.size() + body)
                return seen;
            seen += body;
            ++replies;
        }
    }
    return seen;
}

TEST_F(Robustness, LongRequestsArriveInPieces)
{
    struct {
        size_t length;
        int min_replies;
    } cases[] = {{255, 1}, {256, 2}, {65536, 258}};
    for (auto c : cases) {
        Client client;
        ASSERT_TRUE(client.connect(port_));
        std::string request(c.length, 'x');
        std::thread sender([&] { client.send(request); });
        int replies = 0;
        EXPECT_EQ(quoted_bytes(client, c.length, replies), c.length);
        sender.join();
        EXPECT_GE(replies, c.min_replies);
        if (c.length == 255) {
            EXPECT_EQ(replies, 1);
        }
    }
    expect_serving();
}

TEST_F(Robustness, StopWordWaitsForTheClientOnTheLine)
{
    Client holder;
    ASSERT_TRUE(holder.connect(port_));
    EXPECT_EQ(holder.request("version"), "2016-09-12\r\n");
    Client stopper;
    ASSERT_TRUE(stopper.connect(port_));  // waits in the backlog
    ASSERT_TRUE(stopper.send("NFXRhvzvoa"));
    std::this_thread::sleep_for(300ms);
    // The line is still the holder's.
    EXPECT_EQ(holder.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(stopper.receive(10, 200ms), "");
    holder.close();
    EXPECT_EQ(stopper.receive(10, 10s), "NFXRhvzvoa");
    EXPECT_TRUE(stopper.closed_by_peer());
    // The server is gone; the headless program itself goes on until killed.
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        Client late;
        refused = !late.connect(port_, 0ms);
        if (!refused)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(sim_->running());
}

}  // namespace
