// Null pointers given to the network library: refused with the operation's
// usual failure code. Each case runs in a child process of its own, so that
// every crash is reported by name.
#include "net/tcpip.h"
#include "tests/support/client.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using Case = testsupport::NamedCheck;

// An empty reply puts nothing on the wire, and returning 0 keeps the server running after the
// request, so the connecting cases can follow one another against one server.
int32_t echo(const char *, char *reply)
{
    reply[0] = '\0';
    return 0;
}

// Each entry pairs a name with a check that is true when the call returned the expected code. The
// names of the failing checks come back as one string, so an empty string means that all passed. A
// few entries expect success instead, where null is an accepted argument.
TEST(TcpipNulls, RefusedWithTheUsualFailureCode)
{
    testsupport::TempDir home;
    // Set before the server starts, because the library writes its trace under HOME.
    setenv("HOME", home.path().c_str(), 1);
    // A live server for the requests that connect before they send.
    TcpipServerInfo info{};
    info.name = "nulls";
    info.port = testsupport::free_port();
    info.request = echo;
    // Returns 0 once the server listens, so the cases below can connect without retrying. A failed
    // start leaves the test here, before any socket is opened.
    ASSERT_EQ(TCPIP_StartupServerThread(&info, 2000), 0);
    uint16_t port = info.port;
    int pair[2];
    // A connected pair, because a bad descriptor gives the same codes: TCPIP_Send on -1 also
    // returns TCPIP_ERR_SEND, which would hide whether the null was noticed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buf[64];
    // One case a line, as a table reads.
    // clang-format off
    std::vector<Case> cases = {
        {"TCPIP_Send(null)", [&] { return TCPIP_Send(pair[0], nullptr) == TCPIP_ERR_SEND; }},
        {"TCPIP_Receive(null)", [&] { return TCPIP_Receive(pair[0], nullptr, 8) == TCPIP_ERR_RECV; }},
        {"TCPIP_ReadByte(null)", [&] {
             // With a byte already waiting, the failure cannot come from a lack of data.
             write(pair[1], "x", 1);
             return TCPIP_ReadByte(pair[0], nullptr, 1) == TCPIP_ERR_RECV;
         }},
        {"TCPIP_Receive3(null)", [&] { return TCPIP_Receive3(pair[0], nullptr, 8, 0) == TCPIP_ERR_TIMEOUT; }},
        {"TCPIP_Request(null)", [&] { return TCPIP_Request(pair[0], nullptr, buf, sizeof buf) == TCPIP_ERR_SEND; }},
        {"TCPIP_Request2(null)", [&] { return TCPIP_Request2(pair[0], nullptr, buf, sizeof buf) == TCPIP_ERR_SEND; }},
        {"TCPIP_Request3(null)", [&] { return TCPIP_Request3(pair[0], nullptr, buf, sizeof buf, 1) == TCPIP_ERR_SEND; }},
        {"TCPIP_SingleCommand(null command)", [&] { return TCPIP_SingleCommand("localhost", port, nullptr) == TCPIP_ERR_SEND; }},
        {"TCPIP_SingleRequest(null command)",
         [&] { return TCPIP_SingleRequest("localhost", port, nullptr, buf, sizeof buf) == TCPIP_ERR_SEND; }},
        {"TCPIP_SingleCommand(null host)", [&] { return TCPIP_SingleCommand(nullptr, port, "x") == TCPIP_ERR_RESOLVE; }},
        {"TCPIP_CreateClientSocket(null)", [&] { return TCPIP_CreateClientSocket(nullptr, port, nullptr) == -1; }},
        {"TCPIP_CreateServerSocket(null)", [] { return TCPIP_CreateServerSocket(0, nullptr) >= 0; }},
        {"TCPIP_ServerAccept(null)", [] { return TCPIP_ServerAccept(-1, nullptr) == -1; }},
        {"TCPIP_AddressCheck(null client)", [] {
             // One real entry, then an empty one to end the list, as no length is passed; only the
             // client address is null.
             TcpipOkEntry list[2] = {{{10, 0, 0, 1}, "x"}, {}};
             return TCPIP_AddressCheck(nullptr, list) == 0;
         }},
        {"TCPIP_LoadOkList(null)", [] { return TCPIP_LoadOkList(nullptr) != nullptr; }},
        {"TCPIP_SendFinito(null)", [&] { return TCPIP_SendFinito(nullptr, port) == 0; }},
        {"TCPIP_HostName(null)", [] { return std::string(TCPIP_HostName(nullptr)) == "localhost"; }},
        {"TCPIP_StartupServerThread(null)", [] { return TCPIP_StartupServerThread(nullptr, 0) == TCPIP_ERR_THREAD; }},
        {"TCPIP_TerminateServerThread(null)", [] { return TCPIP_TerminateServerThread(nullptr, 0) == TCPIP_ERR_TIMEOUT; }},
        {"tcpip_thread_create(null)", [] { return tcpip_thread_create(nullptr, nullptr, nullptr) == EINVAL; }},
        {"UDP_SingleCommand(null text)", [&] { return UDP_SingleCommand("localhost", port, nullptr) == TCPIP_ERR_SEND; }},
        {"UDP_SingleRequest(null text)",
         [&] { return UDP_SingleRequest("localhost", port, nullptr, buf, sizeof buf) == TCPIP_ERR_SEND; }},
        {"UDP_SingleCommand(null host)", [&] { return UDP_SingleCommand(nullptr, port, "x") == TCPIP_ERR_RESOLVE; }},
        {"UDP_CreateServerSocket(null)", [] {
             int s = UDP_CreateServerSocket(nullptr, 0, nullptr);
             // Closing also proves that the result is an open descriptor; after a failed creation
             // the close is skipped.
             return s >= 0 && close(s) == 0;
         }},
    };
    // clang-format on
    EXPECT_EQ(testsupport::failing_in_children(cases), "");
    // Only now, as the checks hold the pair by reference and use it while they run.
    close(pair[0]);
    close(pair[1]);
    // The server thread works on the local record, so it must end before the test returns. The 0
    // also shows that the server still stops normally after all the cases.
    EXPECT_EQ(TCPIP_TerminateServerThread(&info, 2000), 0);
}

}  // namespace
