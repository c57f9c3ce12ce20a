// vornctl end to end against the real simulator.
#include "tests/support/client.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/vornctl/vornctl_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::Child;
using testsupport::free_port;
using testsupport::TempDir;
using vornctl_test::Vornctl;

namespace {

TEST_F(Vornctl, SendsEachRequestAndDecodesFrames)
{
    start_simulator();
    std::string out, err;
    EXPECT_EQ(run({"-p", std::to_string(port_), "-d", "version", "C0111", "what now", "C"}, out, err), 0) << err;
    EXPECT_EQ(out, "2016-09-12\n"
                   "0f  00 00  00 00 !!\n"
                   "  shutter=closed hc=on neon=on hear=on decker=0 prism=0\n"
                   "-Eunknown command 'what now'\n"
                   "08  00 00  00 00 !!\n"
                   "  shutter=closed hc=off neon=off hear=off decker=0 prism=0\n");
    // Without -d the replies are printed as they are.
    EXPECT_EQ(run({"-H", "127.0.0.1", "-p", std::to_string(port_), "C"}, out, err), 0);
    EXPECT_EQ(out, "08  00 00  00 00 !!\n");
}

TEST_F(Vornctl, MarksSimulatedErrors)
{
    // At this rate virtually every reply after the first is a simulated error.
    start_simulator({"-e", "1000000"});
    std::string out, err;
    EXPECT_EQ(run({"-p", std::to_string(port_), "-d", "C", "C"}, out, err), 0);
    EXPECT_NE(out.find("asdf !!\n  simulated error\n"), std::string::npos) << out;
}

TEST_F(Vornctl, ControlChannelCommands)
{
    start_simulator({}, true);
    std::string control = std::to_string(control_), out, err;
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        // The words after the options make one command line.
        {{"-c", control, "set", "shutter_open", "1"}, 0, "{\"ok\":true}\n"},
        {{"-p", std::to_string(port_), "C"}, 0, "18  00 00  00 00 !!\n"},
        {{"-c", control, "get shutter_open"}, 0, "{\"shutter_open\":1}\n"},
        {{"-H", "127.0.0.1", "-t", "2", "-c", control, "faults"}, 0, "[]\n"},
        {{"-c", control, "fault", "split", "3", "times", "2"}, 0, "{\"ok\":true}\n"},
        {{"-c", control, "faults"}, 0, "[{\"fault\":\"split 3 20\",\"times\":2}]\n"},
        {{"-c", control, "fault clear"}, 0, "{\"ok\":true}\n"},
        // An error reply is printed too, and gives status 1, or 2 with -s.
        {{"-c", control, "set", "shutter_open", "7"}, 1, "{\"error\":\"shutter_open takes a whole number in 0..1\"}\n"},
        {{"-s", "-c", control, "set", "shutter_open", "7"},
         2,
         "{\"error\":\"shutter_open takes a whole number in 0..1\"}\n"},
        {{"-c", control, "launch"},
         1,
         "{\"error\":\"unknown command 'launch' (get, set, freeze, run, step, fault, faults, time, history, "
         "reset, power, record)\"}\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.args, out, err), c.status) << c.args.back() << err;
        EXPECT_EQ(out, c.out) << c.args.back();
    }
    struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"-c", control}, "vornctl: no control command given"},
        {{"-c", "0", "get"}, "vornctl: control port '0' is not a number in 1..65535"},
        {{"-c", control, std::string(1025, 'x')}, "vornctl: control command 1 must be 1 to 1024 bytes long"},
        {{"-c", std::to_string(free_port()), "get"}, "vornctl: tcpip: connect() failed"},
    };
    for (auto &c : refused) {
        EXPECT_EQ(run(c.args, out, err), 1);
        EXPECT_EQ(err.find(c.message), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// One failure, one line on standard error, status 1.
TEST_F(Vornctl, FailuresExitWithOneAndSayItOnce)
{
    std::string out, err;
    uint16_t closed = free_port();
    EXPECT_EQ(run({"-p", std::to_string(closed), "version"}, out, err), 1);
    EXPECT_EQ(err,
              "vornctl: tcpip: connect() failed: localhost port " + std::to_string(closed) + ": Connection refused\n");
    EXPECT_EQ(out, "");
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "vornctl: no request given"},
        {{"-p", "70000", "version"}, "vornctl: port '70000' is not a number in 1..65535"},
        {{"-t", "0", "version"}, "vornctl: time limit '0' is not a number of seconds in 0.1..3600"},
        {{"-t", "0.05", "version"}, "vornctl: time limit '0.05' is not a number of seconds in 0.1..3600"},
        {{"-t", "3601", "version"}, "vornctl: time limit '3601'"},
        {{"-t", "1e9", "version"}, "vornctl: time limit '1e9'"},
        {{"-t", "abc", "version"}, "vornctl: time limit 'abc'"},
        {{"-z", "version"}, "vornctl: unknown option -z"},
        {{"-p"}, "vornctl: option -p needs a value"},
        {{"--verbose", "version"}, "vornctl: unknown option '--verbose'"},
        {{"-H", "no-such-host.invalid", "version"}, "vornctl: tcpip: gethostbyname() failed: no-such-host.invalid"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.args, out, err), 1);
        EXPECT_EQ(err.find(c.message), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Standard input that cannot be read is not taken for an empty one.
    EXPECT_EQ(testsupport::run_to_end({"/bin/sh", "-c", "exec \"$0\" - < /", VORNCTL_BIN},
                                      testsupport::program_env(home_.path()), home_.path(), out, err),
              1);
    EXPECT_EQ(err, "vornctl: standard input: read() failed: Is a directory\n");
}

// The system reads protocol names from /etc/protocols, which a minimal
// machine may lack: the failed look-up gets a line that names the cause.
// Hidden in a private mount namespace, which only root may make.
TEST_F(Vornctl, UnknownProtocolSaysWhyAndWhatMendsIt)
{
    const std::string looked_up = "vornctl: tcpip: getprotobyname() failed: localhost port 1\n";
    struct {
        const char *hide, *why;
    } cases[] = {
        {"mount -t tmpfs tmpfs /etc", "is missing"},
        {"mount --bind /dev/null /etc/protocols", "does not name it"},
    };
    // The command in a mount namespace of its own, vornctl as its $0.
    auto in_namespace = [&](const std::string &command, std::string &out, std::string &err) {
        return testsupport::run_to_end(
            {"/bin/sh", "-c", "exec unshare -m /bin/sh -c \"$1\" \"$2\"", "sh", command, VORNCTL_BIN},
            testsupport::program_env(home_.path()), home_.path(), out, err);
    };
    for (const auto &c : cases) {
        std::string out, err;
        if (in_namespace(c.hide, out, err) != 0)
            GTEST_SKIP() << "cannot hide /etc/protocols: 'unshare -m sh -c \"" << c.hide
                         << "\"' failed (a private mount namespace needs root, CAP_SYS_ADMIN, and unshare(1) "
                            "of util-linux): "
                         << err;
        EXPECT_EQ(in_namespace(std::string(c.hide) + " && exec \"$0\" -p 1 version", out, err), 1) << c.hide;
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, looked_up + "vornctl: the protocol 'tcp' is unknown: /etc/protocols " + c.why +
                           " (Debian package netbase)\n")
            << c.hide;
    }
}

TEST_F(Vornctl, HelpAndVersion)
{
    std::string out, err;
    EXPECT_EQ(run({"--version"}, out, err), 0);
    EXPECT_EQ(out, "vornctl (Vorn-Simulator) 2016-09-12\n");
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_EQ(err, "");
    for (const char *part : {"usage: vornctl", "-s ", "-j ", "-w seconds", "-c port", "Exit status: 0"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
}

// A bad command line is refused before anything is sent: nothing changes.
TEST_F(Vornctl, BadCommandLinesChangeNothing)
{
    start_simulator({}, true);
    std::string port = std::to_string(port_), control = std::to_string(control_), out, err;
    std::vector<std::string> cases[] = {
        {"-p", port, "C0111", ""},
        {"-p", port, "C0111", std::string(256, 'x')},
        {"-p", port, "C0111", "-w"},
        {"-p", port, "-w", "0", "C0111"},
        {"-p", port, "C0111", "-z"},
        {"-c", control, "set", "lamp_hc", std::string(1020, '1')},
        {"-c", control, "set lamp_hc 1\nget"},
    };
    for (auto &args : cases) {
        EXPECT_EQ(run(args, out, err), 1) << args.back();
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // From standard input, a bad first request: the same.
    struct {
        std::string input;
        std::vector<std::string> args;
        const char *message;
    } first[] = {
        {"\n\r\n" + std::string(256, 'x') + "\nC0111\n", {"-p", port, "-"}, "request on line 3 must be 1 to 255"},
        {"C0\0"
         "111\nC0111\n"s,
         {"-p", port, "-"},
         "request on line 1 holds a NUL byte"},
        {std::string(1025, '1') + "\nset lamp_hc 1\n",
         {"-c", control, "-"},
         "control command on line 1 must be 1 to 1024"},
        {"", {"-p", port, "-"}, "no request on standard input"},
        {"\n\r\n\n", {"-c", control, "-"}, "no request on standard input"},
    };
    for (auto &c : first) {
        EXPECT_EQ(run_with_input(c.input, c.args, out, err), 1) << c.message;
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.find(std::string("vornctl: ") + c.message), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(ask("get lamp_hc"), R"({"lamp_hc":0})");
    // Not even a connection was made.
    EXPECT_EQ(ask("get connections"), R"({"connections":0})");
}

TEST_F(Vornctl, StrictExitsTwoOnErrorReplies)
{
    start_simulator({}, true);
    std::string port = std::to_string(port_), out, err;
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"version", "C"}, 0},
        {{"-s", "version", "C"}, 0},
        {{"bogus", "version"}, 0},
        {{"-s", "bogus", "version"}, 2},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-p", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run(args, out, err), c.status) << c.args[0];
        // Every request is still sent and every reply printed.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        EXPECT_EQ(err, "");
    }
    // A simulated error counts as an error reply.
    EXPECT_EQ(ask("fault error"), R"({"ok":true})");
    EXPECT_EQ(run({"-p", port, "-s", "C"}, out, err), 2);
    EXPECT_EQ(out, "asdf !!\n");
    EXPECT_EQ(ask("fault error"), R"({"ok":true})");
    EXPECT_EQ(run({"-p", port, "C"}, out, err), 0);
}

// After the stop word's echo the server has closed the connection: the next
// request cannot be answered, and vornctl says why.
TEST_F(Vornctl, RequestAfterTheServerClosedSaysSo)
{
    start_simulator();
    std::string out, err;
    EXPECT_EQ(run({"-p", std::to_string(port_), "NFXRhvzvoa", "version"}, out, err), 1);
    EXPECT_EQ(out, "NFXRhvzvoa\n");
    EXPECT_EQ(err, "vornctl: the server closed the connection\n");
}

// A server that is not the simulator: on 127.0.0.1, it takes one connection
// and one request, then sends `reply`, or with `endless` the same bytes over
// and over until the client goes (at most 128 MB, then it closes).
class StreamingServer {
public:
    StreamingServer(std::string reply, bool endless) : reply_(std::move(reply)), endless_(endless)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::loopback(0);
        socklen_t length = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener_, 1) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer()
    {
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void serve()
    {
        pollfd waiting{listener_, POLLIN, 0};
        if (port_ == 0 || poll(&waiting, 1, 20000) != 1)
            return;
        int conn = accept(listener_, nullptr, nullptr);
        char request[256];
        if (conn < 0 || recv(conn, request, sizeof request, 0) <= 0) {
            close(conn);
            return;
        }
        size_t sent = 0;
        do {
            ssize_t n = send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        } while (endless_ && sent < (size_t{128} << 20));
        close(conn);
    }
    std::string reply_;
    bool endless_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// No reply of the command port is longer than the server's reply buffer, none
// of the control channel longer than a whole history: a server that sends
// more, or never ends its line, ends the run.
TEST_F(Vornctl, ReplyLongerThanTheProtocolAllowsEndsTheRun)
{
    const std::string longest = std::string(8189, 'x') + "\r\n";  // 8191 bytes, as the buffer holds
    const std::string too_long = "vornctl: the reply runs past the 8191 bytes a reply of the command port may have\n";
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string reply;
        bool endless;
        int status;
        std::string out, err;
    } cases[] = {
        {"the longest", {"version"}, longest, false, 0, std::string(8189, 'x') + "\n", ""},
        {"a byte more", {"version"}, "x" + longest, false, 1, "", too_long},
        {"endless", {"version"}, std::string(4096, 'x'), true, 1, "", too_long},
        {"endless, control channel",
         {"-c", "", "get"},
         std::string(65536, '{'),
         true,
         1,
         "",
         "vornctl: the reply runs past the 50932002 bytes a reply of the control channel may have\n"},
    };
    for (auto &c : cases) {
        StreamingServer server(c.reply, c.endless);
        ASSERT_NE(server.port(), 0);
        std::vector<std::string> args = {"-p", std::to_string(server.port())};
        for (const std::string &arg : c.args)
            args.push_back(arg.empty() ? std::to_string(server.port()) : arg);
        std::string out, err;
        EXPECT_EQ(run(args, out, err), c.status) << c.what;
        EXPECT_TRUE(out == c.out) << c.what << ": " << out.size() << " bytes out";
        EXPECT_EQ(err, c.err) << c.what;
    }
}

TEST_F(Vornctl, JsonOneObjectPerReply)
{
    start_simulator({}, true);
    std::string port = std::to_string(port_), control = std::to_string(control_), out, err;
    EXPECT_EQ(ask("fault error"), R"({"ok":true})");
    EXPECT_EQ(run({"-p", port, "-j", "version", "C", "C0111", "what \"now\"\t"}, out, err), 0) << err;
    EXPECT_EQ(out, R"({"request":"version","reply":"2016-09-12"})"
                   "\n"
                   R"({"request":"C","reply":"asdf !!","simulated_error":true})"
                   "\n"
                   R"({"request":"C0111","reply":"0f  00 00  00 00 !!","frame":{"shutter_open":0,"shutter_closed":1,)"
                   R"("lamp_hc":1,"lamp_neon":1,"lamp_hear":1,"decker":0,"prism":0}})"
                   "\n"
                   R"({"request":"what \"now\"\t","reply":"-Eunknown command 'what \"now\"\t'"})"
                   "\n");
    EXPECT_EQ(run({"-c", control, "-j", "get", "decker"}, out, err), 0);
    EXPECT_EQ(out, R"({"request":"get decker","reply":{"decker":0}})"
                   "\n");
    // The frame's positions, high and low bytes, each under its own name.
    for (const char *line : {"freeze", "set decker 300", "set prism 515"})
        EXPECT_EQ(run({"-c", control, line}, out, err), 0) << line << err;
    EXPECT_EQ(run({"-p", port, "-j", "C"}, out, err), 0) << err;
    EXPECT_EQ(out, R"({"request":"C","reply":"08  01 2c  02 03 !!","frame":{"shutter_open":0,"shutter_closed":1,)"
                   R"("lamp_hc":0,"lamp_neon":0,"lamp_hear":0,"decker":300,"prism":515}})"
                   "\n");
}

TEST_F(Vornctl, RequestsFromStandardInput)
{
    start_simulator({}, true);
    std::string out, err;
    EXPECT_EQ(run_with_input("version\nC0111\nwhat now", {"-p", std::to_string(port_), "-"}, out, err), 0) << err;
    EXPECT_EQ(out, "2016-09-12\n0f  00 00  00 00 !!\n-Eunknown command 'what now'\n");
    EXPECT_EQ(run_with_input("set lamp_neon 0\nget lamp_neon\nget lamp_hc\n", {"-c", std::to_string(control_), "-"},
                             out, err),
              0)
        << err;
    EXPECT_EQ(out, "{\"ok\":true}\n{\"lamp_neon\":0}\n{\"lamp_hc\":1}\n");
}

// Standard input is checked line by line as it is read: each good line is
// sent at once, the first bad one ends the run with its line number and
// nothing after it is sent.
TEST_F(Vornctl, StandardInputLineByLine)
{
    start_simulator({}, true);
    std::string port = std::to_string(port_), out, err;
    const std::string usage = " (vornctl --help shows the usage)\n", longest(255, 'x');
    struct {
        std::string input;
        int status;
        std::string out, err, seen;
    } cases[] = {
        // Empty lines are skipped and a CR before the LF dropped.
        {"version\r\n\r\n\nC0111\r\n\n", 0, "2016-09-12\n0f  00 00  00 00 !!\n", "", "version\nC0111\n"},
        {longest + "\r\n", 0, "-Eunknown command '" + longest + "'\n", "", longest + "\n"},
        {"C01\0 11\n"s, 1, "", "vornctl: request on line 1 holds a NUL byte" + usage, ""},
        {"version\n\nC0\0"
         "111\nC\n"s,
         1, "2016-09-12\n", "vornctl: request on line 3 holds a NUL byte" + usage, "version\n"},
        {"version\n" + longest + "x\nC\n", 1, "2016-09-12\n",
         "vornctl: request on line 2 must be 1 to 255 bytes long" + usage, "version\n"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(ask("reset"), R"({"ok":true})");
        EXPECT_EQ(run_with_input(c.input, {"-p", port, "-"}, out, err), c.status) << c.input;
        EXPECT_EQ(out, c.out) << c.input;
        EXPECT_EQ(err, c.err) << c.input;
        EXPECT_EQ(requests_seen(), c.seen) << c.input;
    }
    // The control channel's lines alike, up to 1024 bytes.
    std::string input = "set lamp_hc 1\r\n\nget lamp_hc\n" + std::string(1025, '1') + "\nset lamp_neon 1\n";
    EXPECT_EQ(run_with_input(input, {"-c", std::to_string(control_), "-"}, out, err), 1);
    EXPECT_EQ(out, "{\"ok\":true}\n{\"lamp_hc\":1}\n");
    EXPECT_EQ(err, "vornctl: control command on line 4 must be 1 to 1024 bytes long" + usage);
    EXPECT_EQ(ask("get lamp_neon"), R"({"lamp_neon":0})");

    // Endless input: a request is answered before the next line is written,
    // and an endless line is refused without waiting for its end.
    EXPECT_EQ(run_fed_by("echo version; i=0; until grep -q 2016 \"$OUT\" || [ $i -ge 200 ]; do sleep 0.05; "
                         "i=$((i+1)); done; grep -q 2016 \"$OUT\" && echo C0111",
                         {"-p", port, "-"}, out, err),
              0);
    EXPECT_EQ(out, "2016-09-12\n0f  00 00  00 00 !!\n");
    EXPECT_EQ(run_fed_by("echo version; i=0; while [ $i -lt 3000 ] && printf %064d 0; do sleep 0.01; i=$((i+1)); done",
                         {"-p", port, "-"}, out, err),
              1);
    EXPECT_EQ(out, "2016-09-12\n");
    EXPECT_EQ(err, "vornctl: request on line 2 must be 1 to 255 bytes long" + usage);
}

// With -s a watch interrupted in the middle of a round that had an error
// reply still ends with status 2.
TEST_F(Vornctl, StrictWatchInterruptedAfterAnErrorReplyExitsTwo)
{
    start_simulator({}, true);
    EXPECT_EQ(ask("fault error always"), R"({"ok":true})");
    EXPECT_EQ(ask("time 10"), R"({"ok":true})");  // each "C" takes 1 s
    Child watch({VORNCTL_BIN, "-p", std::to_string(port_), "-s", "-w", "1", "C", "C"},
                testsupport::program_env(home_.path()), home_.path());
    // Interrupted while it waits for the second reply.
    ASSERT_TRUE(testsupport::wait_until([&] { return watch.out() == "asdf !!\n"; }, 20s)) << watch.err();
    ASSERT_EQ(kill(watch.pid(), SIGINT), 0);
    EXPECT_EQ(watch.wait(10s), 2);
    EXPECT_EQ(watch.out(), "asdf !!\n");
    EXPECT_EQ(watch.err(), "");
}

// Watching repeats the requests on a new connection each round, so other
// clients get the one command line in between, until SIGINT or SIGTERM. The
// watches (one for each signal, and one fed its lines on standard input) run
// side by side, their rounds a second apart sharing the line.
TEST_F(Vornctl, WatchRepeatsUntilInterrupted)
{
    start_simulator({}, true);
    // The lines of standard input are sent again in every round.
    std::string input = home_.file("watched");
    testsupport::write_file(input, "version\n");
    using Clock = std::chrono::steady_clock;
    struct Watch {
        int sig = 0;
        std::unique_ptr<Child> child = nullptr;
        Clock::time_point started{}, first{}, second{};
        long lines() const
        {
            std::string out = child->out();
            return std::count(out.begin(), out.end(), '\n');
        }
    } watches[] = {{SIGINT}, {SIGTERM}, {SIGINT}};
    const std::string port = std::to_string(port_);
    for (Watch &w : watches) {
        std::vector<std::string> argv = {VORNCTL_BIN, "-p", port, "-w", "1", "version"};
        if (&w == &watches[2])
            argv = {"/bin/sh", "-c", "exec \"$0\" -p \"$1\" -w 1 - < \"$2\"", VORNCTL_BIN, port, input};
        w.started = Clock::now();
        w.child = std::make_unique<Child>(argv, testsupport::program_env(home_.path()), home_.path());
    }
    // Each watch's first and second line, noted as soon as they are seen:
    // the bounds count from points that a late look at the output cannot
    // move the wrong way.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            bool all = true;
            for (Watch &w : watches) {
                long n = w.lines();
                if (n >= 1 && w.first == Clock::time_point{})
                    w.first = Clock::now();
                if (n >= 2 && w.second == Clock::time_point{})
                    w.second = Clock::now();
                all = all && n >= 2;
            }
            return all;
        },
        20s))
        << watches[0].child->err() << watches[1].child->err() << watches[2].child->err();
    for (Watch &w : watches) {
        // About a second apart, not milliseconds or minutes.
        EXPECT_GE(w.second - w.started, 500ms) << w.sig;
        EXPECT_LE(w.second - w.first, 3s) << w.sig;
        testsupport::Client other;
        ASSERT_TRUE(other.connect(port_, 10s));
        EXPECT_EQ(other.request("version"), "2016-09-12\r\n");
        other.close();
        ASSERT_EQ(kill(w.child->pid(), w.sig), 0);
        EXPECT_EQ(w.child->wait(10s), 0) << w.sig;
        std::string out = w.child->out();
        EXPECT_EQ(out.find_first_not_of(std::string("2016-09-12\n")), std::string::npos) << out;
        EXPECT_EQ(w.child->err(), "");
    }

    // A watch ends at the first failure, with the one line.
    Child watch({VORNCTL_BIN, "-c", std::to_string(control_), "-w", "1", "get", "decker"},
                testsupport::program_env(home_.path()), home_.path());
    ASSERT_TRUE(testsupport::wait_until([&] { return !watch.out().empty(); }, 20s));
    sim_->kill_now();
    EXPECT_EQ(watch.wait(20s), 1);
    // The round after the kill finds nothing listening; on a busy machine
    // the kill may come in the middle of a round instead.
    const std::string err = watch.err();
    EXPECT_TRUE(err.find("vornctl: tcpip: connect() failed") == 0 ||
                err == "vornctl: the server closed the connection\n")
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
