// Admission lists and the address check.
#include "net/tcpip.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The rest of the entry is zeroed, so the host name starts out empty.
TcpipOkEntry address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    TcpipOkEntry e{};
    e.address[0] = static_cast<unsigned char>(a);
    e.address[1] = static_cast<unsigned char>(b);
    e.address[2] = static_cast<unsigned char>(c);
    e.address[3] = static_cast<unsigned char>(d);
    return e;
}

// Counts entries up to the end mark, which is a first address byte of 0; the list must have one.
size_t length(const TcpipOkEntry *list)
{
    size_t n = 0;
    while (list[n].address[0] != 0)
        ++n;
    return n;
}

TEST(AddressCheck, Table)
{
    TcpipOkEntry list[3] = {address(192, 168, 7, 0), address(10, 0, 0, 5), {}};
    std::snprintf(list[0].host, sizeof list[0].host, "lab-net");
    std::snprintf(list[1].host, sizeof list[1].host, "one-host");
    struct {
        TcpipOkEntry client;
        const TcpipOkEntry *list;
        int32_t admitted;
        const char *host;
    } cases[] = {
        {address(8, 8, 8, 8), nullptr, 1, ""},           // no list admits all
        {address(127, 0, 0, 1), list, 1, ""},            // loopback always
        {address(192, 168, 7, 99), list, 1, "lab-net"},  // fourth byte 0 admits the network
        {address(192, 168, 8, 99), list, 0, ""},
        {address(10, 0, 0, 5), list, 1, "one-host"},
        {address(10, 0, 0, 6), list, 0, ""},
        {address(127, 0, 0, 2), list, 0, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(TCPIP_AddressCheck(&c.client, c.list), c.admitted)
            << int(c.client.address[0]) << "." << int(c.client.address[3]);
        EXPECT_STREQ(c.client.host, c.host);
    }
}

TEST(LoadOkList, WithoutFileAdmitsTheOwnNetwork)
{
    TempDir home;
    // The library's debug.log is looked for under HOME, so a scratch directory keeps the test out
    // of the user's own files.
    setenv("HOME", home.path().c_str(), 1);
    TcpipOkEntry *list = TCPIP_LoadOkList(nullptr);
    ASSERT_NE(list, nullptr);
    // The own network may be absent, so an empty list passes too.
    EXPECT_LE(length(list), 1u);
    if (length(list) == 1) {
        EXPECT_EQ(list[0].address[3], 0);  // the whole a.b.c network
    }
    std::free(list);
}

TEST(LoadOkList, ReadsFileSkipsCommentsAndGrows)
{
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    std::string text = "; admitted hosts\n;10.9.9.9 commented-out\nnot an address\n1.2.3 short\n";
    for (int i = 1; i <= 31; ++i)
        text += "10.20." + std::to_string(i) + "." + std::to_string(200 + i) + " host" + std::to_string(i) + "\n";
    write_file(dir.file("ok.list"), text);
    TcpipOkEntry *list = TCPIP_LoadOkList(dir.file("ok.list").c_str());
    ASSERT_NE(list, nullptr);
    // The own host, if listed, comes before the file's entries. The subtraction is unsigned: with
    // fewer than 31 entries it wraps to a huge value and the next assertion stops the test before
    // any indexing.
    size_t own = length(list) - 31;
    ASSERT_LE(own, 1u);
    const TcpipOkEntry &first = list[own];
    EXPECT_EQ(first.address[0], 10);
    EXPECT_EQ(first.address[2], 1);
    EXPECT_EQ(first.address[3], 201);
    EXPECT_STREQ(first.host, "host1");
    EXPECT_STREQ(list[own + 30].host, "host31");
    // 32 entries in use filled the first room: the list grew and is still ended.
    EXPECT_EQ(list[own + 31].address[0], 0);
    if (own == 1) {
        EXPECT_EQ(list[63].address[0], 0);  // readable under the sanitizer: room is 64
    }

    // Matches only the fifth line (200 + 5), so the name proves that the right entry was found.
    TcpipOkEntry client = address(10, 20, 5, 205);
    EXPECT_EQ(TCPIP_AddressCheck(&client, list), 1);
    EXPECT_STREQ(client.host, "host5");
    std::free(list);
}

TEST(LoadOkList, LongNamesAreCutAndMissingFileGivesOwnEntry)
{
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    write_file(dir.file("ok.list"), "10.1.1.1 " + std::string(400, 'n') + "\n");
    TcpipOkEntry *list = TCPIP_LoadOkList(dir.file("ok.list").c_str());
    ASSERT_NE(list, nullptr);
    // File entries follow the own one, so the long name is in the last entry.
    size_t n = length(list);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(std::strlen(list[n - 1].host), 127u);
    std::free(list);

    list = TCPIP_LoadOkList(dir.file("missing").c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_LE(length(list), 1u);
    std::free(list);
}

TEST(LoadOkList, BadLinesAreSkippedWholeWithOneTraceLine)
{
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    const std::string tail = "10.9.8.7 sneaked-in";
    std::string nul_comment(1022, 'x');  // ";", a NUL, then 1020 characters
    nul_comment[0] = ';';
    nul_comment[1] = '\0';
    nul_comment += tail;
    const std::string too_long = "line 1: longer than 1022 characters, skipped";
    auto out_of_range = [](const std::string &line) {
        return "line 1: number outside 0..255 in '" + line + "', skipped";
    };
    struct {
        std::string line;
        std::vector<std::string> hosts;  // 10.x.x.x entries, first 8 characters
        std::string trace;               // the one line skipping it, or none
        TcpipOkEntry refused;
    } cases[] = {
        // The tail of a long comment once began a piece of its own.
        {std::string(1, ';').append(1021, 'x').append(tail), {"after"}, too_long, address(10, 9, 8, 7)},
        {nul_comment, {"after"}, too_long, address(10, 9, 8, 7)},
        {"10.1.1.1 " + std::string(1013, 'n'), {"nnnnnnnn", "after"}, "", address(10, 9, 8, 7)},  // 1022: read
        {"10.1.1.1 " + std::string(1014, 'n'), {"after"}, too_long, address(10, 1, 1, 1)},        // 1023: skipped
        {"10.1.1.1 " + std::string(5000, 'n') + " " + tail, {"after"}, too_long, address(10, 9, 8, 7)},
        // A number out of range once became a wildcard or another address.
        {"10.0.0.256 typo-host", {"after"}, out_of_range("10.0.0.256 typo-host"), address(10, 0, 0, 99)},
        {"10.1.2.4294967299 wrapped", {"after"}, out_of_range("10.1.2.4294967299 wrapped"), address(10, 1, 2, 3)},
        {"10.1.2.99999999999999999999 huge",
         {"after"},
         out_of_range("10.1.2.99999999999999999999 huge"),
         address(10, 1, 2, 0)},
        {"10.1.2.-1 negative", {"after"}, out_of_range("10.1.2.-1 negative"), address(10, 1, 2, 255)},
        {"266.1.2.3 first", {"after"}, out_of_range("266.1.2.3 first"), address(10, 1, 2, 3)},
        {"10.1.2.255 edge", {"edge", "after"}, "", address(10, 1, 2, 254)},
        // An empty number is no number: it once read as 0, a wildcard or the
        // zero that ends the list.
        {"1..2.3 h", {"after"}, "", address(1, 0, 2, 3)},
        {".1.2.3 h", {"after"}, "", address(10, 1, 2, 3)},
        {"1.2.3. h", {"after"}, "", address(1, 2, 3, 77)},
        // An address without a name is no entry, as before, whatever its numbers.
        {"10.0.0.256", {"after"}, "", address(10, 0, 0, 0)},
        // A zero address still ends the list.
        {"0.0.0.0 end", {}, "", address(10, 5, 5, 5)},
    };
    for (auto &c : cases) {
        const std::string shown = c.line.substr(0, 20) + "... (" + std::to_string(c.line.size()) + ")";
        std::remove(dir.file("debug.log").c_str());
        write_file(dir.file("ok.list"), c.line + "\n10.5.5.5 after\n");
        TcpipOkEntry *list = TCPIP_LoadOkList(dir.file("ok.list").c_str());
        ASSERT_NE(list, nullptr);
        size_t n = length(list);
        std::vector<std::string> hosts;
        for (size_t i = 0; i < n; ++i)
            if (list[i].address[0] == 10)
                hosts.push_back(std::string(list[i].host).substr(0, 8));
        EXPECT_EQ(hosts, c.hosts) << shown;  // the next line is read as usual
        EXPECT_EQ(TCPIP_AddressCheck(&c.refused, list), 0) << shown;
        std::string trace = testsupport::read_file(dir.file("debug.log"));
        size_t skips = 0;
        for (size_t at = trace.find("skipped"); at != std::string::npos; at = trace.find("skipped", at + 1))
            ++skips;
        EXPECT_EQ(skips, c.trace.empty() ? 0u : 1u) << shown << "\n" << trace;
        if (!c.trace.empty()) {
            EXPECT_NE(trace.find("\t(TcpipLoadOkList()) '" + dir.file("ok.list") + "' " + c.trace + "\n"),
                      std::string::npos)
                << shown << "\n"
                << trace;
        }
        std::free(list);
    }
}

TEST(LoadOkList, FirstEntryIsTheExactOwnAddressWithAFile)
{
    char name[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even if it fills the
    // rest.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "own host name '" << name << "' does not resolve here";
    unsigned char own[4];
    // The address is stored in network byte order, so its bytes can be copied as a.b.c.d on any
    // host.
    std::memcpy(own, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, 4);
    freeaddrinfo(found);

    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    write_file(dir.file("ok.list"), "10.1.1.1 other\n");
    // With a file the own host itself is listed; without one its whole network.
    struct {
        const char *path;
        unsigned char fourth;
    } cases[] = {{"ok.list", own[3]}, {nullptr, 0}};
    for (auto c : cases) {
        // Kept in a variable so that the pointer passed on stays valid; without a file the call
        // needs a null pointer, not an empty path.
        std::string path = c.path ? dir.file(c.path) : "";
        TcpipOkEntry *list = TCPIP_LoadOkList(c.path ? path.c_str() : nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list[0].address[0], own[0]);
        EXPECT_EQ(list[0].address[1], own[1]);
        EXPECT_EQ(list[0].address[2], own[2]);
        EXPECT_EQ(list[0].address[3], c.fourth) << (c.path ? "with a file" : "without a file");
        EXPECT_STREQ(list[0].host, name);
        std::free(list);
    }
}

}  // namespace
