// The fixture the command-server tests build theirs on: a server record on a
// free loopback port, with a private HOME for the library's trace; a server
// thread still there at the end is stopped. A test's own fixture names the
// server and its callbacks in its SetUp, after this one's.
#ifndef VORNSIM_TESTS_NET_SERVER_FIXTURE_H
#define VORNSIM_TESTS_NET_SERVER_FIXTURE_H

#include "net/tcpip.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", home_.path().c_str(), 1);
        info_.port = testsupport::free_port();
    }
    void TearDown() override
    {
        // Also joins a thread that a stop request has already ended.
        if (info_.thread != pthread_t{}) {
            EXPECT_EQ(TCPIP_TerminateServerThread(&info_, 2000), 0);
        }
    }
    void start() { ASSERT_EQ(TCPIP_StartupServerThread(&info_, 2000), 0); }
    // The server thread stores the flag while the test reads it.
    int32_t running() { return std::atomic_ref<int32_t>(info_.running).load(); }

    testsupport::TempDir home_;
    TcpipServerInfo info_{};
};

#endif
