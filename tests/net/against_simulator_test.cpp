// Client requests against the real simulator on a loopback port: the
// network library's only tests that need the program built.
#include "net/tcpip.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// A real simulator on a free port, ready for clients.
class AgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_unique<testsupport::Simulator>(testsupport::Launch{VORNSIM_BIN, home_.path()});
        port_ = sim_->port();
        ASSERT_TRUE(sim_->ready()) << sim_->err();
    }
    int connect()
    {
        int32_t err = 0;
        int sock = TCPIP_CreateClientSocket("localhost", port_, &err);
        EXPECT_EQ(err, 0);
        return sock;
    }
    TempDir home_;
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
};

TEST_F(AgainstSimulator, OneShotRequests)
{
    char reply[64];
    EXPECT_EQ(TCPIP_SingleRequest("localhost", port_, "version", reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "2016-09-12\r\n");
    EXPECT_EQ(TCPIP_SingleCommand("localhost", port_, "C0111"), 0);
    EXPECT_EQ(TCPIP_SingleRequest("127.0.0.1", port_, "C0111", reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "0f  00 00  00 00 !!\r\n");
}

TEST_F(AgainstSimulator, LineReadsLeaveTheLineFeed)
{
    int sock = connect();
    ASSERT_GE(sock, 0);
    char line[64];
    EXPECT_EQ(TCPIP_Request2(sock, "version", line, sizeof line), 0);
    EXPECT_STREQ(line, "2016-09-12");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TCPIP_Receive2(sock, line, sizeof line), TCPIP_ERR_TIMEOUT);
    EXPECT_STREQ(line, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);  // found the LF at once, did not wait 5 s

    // Size 1 reads nothing: the whole reply is still there afterwards.
    ASSERT_EQ(TCPIP_Send(sock, "version"), 0);
    EXPECT_EQ(TCPIP_Receive3(sock, line, 1, 5), TCPIP_ERR_TIMEOUT);
    EXPECT_STREQ(line, "");
    char whole[64];
    EXPECT_EQ(TCPIP_Receive(sock, whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "2016-09-12\r\n");

    EXPECT_EQ(TCPIP_Request(sock, "C", whole, sizeof whole), 0);
    EXPECT_STREQ(whole, "08  00 00  00 00 !!\r\n");
    // A short buffer keeps the text terminated.
    char small[5];
    EXPECT_EQ(TCPIP_Request3(sock, "version", small, sizeof small, 5), 0);
    EXPECT_STREQ(small, "2016");
    close(sock);
}

TEST_F(AgainstSimulator, KeptConnectionLineReadsAfterDroppingTheLineFeed)
{
    int sock = connect();
    ASSERT_GE(sock, 0);
    for (int i = 0; i < 3; ++i) {
        char line[64];
        EXPECT_EQ(TCPIP_Request2(sock, "version", line, sizeof line), 0);
        EXPECT_STREQ(line, "2016-09-12");
        // The LF after the CR that ended the line, read before the next request.
        char lf = 0;
        EXPECT_EQ(TCPIP_ReadByte(sock, &lf, 5), 0);
        EXPECT_EQ(lf, '\n');
    }
    close(sock);
}

}  // namespace
