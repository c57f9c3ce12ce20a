// The real vornsim program, headless, over loopback.
#include "tests/support/client.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Client;
using testsupport::free_port;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

class Program : public ::testing::Test {
protected:
    std::unique_ptr<Child> start(std::vector<std::string> args, Child::Env env = {})
    {
        args.insert(args.begin(), VORNSIM_BIN);
        env.emplace("HOME", home_.path());
        env.emplace("DISPLAY", std::nullopt);
        env.emplace("VORNSIM_SEED", std::nullopt);
        env.emplace("TCPIP_STOPWORD", std::nullopt);
        return std::make_unique<Child>(args, env, home_.path());
    }
    std::unique_ptr<Child> start_headless(std::vector<std::string> extra = {}, Child::Env env = {})
    {
        port_ = free_port();
        std::vector<std::string> args = {"-X", "-p", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args, env);
    }
    std::string trace() { return read_file(home_.file("debug.log")); }

    TempDir home_;
    uint16_t port_ = 0;
};

TEST_F(Program, AnswersAndQuitsOnlyAfterTheClientLeaves)
{
    auto sim = start_headless();
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(c.request("C01000001"), "0c  00 00  00 00 !!\r\n");
    std::this_thread::sleep_for(500ms);
    // The decker has been moving upwards since the command.
    std::string frame = c.request("C");
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_GT(std::stoi(frame.substr(4, 2) + frame.substr(7, 2), nullptr, 16), 0) << frame;
    EXPECT_EQ(frame.substr(0, 2), "08");

    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    // Still serving the client that sent Quit.
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_TRUE(sim->running());
    c.close();
    EXPECT_EQ(sim->wait(10s), 0);

    std::string log = trace();
    std::string pid = std::to_string(sim->pid());
    EXPECT_EQ(log.find("\t(Vorn-Simulator) pid=" + pid + "\n"), log.find('\n') + 1) << log;
    EXPECT_NE(log.find("): total-cpu: "), std::string::npos);
    EXPECT_NE(log.find("\t(Vorn-Simulator) good-bye (pid=" + pid + ")\n"), std::string::npos);
    std::string err = sim->err();
    EXPECT_NE(err.find("handle_tcpip_request(Quit)\n... ok\r\n"), std::string::npos);
}

TEST_F(Program, RefusesBadCommandLines)
{
    struct { std::vector<std::string> args; std::string message; } cases[] = {
        {{"-X", "-z"}, "Vorn-Simulator: option '-z' unknown or parameter missing\n"},
        {{"-X", "-p"}, "Vorn-Simulator: option '-p' unknown or parameter missing\n"},
        {{"-X", "-e"}, "Vorn-Simulator: option '-e' unknown or parameter missing\n"},
        {{"-X", "-p", "65536"}, "Vorn-Simulator: port '65536' out of range 0..65535\n"},
        {{"-X", "-p", "-1"}, "Vorn-Simulator: port '-1' out of range 0..65535\n"},
        {{"-X", "-p", "99999999999999999999"}, "Vorn-Simulator: port '99999999999999999999' out of range 0..65535\n"},
    };
    for (auto &c : cases) {
        auto sim = start(c.args);
        EXPECT_EQ(sim->wait(10s), 1) << c.args.back();
        // The start-up trace record comes first, even for a refused command line.
        std::string expected = "\t(Vorn-Simulator) pid=" + std::to_string(sim->pid()) + "\n" + c.message;
        std::string err = sim->err();
        ASSERT_GE(err.size(), expected.size());
        EXPECT_EQ(err.substr(err.size() - expected.size()), expected);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
    }
}

TEST_F(Program, DisplayThatCannotBeOpenedIsFatal)
{
    // -X twice is window mode again.
    auto sim = start({"-X", "-X", "-x", ":97", "-p", "0"});
    EXPECT_EQ(sim->wait(10s), 1);
    EXPECT_NE(sim->err().find("QWK_InitXlib(:97) failed\n"), std::string::npos) << sim->err();
    // An over-long display name is cut to the 127 characters the program keeps.
    std::string name(300, 'd');
    auto longer = start({"-x", name, "-p", "0"});
    EXPECT_EQ(longer->wait(10s), 1);
    EXPECT_NE(longer->err().find("QWK_InitXlib(" + name.substr(0, 127) + ") failed\n"), std::string::npos);
}

int thread_count(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(Program, PortZeroRunsWithoutServer)
{
    auto sim = start({"-X", "-p", "0"});
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(sim->running());
    EXPECT_EQ(thread_count(sim->pid()), 1);
    sim->kill_now();
    EXPECT_EQ(trace().find("good-bye"), std::string::npos);
}

TEST_F(Program, BusyPortIsFatal)
{
    port_ = free_port();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    auto sim = start({"-X", "-p", std::to_string(port_)});
    EXPECT_EQ(sim->wait(20s), 1);
    EXPECT_NE(sim->err().find("Vorn-Simulator: creating TCPIP-server thread failed (err=10005)\n"),
              std::string::npos) << sim->err();
    close(holder);
}

// Replies to `count` "C" commands (all flags off, so the motion model draws nothing).
std::vector<std::string> c_replies(Client &c, int count)
{
    std::vector<std::string> replies;
    for (int i = 0; i < count; ++i)
        replies.push_back(c.request("C"));
    return replies;
}

TEST_F(Program, ErrorRatesAndReproducibleSeed)
{
    struct { const char *rate; bool errors_expected; } cases[] = {
        {"1", false}, {"0", false}, {"-5", false}, {"abc", false}, {"2", true},
    };
    for (auto c : cases) {
        auto sim = start_headless({"-e", c.rate}, {{"VORNSIM_SEED", "4242"}});
        Client client;
        ASSERT_TRUE(client.connect(port_, 10s));
        auto replies = c_replies(client, 16);
        int errors = 0;
        for (const auto &r : replies) {
            EXPECT_TRUE(r == "asdf !!\r\n" || r == "08  00 00  00 00 !!\r\n") << r;
            errors += r == "asdf !!\r\n";
        }
        if (c.errors_expected) {
            EXPECT_GT(errors, 0);
            EXPECT_LT(errors, 16);
            // The same seed gives the same sequence of simulated errors.
            auto again = start_headless({"-e", c.rate}, {{"VORNSIM_SEED", "4242"}});
            Client second;
            ASSERT_TRUE(second.connect(port_, 10s));
            EXPECT_EQ(c_replies(second, 16), replies);
        } else {
            EXPECT_EQ(errors, 0) << "-e " << c.rate;
        }
    }
}

TEST_F(Program, StopWordSettingReachesTheServer)
{
    auto sim = start_headless({}, {{"TCPIP_STOPWORD", "private-stop"}});
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    // The built-in word is an ordinary (unknown) command now.
    EXPECT_EQ(c.request("NFXRhvzvoa"), "-Eunknown command 'NFXRhvzvoa'\r\n");
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    c.close();
    // Shutdown's own stop request uses the same setting, so the program ends.
    EXPECT_EQ(sim->wait(10s), 0);
}

} // namespace
