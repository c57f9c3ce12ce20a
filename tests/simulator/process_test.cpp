// The real vornsim program, headless, over loopback (and in window mode
// where its life depends on the display).
#include <gtest/gtest.h>  // before Xlib, which defines None

#include "tests/support/client.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/xserver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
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

constexpr int kSignalGraceMs = 5000;  // how long shutdown after a signal waits for a client

class Program : public ::testing::Test {
protected:
    // vornsim with exactly these arguments (and the environment the test chooses).
    std::unique_ptr<Child> start(std::vector<std::string> args, Child::Env env = {}, int stderr_fd = -1)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), args, env};
        launch.headless = launch.command_port = false;
        launch.stderr_fd = stderr_fd;
        return std::make_unique<testsupport::Simulator>(launch);
    }
    std::unique_ptr<Child> start_headless(std::vector<std::string> extra = {}, Child::Env env = {}, int stderr_fd = -1)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), extra, env};
        launch.stderr_fd = stderr_fd;
        auto sim = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim->port();
        return sim;
    }
    // A headless simulator that is ready for clients (its ready file
    // written: a port that listens is not yet a program that is ready), or
    // null after a test failure that shows its standard error. The file
    // names the process, since one of an earlier start may still be there.
    std::unique_ptr<Child> start_ready(std::vector<std::string> extra = {}, Child::Env env = {}, int stderr_fd = -1)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), extra, env};
        launch.stderr_fd = stderr_fd;
        auto sim = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim->port();
        if (sim->ready(10s))
            return sim;
        ADD_FAILURE() << "not ready within 10 s: " << sim->err();
        return nullptr;
    }
    // A ready headless simulator whose "C" delay and motion pass take
    // `factor` times their time (the control channel's "time"), for a test
    // that looks at many replies and not at their 100 ms. (The pass under way
    // when the factor is set still takes its 100 ms.)
    std::unique_ptr<Child> start_quick(const std::string &factor, std::vector<std::string> extra, Child::Env env)
    {
        uint16_t control = testsupport::fresh_port();
        extra.insert(extra.end(), {"-c", std::to_string(control)});
        auto sim = start_ready(extra, env);
        Client controller;
        if (sim && testsupport::ask(controller, control, "time " + factor) != R"({"ok":true})") {
            ADD_FAILURE() << "the time scale was not set: " << sim->err();
            return nullptr;
        }
        return sim;
    }
    // A ready headless simulator whose standard error is a pipe; returns the
    // read end, in which the readiness line comes first.
    int start_into_pipe(std::unique_ptr<Child> &sim)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        sim = start_ready({}, {}, fds[1]);
        close(fds[1]);
        if (!sim) {
            close(fds[0]);
            return -1;
        }
        return fds[0];
    }
    std::string trace() { return read_file(home_.file("debug.log")); }
    bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    TempDir home_;
    uint16_t port_ = 0;
};

TEST_F(Program, AnswersAndQuitsOnlyAfterTheClientLeaves)
{
    auto sim = start_ready();
    ASSERT_NE(sim, nullptr);
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    // The main loop runs: a motion pass (1 to 7 steps up) may fall into the
    // reply's 100 ms delay, rarely two.
    auto decker = [](const std::string &frame) {
        return std::stoi(frame.substr(4, 2) + frame.substr(7, 2), nullptr, 16);
    };
    std::string frame = c.request("C01000001");
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(frame.substr(0, 4) + frame.substr(9), "0c    00 00 !!\r\n") << frame;
    EXPECT_LE(decker(frame), 14) << frame;
    // The decker moves upwards from now on: each frame of the same command
    // says where it has got to.
    EXPECT_TRUE(testsupport::wait_until([&] {
        frame = c.request("C01000001");
        return frame.size() == 21 && decker(frame) > 0;
    })) << frame;
    frame = c.request("C");
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_GT(decker(frame), 0) << frame;
    EXPECT_EQ(frame.substr(0, 2), "08");

    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    // Still serving the client that sent Quit, and for as long as it stays:
    // past the few seconds that shutdown after a signal allows it.
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(kSignalGraceMs + 500));
    EXPECT_TRUE(sim->running());
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    c.close();
    EXPECT_EQ(sim->wait(10s), 0);

    std::string log = trace();
    std::string pid = std::to_string(sim->pid());
    EXPECT_EQ(log.find("\t(Vorn-Simulator) pid=" + pid + "\n"), log.find('\n') + 1) << log;
    EXPECT_NE(log.find("): total-cpu: "), std::string::npos);
    EXPECT_NE(log.find("\t(Vorn-Simulator) good-bye (pid=" + pid + ")\n"), std::string::npos);
    EXPECT_EQ(log.find("not waiting"), std::string::npos) << log;
    std::string err = sim->err();
    EXPECT_NE(err.find("handle_tcpip_request(Quit)\n... ok\r\n"), std::string::npos);
}

// The server thread sleeps out the "C" delay on a timer of the finest slack,
// 1 ns; the main thread keeps the default it was started with, which lets
// the kernel batch its idle wake-ups.
TEST_F(Program, TheServerThreadHasTheFinestTimerSlack)
{
    auto sim = start_ready();
    ASSERT_NE(sim, nullptr);
    // A thread's own slack, -1 when it cannot be read.
    auto slack = [](pid_t tid) {
        std::ifstream file("/proc/" + std::to_string(tid) + "/timerslack_ns");
        long ns = -1;
        return file >> ns ? ns : -1L;
    };
    if (slack(sim->pid()) < 0)
        GTEST_SKIP() << "/proc/PID/timerslack_ns cannot be read here";
    EXPECT_EQ(slack(sim->pid()), prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    // A thread that the server thread's start brings with it (a sanitizer's)
    // has the slack of that moment too.
    int finest = 0;
    for (pid_t tid : testsupport::thread_ids(sim->pid()))
        finest += slack(tid) == 1;
    EXPECT_GE(finest, 1);
}

TEST_F(Program, RefusesBadCommandLines)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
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

TEST_F(Program, PortZeroRunsWithoutServer)
{
    std::string ready = home_.file("ready");
    auto sim = start({"-X", "-p", "0"}, {{"VORNSIM_READY_FILE", ready}});
    std::string mine = "port=0\ncontrol_port=0\npid=" + std::to_string(sim->pid()) + "\n";
    ASSERT_TRUE(testsupport::wait_until([&] { return read_file(ready) == mine; })) << sim->err();
    ASSERT_TRUE(sim->running());
    EXPECT_EQ(testsupport::thread_count(sim->pid()), 1);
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
    // A ready file of an earlier run goes at start, even one that then fails.
    std::string ready = home_.file("ready");
    testsupport::write_file(ready, "stale");
    auto sim = start({"-X", "-p", std::to_string(port_)}, {{"VORNSIM_READY_FILE", ready}});
    EXPECT_EQ(sim->wait(20s), 1);
    EXPECT_NE(sim->err().find("Vorn-Simulator: creating TCPIP-server thread failed (err=10005)\n"), std::string::npos)
        << sim->err();
    EXPECT_FALSE(testsupport::file_exists(ready));
    close(holder);
}

// A minimal system without netbase has no /etc/protocols, so the server's
// look-up of "tcp" fails (10001): the program names the cause and the
// package. It runs in mounts of its own with an empty /etc, and beside that
// with an empty protocols file there (each waits out the server's start
// limit before it fails).
TEST_F(Program, UnknownProtocolNamesTheCauseAndThePackage)
{
    if (std::string why = testsupport::private_mounts_missing(); !why.empty())
        GTEST_SKIP() << "/etc/protocols cannot be hidden from the program here: " << why;
    struct {
        bool empty_file;
        const char *cause;
        int status = -1;
        std::string err;
    } cases[] = {
        {false, "is missing", -1, {}},
        {true, "does not name it", -1, {}},
    };
    std::vector<std::thread> runs;
    for (auto &c : cases) {
        const std::string port = std::to_string(free_port());
        runs.emplace_back([&c, port, this] {
            c.status = testsupport::run_forked(
                [&] {
                    if (!testsupport::enter_private_mounts() || mount("none", "/etc", "tmpfs", 0, "mode=0755") != 0)
                        return 2;
                    if (c.empty_file) {
                        int fd = open("/etc/protocols", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                        if (fd < 0)
                            return 2;
                        close(fd);
                    }
                    testsupport::clear_program_env(home_.path());
                    execl(VORNSIM_BIN, VORNSIM_BIN, "-X", "-p", port.c_str(), static_cast<char *>(nullptr));
                    return 127;
                },
                20000, c.err);
        });
    }
    for (auto &run : runs)
        run.join();
    for (auto &c : cases) {
        const std::string expected = "Vorn-Simulator: creating TCPIP-server thread failed (err=10001)\n"
                                     "Vorn-Simulator: the protocol 'tcp' is unknown: /etc/protocols " +
                                     std::string(c.cause) + " (Debian package netbase)\n";
        EXPECT_EQ(c.status, 1) << c.cause << ": " << c.err;
        EXPECT_NE(c.err.find(expected), std::string::npos) << c.err;
    }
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
    struct {
        const char *rate;
        bool errors_expected;
    } cases[] = {
        {"1", false}, {"0", false}, {"-5", false}, {"abc", false}, {"2", true},
    };
    for (auto c : cases) {
        auto sim = start_quick("0.01", {"-e", c.rate}, {{"VORNSIM_SEED", "4242"}});
        ASSERT_NE(sim, nullptr);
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
            auto again = start_quick("0.01", {"-e", c.rate}, {{"VORNSIM_SEED", "4242"}});
            ASSERT_NE(again, nullptr);
            Client second;
            ASSERT_TRUE(second.connect(port_, 10s));
            EXPECT_EQ(c_replies(second, 16), replies);
        } else {
            EXPECT_EQ(errors, 0) << "-e " << c.rate;
        }
    }
}

// With a seed, the simulated errors repeat even while the axes move: the
// motion passes of the main thread draw at moments that differ from run to
// run, and must not shift the draws of the error injection.
TEST_F(Program, SeededErrorsRepeatWhileAxesMove)
{
    // Decker up; decker up again; decker and prism up.
    const char *words[] = {"C00000001", "C00000001", "C00000101"};
    std::vector<std::string> patterns;
    for (const char *word : words) {
        // Replies and passes every 10 ms: the passes fall among the requests.
        auto sim = start_quick("0.1", {"-e", "3"}, {{"VORNSIM_SEED", "4242"}});
        ASSERT_NE(sim, nullptr);
        Client client;
        ASSERT_TRUE(client.connect(port_, 10s));
        std::string pattern;
        int moved = 0;
        for (int i = 0; i < 24; ++i) {
            std::string reply = client.request(word);
            ASSERT_EQ(reply.size(), reply == "asdf !!\r\n" ? 9u : 21u) << reply;
            pattern += reply == "asdf !!\r\n" ? 'E' : '.';
            moved += reply.size() == 21 && reply.substr(4, 5) != "00 00";
        }
        EXPECT_GT(moved, 0) << pattern;
        EXPECT_NE(pattern.find('E'), std::string::npos);
        EXPECT_NE(pattern.find('.'), std::string::npos);
        patterns.push_back(pattern);
    }
    EXPECT_EQ(patterns[1], patterns[0]);
    EXPECT_EQ(patterns[2], patterns[0]);
}

TEST_F(Program, StopWordSettingReachesTheServer)
{
    auto sim = start_ready({}, {{"TCPIP_STOPWORD", "private-stop"}});
    ASSERT_NE(sim, nullptr);
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    // The built-in word is an ordinary (unknown) command now.
    EXPECT_EQ(c.request("NFXRhvzvoa"), "-Eunknown command 'NFXRhvzvoa'\r\n");
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    c.close();
    // Shutdown's own stop request uses the same setting, so the program ends.
    EXPECT_EQ(sim->wait(10s), 0);
}

// Everything left in a pipe whose writers have all gone.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST_F(Program, StandardErrorWithoutReaderDoesNotEndTheProgram)
{
    std::unique_ptr<Child> sim;
    int reader = start_into_pipe(sim);
    ASSERT_GE(reader, 0);
    close(reader);  // like "vornsim -X 2>&1 | head" once head has gone
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s)) << "status " << sim->wait(0ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(c.request("C").size(), 21u);
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    c.close();
    EXPECT_EQ(sim->wait(10s), 0);
    // Five requests, two echo lines each.
    EXPECT_NE(trace().find("(Vorn-Simulator) standard error was not taking lines: 10 dropped\n"), std::string::npos)
        << trace();
}

TEST_F(Program, UndrainedStandardErrorNeverStopsTheServer)
{
    std::unique_ptr<Child> sim;
    int reader = start_into_pipe(sim);
    ASSERT_GE(reader, 0);
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    // Far more echo than a pipe holds, and nobody reads it meanwhile.
    constexpr int kRequests = 400;
    for (int i = 0; i < kRequests; ++i) {
        std::string request = std::string(200, 'u') + std::to_string(i);
        ASSERT_EQ(c.request(request), "-Eunknown command '" + request + "'\r\n") << "request " << i;
    }
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    c.close();
    EXPECT_EQ(sim->wait(10s), 0);

    // What did get through is whole echo lines, in order; the rest is counted.
    std::string err = drain(reader);
    close(reader);
    std::istringstream lines(err);
    std::string line;
    int echoed = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("handle_tcpip_request(", 0) == 0) {
            EXPECT_EQ(line, "handle_tcpip_request(" + std::string(200, 'u') + std::to_string(echoed / 2) + ")");
            ++echoed;
        } else if (line.rfind("... ", 0) == 0) {
            EXPECT_EQ(line, "... -Eunknown command '" + std::string(200, 'u') + std::to_string(echoed / 2) + "'\r");
            ++echoed;
        }
    }
    EXPECT_GT(echoed, 0);
    EXPECT_LT(echoed, 2 * kRequests);
    std::string log = trace();
    const std::string key = "standard error was not taking lines: ";
    size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(std::stoi(log.substr(at + key.size())) + echoed, 2 * (kRequests + 1));
}

// A signal ends the run even when standard error is a pipe that another
// writer has filled and nobody reads: the trace's copy there gives way as the
// echo does, and the records still reach the trace file. So it does after a
// client's stop word has stopped the server alone: the shutdown's own stop
// request then finds nobody listening, and the library's line that says so
// gives way too.
TEST_F(Program, SignalEndsTheRunWhileStandardErrorIsAFullPipe)
{
    for (bool stop_word_first : {false, true}) {
        unlink(home_.file("debug.log").c_str());
        std::unique_ptr<Child> sim;
        int reader = start_into_pipe(sim);
        ASSERT_GE(reader, 0);
        Client c;
        ASSERT_TRUE(c.connect(port_, 0ms));
        if (stop_word_first) {
            ASSERT_TRUE(c.send("NFXRhvzvoa"));
            EXPECT_EQ(c.receive(10, 10s), "NFXRhvzvoa");
            EXPECT_TRUE(c.closed_by_peer(10s));
        } else {
            EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
        }
        // The other writer has a file description of its own: the program's
        // standard error stays a blocking one.
        int filler = testsupport::fill_pipe(reader);
        ASSERT_GE(filler, 0);
        EXPECT_EQ(write(filler, "f", 1), -1) << "the pipe is not full";
        if (!stop_word_first) {
            EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
        }
        c.close();

        ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
        EXPECT_EQ(sim->wait(20s), 0) << "the program hung on its standard error";
        close(filler);
        close(reader);
        std::string log = trace();
        EXPECT_TRUE(has(log, "\t(Vorn-Simulator) signal 15: shutting down\n")) << log;
        EXPECT_TRUE(has(log, "\t(Vorn-Simulator) good-bye (pid=" + std::to_string(sim->pid()) + ")\n")) << log;
        EXPECT_TRUE(has(log, "(Vorn-Simulator) standard error was not taking lines: ")) << log;
        EXPECT_FALSE(has(log, "not waiting")) << log;
    }
}

TEST_F(Program, DrainedStandardErrorCarriesTheEchoByteForByte)
{
    std::unique_ptr<Child> sim;
    int reader = start_into_pipe(sim);
    ASSERT_GE(reader, 0);
    std::string err;
    std::thread drainer([&] { err = drain(reader); });
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    std::string expected;
    for (std::string request : {"version", "C01000001", "bogus words", "C", "Quit"}) {
        std::string reply = c.request(request);
        expected += "handle_tcpip_request(" + request + ")\n... " + reply;
    }
    c.close();
    EXPECT_EQ(sim->wait(10s), 0);
    drainer.join();
    close(reader);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

}  // namespace

namespace {

// The trace record of a clean end of this process.
std::string goodbye(const Child &sim)
{
    return "\t(Vorn-Simulator) good-bye (pid=" + std::to_string(sim.pid()) + ")\n";
}

TEST_F(Program, HelpAndVersionAreTheOnlyLongWords)
{
    // --help and --version print their own text and nothing else, wherever
    // they stand among the options; a refusal follows the start-up trace
    // record (two lines), which is written before the options are read.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "Vorn-Simulator 2016-09-12\n", ""},
        {{"-X", "--version"}, 0, "Vorn-Simulator 2016-09-12\n", ""},
        {{"--help"}, 0, "usage: vornsim [-X] [-p port]", ""},
        {{"-z", "-p", "99999", "--help", "--version"}, 0, "usage: vornsim [-X] [-p port]", ""},
        {{"-x", "--help", "-z"}, 1, "", "Vorn-Simulator: option '-z' unknown or parameter missing\n"},
        {{"--helpme"}, 1, "", "Vorn-Simulator: option '--' unknown or parameter missing\n"},
        {{"--port=5"}, 1, "", "Vorn-Simulator: option '--' unknown or parameter missing\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {VORNSIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        unlink(home_.file("debug.log").c_str());
        int status = testsupport::run_to_end(argv, testsupport::program_env(home_.path()), home_.path(), out, err);
        EXPECT_EQ(status, c.status) << c.args.back();
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.args.back();
        if (c.status == 0) {
            EXPECT_EQ(err, "") << c.args.back();
            EXPECT_FALSE(testsupport::file_exists(home_.file("debug.log"))) << c.args.back();
            continue;
        }
        size_t record = err.find('\n') + 1;
        EXPECT_EQ(err.compare(record, 22, "\t(Vorn-Simulator) pid="), 0) << err;
        EXPECT_EQ(err.substr(err.find('\n', record) + 1), c.err) << c.args.back();
        EXPECT_TRUE(has(trace(), "\t(Vorn-Simulator) pid=")) << c.args.back();
    }
    std::string out, err;
    ASSERT_EQ(testsupport::run_to_end({VORNSIM_BIN, "--help"}, testsupport::program_env(home_.path()), home_.path(),
                                      out, err),
              0);
    for (const char *option : {"-X", "-p port", "-e rate", "-c port", "-x display", "-f family", "-h pixels",
                               "-g geometry", "-i", "-r", "VORNSIM_SEED", "VORNSIM_READY_FILE"})
        EXPECT_TRUE(has(out, option)) << option;
}

TEST_F(Program, ReadyLineAndReadyFile)
{
    uint16_t control = free_port();
    struct {
        bool command_port, control_port;
    } cases[] = {{true, false}, {true, true}, {false, true}};
    for (auto c : cases) {
        std::string ready = home_.file("ready");
        testsupport::write_file(ready, "stale");  // from an earlier run: gone at start
        port_ = free_port();
        while (port_ == control)
            port_ = free_port();
        std::vector<std::string> args = {"-X", "-p", c.command_port ? std::to_string(port_) : "0"};
        if (c.control_port)
            args.insert(args.end(), {"-c", std::to_string(control)});
        auto sim = start(args, {{"VORNSIM_READY_FILE", ready}});
        std::string expected = "port=" + std::to_string(c.command_port ? port_ : 0) +
                               "\ncontrol_port=" + std::to_string(c.control_port ? control : 0) +
                               "\npid=" + std::to_string(sim->pid()) + "\n";
        // The file appears whole: never empty or in part.
        std::string seen;
        ASSERT_TRUE(testsupport::wait_until([&] {
            seen = read_file(ready);
            EXPECT_TRUE(seen.empty() || seen == "stale" || seen == expected) << seen;
            return seen == expected;
        })) << seen
            << sim->err();
        // Once it is there, the ports take connections at the first attempt.
        Client client, controller;
        if (c.command_port) {
            ASSERT_TRUE(client.connect(port_, 0ms));
            EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
        }
        if (c.control_port) {
            ASSERT_TRUE(controller.connect(control, 0ms));
            ASSERT_TRUE(controller.send("get decker\n"));
            EXPECT_EQ(controller.receive_lines(1), "{\"decker\":0}\n");
        }
        std::string line = c.command_port ? "listening on port " + std::to_string(port_)
                                          : "running without a command port";
        if (c.control_port)
            line += ", control port " + std::to_string(control);
        // One line, once, right after the file.
        std::string err;
        EXPECT_TRUE(testsupport::wait_until([&] { return has(err = sim->err(), "\nVorn-Simulator: " + line + "\n"); }))
            << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
        client.close();
        controller.close();
        ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
        EXPECT_EQ(sim->wait(20s), 0);
        EXPECT_FALSE(testsupport::file_exists(ready)) << "removed at exit";
    }
}

// Whatever lies at the name of the earlier, foreseeable temporary file, the
// ready file is written afresh: nothing planted there is followed or reused.
TEST_F(Program, ReadyFileIsWrittenAfreshWhateverLiesAtATemporaryName)
{
    std::string ready = home_.file("ready"), victim = home_.file("victim");
    struct {
        const char *planted;
        bool link;
    } cases[] = {{"a link to another file", true}, {"a file", false}};
    mode_t mask = umask(0);
    umask(mask);
    for (auto c : cases) {
        testsupport::write_file(victim, "precious");
        auto sim = start_headless({}, {{"VORNSIM_READY_FILE", ready}});
        // Long before the program is ready for clients.
        std::string temporary = ready + "." + std::to_string(sim->pid()) + ".tmp";
        if (c.link)
            ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
        else
            testsupport::write_file(temporary, "planted");
        std::string expected = "port=" + std::to_string(port_) + "\ncontrol_port=0\npid=" + std::to_string(sim->pid()) +
                               "\n";
        ASSERT_TRUE(testsupport::wait_until([&] { return read_file(ready) == expected; })) << c.planted << sim->err();
        EXPECT_EQ(read_file(victim), "precious") << c.planted;
        struct stat st {};
        ASSERT_EQ(lstat(ready.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.planted;
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << c.planted;
        if (!c.link) {
            EXPECT_EQ(read_file(temporary), "planted");
        }
        ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
        EXPECT_EQ(sim->wait(20s), 0);
        EXPECT_FALSE(testsupport::file_exists(ready));
        unlink(temporary.c_str());
    }
}

// The program ends with status 0 when its X connection breaks, and its
// ready file goes with it.
TEST_F(Program, LostDisplayRemovesTheReadyFile)
{
    testsupport::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    std::string ready = home_.file("ready");
    auto sim = start({"-x", x.display(), "-p", "0"}, {{"VORNSIM_READY_FILE", ready}});
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(ready); })) << sim->err();
    x.kill_server();
    EXPECT_EQ(sim->wait(20s), 0) << sim->err();
    EXPECT_FALSE(testsupport::file_exists(ready));
}

TEST_F(Program, ReadyFileThatCannotBeWrittenIsFatal)
{
    std::string ready = home_.file("no-such-folder/ready");
    auto sim = start_headless({}, {{"VORNSIM_READY_FILE", ready}});
    EXPECT_EQ(sim->wait(20s), 1);
    EXPECT_TRUE(has(sim->err(),
                    "Vorn-Simulator: VORNSIM_READY_FILE '" + ready + "': open() failed (No such file or directory)\n"))
        << sim->err();
    // Never told it was listening: a reader of standard error waits for nothing.
    EXPECT_FALSE(has(sim->err(), "listening")) << sim->err();
    EXPECT_TRUE(has(trace(), goodbye(*sim)));
}

// Service managers and Ctrl+C: the program ends as after "Quit".
TEST_F(Program, TermAndIntEndLikeQuit)
{
    struct {
        int sig;
        const char *port;
    } cases[] = {{SIGTERM, nullptr}, {SIGINT, nullptr}, {SIGTERM, "0"}};
    for (auto c : cases) {
        std::string ready = home_.file("ready");
        auto sim = c.port ? start({"-X", "-p", c.port}, {{"VORNSIM_READY_FILE", ready}})
                          : start_headless({}, {{"VORNSIM_READY_FILE", ready}});
        ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(ready); })) << sim->err();
        if (!c.port) {
            Client client;
            ASSERT_TRUE(client.connect(port_, 0ms));
            EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
        }
        ASSERT_EQ(kill(sim->pid(), c.sig), 0);
        EXPECT_EQ(sim->wait(20s), 0) << c.sig;
        std::string log = trace();
        EXPECT_TRUE(has(log, "\t(Vorn-Simulator) signal " + std::to_string(c.sig) + ": shutting down\n")) << log;
        EXPECT_TRUE(has(log, goodbye(*sim))) << log;
        EXPECT_FALSE(has(log, "not waiting")) << log;
        EXPECT_FALSE(testsupport::file_exists(ready));
    }
}

// Shutdown waits for the client that holds the command port, as after
// "Quit"; after a signal, for a few seconds only.
TEST_F(Program, SignalWaitsAWhileForTheClientHoldingTheLine)
{
    auto sim = start_ready();
    ASSERT_NE(sim, nullptr);
    Client client;
    ASSERT_TRUE(client.connect(port_, 10s));
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return has(trace(), "signal 15: shutting down"); }));
    // Still serving its client, which leaves: a clean end.
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    client.close();
    EXPECT_EQ(sim->wait(20s), 0);
    EXPECT_TRUE(has(trace(), goodbye(*sim)));
    EXPECT_FALSE(has(trace(), "not waiting"));

    // A client that stays silent and connected holds it no longer than that.
    auto silent = start_ready();
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(client.connect(port_, 10s));
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(silent->pid(), SIGTERM), 0);
    EXPECT_EQ(silent->wait(30s), 0);
    // At least the grace, and not much more: the margin only catches a
    // shutdown that does not give up in time.
    auto waited = std::chrono::steady_clock::now() - signalled;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LE(waited, 15s);
    std::string log = trace();
    EXPECT_TRUE(
        has(log, "\t(Vorn-Simulator) a client still holds the command port after 5000 ms: not waiting for it\n"))
        << log;
    EXPECT_TRUE(has(log, goodbye(*silent)));
    EXPECT_TRUE(client.closed_by_peer(10s));
}

TEST_F(Program, SecondSignalEndsAtOnce)
{
    std::string ready = home_.file("ready");
    auto sim = start_ready();
    ASSERT_NE(sim, nullptr);
    Client client;
    ASSERT_TRUE(client.connect(port_, 10s));
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return has(trace(), "signal 15: shutting down"); }));
    ASSERT_EQ(kill(sim->pid(), SIGINT), 0);
    EXPECT_EQ(sim->wait(20s), 128 + SIGINT);
    EXPECT_FALSE(has(trace(), goodbye(*sim)));
    EXPECT_FALSE(testsupport::file_exists(ready));
}

}  // namespace

namespace {

// When the stop cannot finish in time for another reason than a connected
// client (here a reply held back by a fault after its client has gone), the
// trace does not blame a client.
TEST_F(Program, GivingUpOnTheStopBlamesOnlyAClientThatIsConnected)
{
    uint16_t control = free_port();
    auto sim = start_ready({"-c", std::to_string(control)});
    ASSERT_NE(sim, nullptr);
    Client controller, client;
    ASSERT_TRUE(controller.connect(control, 0ms));
    ASSERT_TRUE(controller.send("fault delay 20000\n"));
    ASSERT_EQ(controller.receive_lines(1), "{\"ok\":true}\n");
    controller.close();
    ASSERT_TRUE(client.connect(port_, 0ms));
    ASSERT_TRUE(client.send("version"));
    client.close();  // the request is in the server's hands, its reply held back
    ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
    EXPECT_EQ(sim->wait(30s), 0);
    std::string log = trace();
    EXPECT_TRUE(has(log, goodbye(*sim))) << log;
    EXPECT_FALSE(has(log, "a client still holds")) << log;
    if (has(log, "not waiting")) {
        EXPECT_TRUE(
            has(log, "\t(Vorn-Simulator) the command server has not stopped after 5000 ms: not waiting for it\n"))
            << log;
    }
}

// Started with standard input, output and error closed, the program's own
// sockets must not take their numbers: the readiness line would go into one
// of them.
TEST_F(Program, ClosedStandardDescriptorsAtStartLeaveTheChannelsWorking)
{
    port_ = free_port();
    uint16_t control = free_port();
    while (control == port_)
        control = free_port();
    std::string ready = home_.file("ready");
    std::vector<std::string> args = {VORNSIM_BIN, "-X", "-p", std::to_string(port_), "-c", std::to_string(control)};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = home_.path();
    testsupport::Forked sim([&] {
        testsupport::clear_program_env(home);
        setenv("VORNSIM_READY_FILE", ready.c_str(), 1);
        if (chdir(home.c_str()) != 0)
            return 126;
        close(0);
        close(1);
        close(2);
        execv(argv[0], argv.data());
        return 127;
    });
    std::string mine = "\npid=" + std::to_string(sim.pid()) + "\n";
    ASSERT_TRUE(testsupport::wait_until([&] { return has(read_file(ready), mine); }, 10s)) << sim.wait(0);
    for (int fd = 0; fd < 3; ++fd) {
        char target[64] = {};
        std::string link = "/proc/" + std::to_string(sim.pid()) + "/fd/" + std::to_string(fd);
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    Client controller, client;
    ASSERT_TRUE(controller.connect(control, 0ms));
    ASSERT_TRUE(controller.send("get decker\n"));
    EXPECT_EQ(controller.receive_lines(1), "{\"decker\":0}\n");
    ASSERT_TRUE(client.connect(port_, 0ms));
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    controller.close();
    client.close();
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.wait(20000), 0);
    EXPECT_TRUE(has(trace(), "good-bye (pid=" + std::to_string(sim.pid()) + ")\n"));
}

// A terminal that nobody reads for a while takes part of a line and then
// nothing: the rest of that line goes out first once it takes bytes again,
// so what arrives is whole lines, never two run together.
TEST_F(Program, TerminalThatStopsTakingLinesGetsThemWhole)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);  // the bytes as written, no CR added
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    auto sim = start_ready({}, {}, terminal);
    close(terminal);
    ASSERT_NE(sim, nullptr);
    Client c;
    ASSERT_TRUE(c.connect(port_, 0ms));
    // Far more echo than the terminal holds, twice, read in between.
    std::string seen;
    int sent = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2500; ++i, ++sent) {
            std::string request = "r" + std::to_string(sent);
            ASSERT_EQ(c.request(request), "-Eunknown command '" + request + "'\r\n");
        }
        seen += testsupport::read_available(master);
    }
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    c.close();
    EXPECT_EQ(sim->wait(20s), 0);
    seen += testsupport::read_available(master);
    close(master);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), '\n') << seen.substr(seen.size() - std::min<size_t>(seen.size(), 200));
    const std::regex whole("handle_tcpip_request\\((r[0-9]+|Quit)\\)|\\.\\.\\. (-Eunknown command '(r[0-9]+)'|ok)\r|"
                           "Vorn-Simulator: listening on port [0-9]+|\t\\(Vorn-Simulator\\) .*|"
                           "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    std::istringstream lines(seen);
    std::string line, request;
    int echoed = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << echoed << ": " << line;
        // A request's two lines are one write: both or neither.
        if (line.rfind("handle_tcpip_request(", 0) == 0) {
            EXPECT_EQ(request, "") << line;
            request = line.substr(21, line.size() - 22);
            ++echoed;
        } else if (line.rfind("... ", 0) == 0) {
            EXPECT_TRUE(line == "... -Eunknown command '" + request + "'\r" ||
                        (request == "Quit" && line == "... ok\r"))
                << request << " / " << line;
            request.clear();
        }
    }
    EXPECT_EQ(request, "");
    EXPECT_GT(echoed, 0);
    EXPECT_LT(echoed, sent + 1) << "the terminal never filled";
}

// Signals from outside that the program does not take as an end (its own
// wake-up signal among them) leave the main loop's passes as they are.
TEST_F(Program, StraySignalsDoNotHoldTheMotionBack)
{
    auto sim = start_ready();
    ASSERT_NE(sim, nullptr);
    Client c;
    ASSERT_TRUE(c.connect(port_, 0ms));
    auto decker = [](const std::string &frame) {
        return frame.size() == 21 ? std::stoi(frame.substr(4, 2) + frame.substr(7, 2), nullptr, 16) : -1;
    };
    ASSERT_GE(decker(c.request("C00000001")), 0);  // decker moving up
    std::atomic<bool> stop{false};
    std::thread pelter([&] {
        for (int i = 0; i < 500 && !stop.load(); ++i) {
            kill(sim->pid(), SIGRTMIN);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    int before = decker(c.request("C00000001"));
    std::this_thread::sleep_for(1500ms);
    int after = decker(c.request("C00000001"));
    stop.store(true);
    pelter.join();
    EXPECT_GT(after, before) << "no motion pass while the signals came";
    EXPECT_TRUE(sim->running());
}

// SIGHUP (a closed terminal, a service manager) ends the program as SIGTERM
// does; other signals that end a program by default still end it by their
// own action, but leave no ready file behind. One ignored at start (nohup)
// stays ignored.
TEST_F(Program, OtherEndingSignalsLeaveNoReadyFile)
{
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);  // SIGQUIT would dump one
    struct Case {
        int sig;
        int status;
    };
    std::vector<Case> cases = {{SIGHUP, 0},
                               {SIGQUIT, 128 + SIGQUIT},
                               {SIGUSR1, 128 + SIGUSR1},
                               {SIGUSR2, 128 + SIGUSR2},
                               {SIGALRM, 128 + SIGALRM},
                               {SIGRTMIN + 1, 128 + SIGRTMIN + 1}};
    std::string ready = home_.file("ready");
    for (auto c : cases) {
        signal(c.sig, SIG_DFL);  // what the program starts with (a background job's may be ignored)
        unlink(home_.file("debug.log").c_str());
        auto sim = start_ready();
        ASSERT_NE(sim, nullptr) << c.sig;
        ASSERT_EQ(kill(sim->pid(), c.sig), 0);
        EXPECT_EQ(sim->wait(20s), c.status) << c.sig;
        EXPECT_FALSE(testsupport::file_exists(ready)) << c.sig;
        EXPECT_EQ(has(trace(), goodbye(*sim)), c.status == 0) << c.sig;
        if (c.sig == SIGHUP) {
            EXPECT_TRUE(has(trace(), "\t(Vorn-Simulator) signal 1: shutting down\n")) << trace();
        }
    }
    signal(SIGHUP, SIG_IGN);
    auto sim = start_ready();
    signal(SIGHUP, SIG_DFL);
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(kill(sim->pid(), SIGHUP), 0);
    Client client;
    ASSERT_TRUE(client.connect(port_, 0ms));
    EXPECT_EQ(client.request("version"), "2016-09-12\r\n");
    client.close();
    EXPECT_TRUE(sim->running());
    ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
    EXPECT_EQ(sim->wait(20s), 0);
}

// Two simulators given the same ready file: the later one's file is its
// own, and the end of the earlier one leaves it alone.
TEST_F(Program, EndLeavesAnotherSimulatorsReadyFileAlone)
{
    std::string ready = home_.file("ready");
    auto first = start_ready();
    ASSERT_NE(first, nullptr);
    auto second = start_ready();
    ASSERT_NE(second, nullptr);
    std::string seconds = read_file(ready);
    ASSERT_TRUE(has(seconds, "\npid=" + std::to_string(second->pid()) + "\n")) << seconds;
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->wait(20s), 0);
    EXPECT_EQ(read_file(ready), seconds);
    // So does a second signal, which ends at once.
    auto third = start_ready();
    ASSERT_NE(third, nullptr);
    Client holder;
    ASSERT_TRUE(holder.connect(port_, 0ms));
    EXPECT_EQ(holder.request("version"), "2016-09-12\r\n");
    testsupport::write_file(ready, seconds);  // as if the second had written it since
    unlink(home_.file("debug.log").c_str());
    ASSERT_EQ(kill(third->pid(), SIGTERM), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return has(trace(), "signal 15: shutting down"); }));
    ASSERT_EQ(kill(third->pid(), SIGINT), 0);
    EXPECT_EQ(third->wait(20s), 128 + SIGINT);
    EXPECT_EQ(read_file(ready), seconds);
    ASSERT_EQ(kill(second->pid(), SIGTERM), 0);
    EXPECT_EQ(second->wait(20s), 0);
    EXPECT_FALSE(testsupport::file_exists(ready));
}

// Any name the system takes for a file takes the ready file too: the
// temporary it is written to first has a short name of its own.
TEST_F(Program, ReadyFileTakesTheLongestNames)
{
    std::string deep = home_.path();
    while (deep.size() + 1 + 200 + 1 + 50 <= 4090) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"a name of 240 bytes", home_.file(std::string(240, 'n'))},
        {"a name of 255 bytes", home_.file(std::string(255, 'n'))},
        {"a path of 4090 bytes", deep + "/" + std::string(4090 - deep.size() - 1, 'p')},
    };
    for (auto &c : cases) {
        ASSERT_LE(c.path.size(), 4090u);
        auto sim = start_headless({}, {{"VORNSIM_READY_FILE", c.path}});
        std::string expected = "port=" + std::to_string(port_) + "\ncontrol_port=0\npid=" + std::to_string(sim->pid()) +
                               "\n";
        EXPECT_TRUE(testsupport::wait_until([&] { return read_file(c.path) == expected || !sim->running(); }) &&
                    read_file(c.path) == expected)
            << c.what << ": " << sim->err();
        ASSERT_EQ(kill(sim->pid(), SIGTERM), 0);
        EXPECT_EQ(sim->wait(20s), 0) << c.what << ": " << sim->err();
        EXPECT_FALSE(testsupport::file_exists(c.path)) << c.what;
        // Nothing is left beside it.
        std::string folder = c.path.substr(0, c.path.rfind('/'));
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            EXPECT_TRUE(entry.is_directory() || entry.path().filename().string().rfind("child", 0) == 0 ||
                        entry.path().filename() == "debug.log")
                << c.what << ": " << entry.path().filename();
    }
}

}  // namespace
