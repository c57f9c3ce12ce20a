// The control channel of the real headless simulator, over loopback: its
// commands, the faults a command client then sees, the history, the clocks,
// and what bad input and hostile clients do (nothing to anyone else).
#include "tests/support/client.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Client;
using testsupport::free_port;
using testsupport::json_number;
using testsupport::json_strings;
using testsupport::observe;
using testsupport::resident_kb;
using testsupport::Seen;
using testsupport::socket_count;
using testsupport::thread_count;
using testsupport::TempDir;

namespace {

const std::string kOk = R"({"ok":true})";
const std::string kFrame = "08  00 00  00 00 !!\r\n";  // start state

std::string error(const std::string &what) { return R"({"error":")" + what + "\"}"; }

std::string repeated(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

// One reply line on a control connection, however long: the bytes up to its
// LF and with it, or what came before a close or the limit. Bytes after the
// LF (the next replies) stay in `more` for the next call.
std::string receive_reply(int fd, std::string &more, std::chrono::milliseconds limit = 30s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<char> buf(1 << 16);
    for (size_t looked = 0;;) {
        if (size_t lf = more.find('\n', looked); lf != std::string::npos) {
            std::string line = more.substr(0, lf + 1);
            more.erase(0, lf + 1);
            return line;
        }
        looked = more.size();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        more.append(buf.data(), static_cast<size_t>(n));
    }
    return std::exchange(more, {});
}

// 0 when a connection to the loopback port is taken, else the errno of the connect.
int connect_error(uint16_t port)
{
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = testsupport::loopback(port);
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
}

// The CPU seconds (user and system) a process has used so far, -1 when
// /proc cannot tell.
double cpu_seconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t name_end = stat.rfind(')');  // the program's name may hold blanks
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int i = 3; i < 14; ++i)  // state .. cmajflt, fields 3 to 13
        fields >> skipped;
    long user = -1, system = -1;
    if (!(fields >> user >> system))
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Control : public ::testing::Test {
protected:
    // Starts vornsim -X with a command port and, when `option`, -c with a
    // control port; returns once it is ready for clients.
    void start(std::vector<std::string> extra = {}, Child::Env env = {}, bool option = true)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), extra, env};
        launch.control_port = option;
        sim_ = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim_->port();
        // Without the option, a port that nothing listens on.
        control_ = option ? sim_->control_port() : testsupport::fresh_port();
        ASSERT_TRUE(sim_->ready()) << sim_->err();
    }
    // One control request on the test's own control connection; the reply without its LF.
    std::string ask(const std::string &line) { return testsupport::ask(ctl_, control_, line); }
    int vornctl(std::vector<std::string> args, std::string &out, std::string &err)
    {
        return testsupport::run_vornctl(VORNCTL_BIN, home_.path(), args, out, err);
    }
    // The command port still answers as it always does.
    void expect_command_port_unchanged()
    {
        Client c;
        ASSERT_TRUE(c.connect(port_, 10s));
        EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
        EXPECT_EQ(c.request("C"), kFrame);
    }

    TempDir home_;
    uint16_t port_ = 0, control_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
    Client ctl_;
};

TEST_F(Control, CommandsAndTheirReplies)
{
    start({}, {{"VORNSIM_SEED", "5"}});
    const std::string names = " (get, set, freeze, run, step, fault, faults, time, history, reset, power, record)";
    struct {
        std::string line, reply;
    } cases[] = {
        {"reset", kOk},
        {"get",
         R"({"decker":0,"prism":0,"decker_plus":0,"decker_minus":0,"prism_plus":0,"prism_minus":0,)"
         R"("shutter_open":0,"shutter_closed":1,"lamp_hc":0,"lamp_neon":0,"lamp_hear":0,"error_rate":1,)"
         R"("error_count":0,"power":1,"frozen":false,"time_scale":1,"connections":0,"requests":0,"c_commands":0,)"
         R"("simulated_errors":0,"faults_fired":0,"quits":0})"},
        {"get decker", R"({"decker":0})"},
        {"get shutter_closed", R"({"shutter_closed":1})"},
        {"get decker\r", R"({"decker":0})"},
        {" \tget\t decker ", R"({"decker":0})"},
        {"set decker 1023", kOk},
        {"get decker", R"({"decker":1023})"},
        {"set prism 0", kOk},
        {"set decker 1024", error("decker takes a whole number in 0..1023")},
        {"set decker -1", error("decker takes a whole number in 0..1023")},
        {"set decker 5x", error("decker takes a whole number in 0..1023")},
        {"set decker 99999999999999999999", error("decker takes a whole number in 0..1023")},
        // A number is the whole word, every byte of it.
        {std::string("set decker 7\0junk", 17), error("decker takes a whole number in 0..1023")},
        {"set decker \v7", error("decker takes a whole number in 0..1023")},
        {std::string("set lamp_hc 1\0", 14), error("lamp_hc takes a whole number in 0..1")},
        {"set lamp_hc 2", error("lamp_hc takes a whole number in 0..1")},
        {"set error_rate 0", error("error_rate takes a whole number in 1..2147483647")},
        {"set error_rate 3", kOk},
        {"get error_rate", R"({"error_rate":3})"},
        {"set error_count 1", error("error_count cannot be set")},
        {"set frozen 1", error("frozen cannot be set")},
        {"set requests 0", error("requests cannot be set")},
        {"set colour 1", error("unknown name 'colour'")},
        {"get colour", error("unknown name 'colour'")},
        {"set decker", error("usage: set NAME VALUE")},
        {"set decker 1 2", error("usage: set NAME VALUE")},
        {"get decker prism", error("usage: get [NAME]")},
        {"freeze", kOk},
        {"get frozen", R"({"frozen":true})"},
        {"freeze now", error("usage: freeze")},
        {"run", kOk},
        {"get frozen", R"({"frozen":false})"},
        {"step", error("usage: step N")},
        {"step 0", error("step takes a number of passes in 1..100000")},
        {"step 100001", error("step takes a number of passes in 1..100000")},
        {std::string("step 1\0x", 8), error("step takes a number of passes in 1..100000")},
        {"step 1", kOk},
        {"time 0.01", kOk},
        {"get time_scale", R"({"time_scale":0.01})"},
        {"time 1000", kOk},
        {"time 0.0009", error("time takes a factor from 0.001 to 1000")},
        {"time 1000.5", error("time takes a factor from 0.001 to 1000")},
        {"time nan", error("time takes a factor from 0.001 to 1000")},
        {"time fast", error("time takes a factor from 0.001 to 1000")},
        {"time 0x1p9", error("time takes a factor from 0.001 to 1000")},
        {"time 0x10", error("time takes a factor from 0.001 to 1000")},
        {"time inf", error("time takes a factor from 0.001 to 1000")},
        {"time \f2", error("time takes a factor from 0.001 to 1000")},
        {std::string("time 2\0x", 8), error("time takes a factor from 0.001 to 1000")},
        {"time 1e2", kOk},
        {"get time_scale", R"({"time_scale":100})"},
        {"time .5", kOk},
        {"time", error("usage: time FACTOR")},
        {"time 1", kOk},
        {"fault error", kOk},
        {"fault delay 250", kOk},
        {"fault garble", kOk},
        {"faults", R"(["error","delay 250","garble"])"},
        {"fault delay", error("fault delay takes milliseconds in 0..60000")},
        {"fault delay 60001", error("fault delay takes milliseconds in 0..60000")},
        {"fault delay -1", error("fault delay takes milliseconds in 0..60000")},
        {std::string("fault delay 5\0x", 15), error("fault delay takes milliseconds in 0..60000")},
        {"fault drop now", error("fault drop takes no argument")},
        {"fault clear now", error("fault clear takes no argument")},
        {"fault flood", error("unknown fault 'flood' (error, silence, delay MS [jitter J], drop, garble, "
                              "split N [GAP_MS], truncate K, reset, clear)")},
        {"fault", error("usage: fault KIND [ARG...] [on C] [after N] [times N | always | chance P]")},
        // Every kind's arguments and the repetition words, each checked whole.
        {"fault delay 5 jitter", error("fault delay takes jitter milliseconds in 0..60000")},
        {"fault delay 5 jitter 60001", error("fault delay takes jitter milliseconds in 0..60000")},
        {"fault delay 5 jitter 3x", error("fault delay takes jitter milliseconds in 0..60000")},
        {"fault delay jitter 5", error("fault delay takes milliseconds in 0..60000")},
        {"fault delay 5 6", error("usage: fault delay MS [jitter J] [on C] [after N] [times N | always | chance P]")},
        {"fault delay 5 jitter 1 2",
         error("usage: fault delay MS [jitter J] [on C] [after N] [times N | always | chance P]")},
        {"fault split", error("fault split takes pieces in 2..1000")},
        {"fault split 1", error("fault split takes pieces in 2..1000")},
        {"fault split 1001", error("fault split takes pieces in 2..1000")},
        {"fault split 3 10001", error("fault split takes gap milliseconds in 0..10000")},
        {"fault split 3 -1", error("fault split takes gap milliseconds in 0..10000")},
        {"fault split 3 20 5", error("usage: fault split N [GAP_MS] [on C] [after N] [times N | always | chance P]")},
        {"fault split 3 jitter 5",
         error("usage: fault split N [GAP_MS] [on C] [after N] [times N | always | chance P]")},
        {"fault truncate", error("fault truncate takes bytes in 0..8191")},
        {"fault truncate 8192", error("fault truncate takes bytes in 0..8191")},
        {std::string("fault truncate 5\0", 17), error("fault truncate takes bytes in 0..8191")},
        {"fault reset 1", error("fault reset takes no argument")},
        {"fault drop jitter 5", error("fault drop takes no argument")},
        {"fault error times 0", error("times takes a count in 1..1000000")},
        {"fault error times 1000001", error("times takes a count in 1..1000000")},
        {"fault error times", error("times takes a count in 1..1000000")},
        {"fault error times 2x", error("times takes a count in 1..1000000")},
        {"fault error chance 0", error("chance takes a probability above 0 and at most 1")},
        {"fault error chance 1.5", error("chance takes a probability above 0 and at most 1")},
        {"fault error chance -0.5", error("chance takes a probability above 0 and at most 1")},
        {"fault error chance nan", error("chance takes a probability above 0 and at most 1")},
        {"fault error chance", error("chance takes a probability above 0 and at most 1")},
        {"fault error always 3", error("usage: fault error [on C] [after N] [times N | always | chance P]")},
        {"fault error times 2 3", error("usage: fault error [on C] [after N] [times N | always | chance P]")},
        {"fault error times 2 always", error("fault takes one repetition: [times N | always | chance P]")},
        {"fault error always always", error("fault takes one repetition: [times N | always | chance P]")},
        {"fault error chance 0.5 times 2", error("fault takes one repetition: [times N | always | chance P]")},
        {"fault clear always", error("fault clear takes no argument")},
        {"fault always", error("unknown fault 'always' (error, silence, delay MS [jitter J], drop, garble, "
                               "split N [GAP_MS], truncate K, reset, clear)")},
        {"power", error("usage: power on | power off [MS]")},
        {"power up", error("usage: power on | power off [MS]")},
        {"power on 5", error("usage: power on | power off [MS]")},
        {"power off 0", error("power off takes milliseconds in 1..3600000")},
        {"power off 3600001", error("power off takes milliseconds in 1..3600000")},
        {"power off 5x", error("power off takes milliseconds in 1..3600000")},
        {"power off 1 2", error("usage: power on | power off [MS]")},
        {"set power 0", error("power cannot be set")},
        {"get power", R"({"power":1})"},
        {"faults", R"(["error","delay 250","garble"])"},
        // Each entry with what is left of it: a plain string when queued without repetition.
        {"fault split 3", kOk},
        {"fault split 4 0 times 3", kOk},
        {"fault delay +200 jitter 050 always", kOk},
        {"fault drop chance 0.25", kOk},
        {"fault truncate 5 times 1", kOk},
        {"fault reset chance 1", kOk},
        {"faults", R"(["error","delay 250","garble","split 3 20",{"fault":"split 4 0","times":3},)"
                   R"({"fault":"delay 200 jitter 50","times":"always"},{"fault":"drop","chance":0.25},)"
                   R"({"fault":"truncate 5","times":1},{"fault":"reset","chance":1}])"},
        {"fault clear", kOk},
        {"faults", "[]"},
        {"history", "[]"},
        {"history 1001", error("history takes a count in 0..1000")},
        {"history -1", error("history takes a count in 0..1000")},
        {std::string("history 3\0x", 11), error("history takes a count in 0..1000")},
        {"history 0", "[]"},
        // A seed that is not a whole decimal number changes nothing.
        {"fault error", kOk},
        {"reset 12x", error("reset takes a seed, a whole decimal number")},
        {"reset 1.5", error("reset takes a seed, a whole decimal number")},
        {"reset 0x10", error("reset takes a seed, a whole decimal number")},
        {"reset 99999999999999999999", error("reset takes a seed, a whole decimal number")},
        {"reset 1 2", error("usage: reset [SEED]")},
        {"get decker", R"({"decker":1023})"},
        {"get error_rate", R"({"error_rate":3})"},
        {"faults", R"(["error"])"},
        {"reset -7", kOk},
        {"faults", "[]"},
        {"set decker 5", kOk},
        {"reset", kOk},
        {"get decker", R"({"decker":0})"},
        {"get error_rate", R"({"error_rate":1})"},
        {"", error("empty request")},
        {" \t ", error("empty request")},
        {"GET", error("unknown command 'GET'" + names)},
        {"quit", error("unknown command 'quit'" + names)},
        {std::string("g\0t", 3), error(R"(unknown command 'g\u0000t')" + names)},
        {"\x01\x7f\xc3\xa9\"\\", error(R"(unknown command '\u0001\u007f\u00c3\u00a9\"\\')" + names)},
        {std::string(70, 'x'), error("unknown command '" + std::string(64, 'x') + "...'" + names)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.line), c.reply) << "line: " << c.line;
}

TEST_F(Control, SetShowsInTheNextStatusFrameAndResetRestoresTheStart)
{
    start();
    EXPECT_EQ(ask("set shutter_open 1"), kOk);
    EXPECT_EQ(ask("set decker 300"), kOk);
    EXPECT_EQ(ask("set prism 5"), kOk);
    EXPECT_EQ(ask("set lamp_neon 1"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    // The frame shows the lamp from the C word itself (Neon on), the rest from set.
    EXPECT_EQ(c.request("C0010"), "1a  01 2c  00 05 !!\r\n");
    EXPECT_EQ(ask("get lamp_neon"), R"({"lamp_neon":1})");
    EXPECT_EQ(ask("set shutter_closed 0"), kOk);
    EXPECT_EQ(c.request("C"), "10  01 2c  00 05 !!\r\n");
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(c.request("C"), kFrame);
}

TEST_F(Control, ResetRunsTheMotionAgainAfterAFreeze)
{
    start();
    EXPECT_EQ(ask("freeze"), kOk);
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(ask("get frozen"), R"({"frozen":false})");
    EXPECT_EQ(ask("set decker_plus 1"), kOk);
    EXPECT_TRUE(testsupport::wait_until([&] { return json_number(ask("get decker"), "decker") > 0; }));
}

TEST_F(Control, CountersFollowTheCommandPort)
{
    // At this rate virtually every "C" reply is a simulated error.
    start({"-e", "1000000"});
    EXPECT_EQ(ask("reset"), kOk);
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
        for (int i = 0; i < 4; ++i)
            c.request("C");
    }
    Client second;
    ASSERT_TRUE(second.connect(port_));
    EXPECT_EQ(ask("fault error"), kOk);
    EXPECT_EQ(second.request("C"), "asdf !!\r\n");
    std::string got = ask("get");
    EXPECT_EQ(json_number(got, "connections"), 2) << got;
    EXPECT_EQ(json_number(got, "requests"), 6) << got;
    EXPECT_EQ(json_number(got, "c_commands"), 5) << got;
    EXPECT_EQ(json_number(got, "faults_fired"), 1) << got;
    // The fault replaced a reply that was a simulated error anyway.
    EXPECT_EQ(json_number(got, "simulated_errors"), 5) << got;
    EXPECT_EQ(json_number(got, "error_count"), 5) << got;
    EXPECT_EQ(ask("reset"), kOk);
    got = ask("get");
    for (const char *name :
         {"connections", "requests", "c_commands", "simulated_errors", "faults_fired", "error_count"})
        EXPECT_EQ(json_number(got, name), 0) << name << " in " << got;
    // The error rate the program started with comes back.
    EXPECT_EQ(json_number(got, "error_rate"), 1000000);
}

// "quits" counts the "Quit" requests carried out, whatever a fault did to
// their reply: the program then ends once the line is free, a reset or not.
TEST_F(Control, QuitsCountsTheQuitsCarriedOut)
{
    start();
    EXPECT_EQ(ask("reset"), kOk);
    long requests = 0;
    auto quits_once_counted = [&](long sent) {
        requests += sent;
        EXPECT_TRUE(testsupport::wait_until([&] { return json_number(ask("get requests"), "requests") == requests; }));
        return json_number(ask("get quits"), "quits");
    };
    // A broken line keeps it from being carried out; other words are no "Quit".
    for (const char *fault : {"drop", "reset"}) {
        EXPECT_EQ(ask(std::string("fault ") + fault), kOk);
        Client c;
        ASSERT_TRUE(c.connect(port_));
        ASSERT_TRUE(c.send("Quit"));
        EXPECT_EQ(c.receive_line(), "") << fault;
        EXPECT_EQ(quits_once_counted(1), 0) << fault;
    }
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        for (const char *word : {"quit", "Quit\r", "Quits", "xQuit", "C Quit"})
            c.request(word);
        EXPECT_EQ(quits_once_counted(5), 0);
    }
    expect_command_port_unchanged();
    requests += 2;

    Client held;
    ASSERT_TRUE(held.connect(port_));
    EXPECT_EQ(held.request(" \tQuit\nnow"), "ok\r\n");
    EXPECT_EQ(quits_once_counted(1), 1);
    EXPECT_EQ(ask("fault silence"), kOk);
    ASSERT_TRUE(held.send("Quit"));
    EXPECT_EQ(quits_once_counted(1), 2);
    EXPECT_EQ(ask("fault delay 50"), kOk);
    EXPECT_EQ(held.request("Quit"), "ok\r\n");
    EXPECT_EQ(quits_once_counted(1), 3);
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(ask("get quits"), R"({"quits":0})");
    EXPECT_TRUE(sim_->running());
    held.close();
    EXPECT_EQ(sim_->wait(20s), 0);
}

// A request is counted and kept in the history in one step, when its reply
// is ready: one that a reset overtakes belongs wholly to the time after it.
TEST_F(Control, ARequestTheResetOvertakesCountsWhollyAfterIt)
{
    start();
    EXPECT_EQ(ask("fault delay 1000"), kOk);  // time enough for the control lines below
    Client c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.send("C"));
    // The fault has left the queue: the request is under way.
    ASSERT_TRUE(testsupport::wait_until([&] { return ask("faults") == "[]"; }));
    EXPECT_EQ(ask("reset"), kOk);
    std::string got = ask("get");
    for (const char *name : {"requests", "c_commands", "faults_fired"})
        EXPECT_EQ(json_number(got, name), 0) << name << " in " << got;
    EXPECT_EQ(ask("history"), "[]");

    EXPECT_EQ(c.receive_line(10s), kFrame);
    got = ask("get");
    for (const char *name : {"requests", "c_commands", "faults_fired"})
        EXPECT_EQ(json_number(got, name), 1) << name << " in " << got;
    std::string history = ask("history");
    EXPECT_EQ(json_strings(history, "request"), std::vector<std::string>{"C"});
    EXPECT_EQ(json_strings(history, "fault"), std::vector<std::string>{"delay"});
}

// Every fault as vornctl, a command client, sees it, how each of its options
// shows a reply that goes wrong, and what the history keeps of each (what
// the client got).
TEST_F(Control, EveryFaultAsACommandClientSeesIt)
{
    start();
    const std::string frame = kFrame.substr(0, kFrame.size() - 2), garbled = frame.substr(0, frame.size() - 5);
    struct {
        std::string fault;
        std::vector<std::string> request;
        int status;
        std::string out, err;
    } cases[] = {
        {"error", {"C"}, 0, "asdf !!\n", ""},
        {"garble", {"C"}, 0, "08  00 00  00 \n", ""},
        {"silence", {"-t", "1", "version"}, 1, "", "vornctl: tcpip: timed out\n"},
        {"drop", {"version"}, 1, "", "vornctl: the server closed the connection\n"},
        {"delay 300", {"version"}, 0, "2016-09-12\n", ""},
        // Only a plain one-shot delay goes by the short name; one with jitter, even 0, by its text.
        {"delay 10 jitter 0", {"version"}, 0, "2016-09-12\n", ""},
        // A "C" request whose reply is neither a frame nor a simulated error.
        {"garble", {"-d", "version", "C"}, 0, "2016-09-12\n" + garbled + "\n  not a status frame\n", ""},
        {"garble", {"-s", "C", "version"}, 2, garbled + "\n2016-09-12\n", ""},
        {"garble",
         {"-j", "C"},
         0,
         R"({"request":"C","reply":")" + garbled +
             R"(","not_a_frame":true})"
             "\n",
         ""},
        {"", {"-d", "-s", "C"}, 0, frame + "\n  shutter=closed hc=off neon=off hear=off decker=0 prism=0\n", ""},
        // A reply cut short by a close is no reply.
        {"truncate 4", {"version"}, 1, "", "vornctl: the server closed the connection\n"},
        {"reset", {"version"}, 1, "", "vornctl: the server closed the connection\n"},
        // Fractions of a second, neither cut to none nor rounded up to one.
        {"", {"-t", "0.5", "C"}, 0, frame + "\n", ""},
        {"", {"-t", "0.1", "version"}, 0, "2016-09-12\n", ""},  // the shortest limit is one
        {"delay 900", {"-t", "0.2", "version"}, 1, "", "vornctl: tcpip: timed out\n"},
    };
    EXPECT_EQ(ask("reset"), kOk);
    // The faults' own delays and the limits count here, not the 100 ms of
    // each "C" reply: 10 ms, which a limit cut to nothing still misses.
    EXPECT_EQ(ask("time 0.1"), kOk);
    for (auto &c : cases) {
        if (!c.fault.empty()) {
            EXPECT_EQ(ask("fault " + c.fault), kOk);
        }
        std::vector<std::string> args = {"-p", std::to_string(port_)};
        args.insert(args.end(), c.request.begin(), c.request.end());
        std::string out, err;
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(vornctl(args, out, err), c.status) << c.fault;
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(out, c.out) << c.fault;
        EXPECT_EQ(err, c.err) << c.fault;
        if (c.fault == "delay 300") {
            EXPECT_GE(took, 300ms);
        }
        if (c.fault == "delay 900") {
            EXPECT_GE(took, 200ms) << "the limit is 0.2 s, not less";
        }
        EXPECT_EQ(ask("faults"), "[]") << c.fault;
    }
    const std::string date = "2016-09-12\r\n";
    const std::vector<std::string> kept = {
        "asdf !!\r\n",    garbled + "\r\n", "",     "", date,   date, date, garbled + "\r\n", garbled + "\r\n", date,
        garbled + "\r\n", kFrame,           "2016", "", kFrame, date, date};
    // The last delay's reply is kept once it is ready, after its client has gone.
    std::string history;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return json_strings(history = ask("history 1000"), "reply").size() >= kept.size(); }));
    EXPECT_EQ(json_strings(history, "fault"),
              (std::vector<std::string>{"error", "garble", "silence", "drop", "delay", "delay 10 jitter 0", "garble",
                                        "garble", "garble", "truncate 4", "reset", "delay"}));
    EXPECT_EQ(json_strings(history, "reply"), kept);
    EXPECT_EQ(json_number(ask("get faults_fired"), "faults_fired"), 12);
    expect_command_port_unchanged();

    // The stop word's echo has no CR LF and the server closes after it: still
    // a whole reply (last: the command port is gone after it).
    std::string out, err;
    EXPECT_EQ(vornctl({"-p", std::to_string(port_), "NFXRhvzvoa"}, out, err), 0);
    EXPECT_EQ(out, "NFXRhvzvoa\n");
    EXPECT_EQ(err, "");
}

// A client that has its whole split reply finds the request in the
// history and the counters at once, as after any other reply: the last piece
// goes out only once the request is kept. The test and the simulator share
// one core, so that the client, woken by that piece, may well run before the
// server thread goes on.
TEST_F(Control, ASplitReplyHadWholeIsKeptAlready)
{
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    start();  // its threads inherit the core
    Client client;
    ASSERT_TRUE(client.connect(port_));
    int missed = 0;
    for (long i = 1; i <= 200; ++i) {
        ASSERT_EQ(ask("fault split 2 0"), kOk);
        ASSERT_EQ(client.request("version"), "2016-09-12\r\n");
        if (ask("get requests") != R"({"requests":)" + std::to_string(i) + "}")
            ++missed;
    }
    EXPECT_EQ(missed, 0);
    sched_setaffinity(0, sizeof before, &before);
}

// The faults that break the framing or the line, each as a real client sees
// it: the pieces of its receives and their gaps, the bytes before a close,
// a reset; and what the history keeps (what the client got).
TEST_F(Control, EveryLineFaultAsARealClientSeesIt)
{
    start();
    EXPECT_EQ(ask("reset"), kOk);
    struct {
        std::string fault, request;
        std::vector<std::string> pieces;  // each receive (one entry: the bytes in any number of receives)
        Seen::End end;
        int error;
        double least_span_ms;  // from the first receive to the last
        bool carried_out;      // the request's H-C lamp is on afterwards
    } cases[] = {
        {"split 3 200", "C01", {"0c  00 ", "00  00 ", "00 !!\r\n"}, Seen::reply, 0, 2 * 150, true},
        // As many pieces as there are bytes at most: twelve, 50 ms apart.
        {"split 1000 50", "version", {"2016-09-12\r\n"}, Seen::reply, 0, 11 * 50 * 0.75, false},
        // Twelve bytes in five pieces: the first two take a byte more.
        {"split 5 200", "version", {"201", "6-0", "9-", "12", "\r\n"}, Seen::reply, 0, 4 * 150, false},
        {"truncate 5", "C01", {"0c  0"}, Seen::closed, 0, 0, true},
        {"truncate 8191", "version", {"2016-09-12\r"}, Seen::closed, 0, 0, false},
        {"truncate 0", "C01", {}, Seen::closed, 0, 0, true},
        {"reset", "C01", {}, Seen::failed, ECONNRESET, 0, false},
    };
    std::vector<std::string> faults, replies;
    long carried = 0;
    for (auto &c : cases) {
        EXPECT_EQ(ask("set lamp_hc 0"), kOk);
        EXPECT_EQ(ask("fault " + c.fault), kOk);
        Client client;
        ASSERT_TRUE(client.connect(port_));
        Seen seen = observe(client.fd(), c.request);
        if (c.pieces.size() == 1)
            EXPECT_EQ(seen.whole(), c.pieces[0]) << c.fault;
        else
            EXPECT_EQ(seen.pieces, c.pieces) << c.fault;
        EXPECT_EQ(seen.end, c.end) << c.fault;
        EXPECT_EQ(seen.error, c.error) << c.fault;
        if (seen.at_ms.size() > 1) {
            EXPECT_GE(seen.at_ms.back() - seen.at_ms.front(), c.least_span_ms) << c.fault;
        }
        EXPECT_EQ(ask("get lamp_hc"), c.carried_out ? R"({"lamp_hc":1})" : R"({"lamp_hc":0})") << c.fault;
        faults.push_back(c.fault);
        replies.push_back(c.end == Seen::failed ? "" : seen.whole());
        carried += c.carried_out;
    }
    const long n = static_cast<long>(std::size(cases));
    std::string history = ask("history " + std::to_string(n));
    EXPECT_EQ(json_strings(history, "fault"), faults);
    EXPECT_EQ(json_strings(history, "reply"), replies);
    std::string got = ask("get");
    EXPECT_EQ(json_number(got, "faults_fired"), n) << got;
    EXPECT_EQ(json_number(got, "requests"), n) << got;
    EXPECT_EQ(json_number(got, "c_commands"), carried) << got;
    EXPECT_EQ(ask("faults"), "[]");
    expect_command_port_unchanged();
}

// times N counts down, always stays, chance passes the request on when its
// draw fails; an error or garble waits for a "C" and holds back what is
// behind it; 1000 entries of any kind at most.
TEST_F(Control, RepeatedFaultsCountDownHoldBackAndClear)
{
    start({}, {{"VORNSIM_SEED", "9"}});
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_EQ(ask("fault error times 3"), kOk);
    EXPECT_EQ(ask("fault truncate 2"), kOk);
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    for (const char *left : {R"([{"fault":"error","times":2},"truncate 2"])",
                             R"([{"fault":"error","times":1},"truncate 2"])", R"(["truncate 2"])"}) {
        EXPECT_EQ(c.request("C"), "asdf !!\r\n");
        EXPECT_EQ(ask("faults"), left);
    }
    Seen cut = observe(c.fd(), "version");
    EXPECT_EQ(cut.whole(), "20");
    EXPECT_EQ(cut.end, Seen::closed);

    // An always entry fires on every request and holds back what is behind it.
    EXPECT_EQ(ask("fault delay 0 always"), kOk);
    EXPECT_EQ(ask("fault drop"), kOk);
    ASSERT_TRUE(c.connect(port_));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(ask("faults"), R"([{"fault":"delay 0","times":"always"},"drop"])");
    EXPECT_EQ(json_strings(ask("history 3"), "fault"), std::vector<std::string>(3, "delay 0"));
    EXPECT_EQ(ask("fault clear"), kOk);
    EXPECT_EQ(ask("faults"), "[]");

    // A chance entry whose draw fails lets the request go on to the next entry.
    EXPECT_EQ(ask("fault truncate 1 chance 0.000000001"), kOk);
    EXPECT_EQ(ask("fault error"), kOk);
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    EXPECT_EQ(ask("faults"), R"([{"fault":"truncate 1","chance":1e-09}])");
    EXPECT_EQ(ask("fault clear"), kOk);

    // A garble that meets a simulated error waits with its count whole.
    EXPECT_EQ(ask("fault garble times 2"), kOk);
    EXPECT_EQ(ask("set error_rate 1000000"), kOk);
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    EXPECT_EQ(ask("faults"), R"([{"fault":"garble","times":2}])");
    EXPECT_EQ(ask("set error_rate 1"), kOk);
    EXPECT_EQ(c.request("C"), "08  00 00  00 \r\n");
    EXPECT_EQ(c.request("C"), "08  00 00  00 \r\n");
    EXPECT_EQ(ask("faults"), "[]");
    std::string got = ask("get");
    EXPECT_EQ(json_number(got, "faults_fired"), 3 + 1 + 3 + 1 + 2) << got;

    // The queue holds 1000 entries, whatever their kind.
    const char *kinds[] = {
        "error", "silence times 2", "delay 5 jitter 5", "drop always", "garble chance 0.5", "split 2", "truncate 3",
        "reset"};
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ask(std::string("fault ") + kinds[i % 8]), kOk);
    for (const char *kind : kinds)
        EXPECT_EQ(ask(std::string("fault ") + kind), error("fault queue full (1000 faults)")) << kind;
    EXPECT_EQ(ask("fault clear"), kOk);
    EXPECT_EQ(ask("faults"), "[]");
}

// "on C" and "after N" come after a kind's own words and before its
// repetition, in either order, each at most once; the queue shows them in
// the form's order, numbers as read.
TEST_F(Control, AimedFaultLinesAreAcceptedOrRefusedWhole)
{
    start();
    const std::string tail = " [on C] [after N] [times N | always | chance P]";
    const std::string after_range = error("after takes a count in 0..1000000");
    struct {
        std::string line, reply;
    } cases[] = {
        {"fault reset after 2", kOk},
        {"fault drop on C times 3", kOk},
        {"fault delay 500 jitter 100 on C chance 0.2", kOk},
        {"fault split 3 after +04 on C always", kOk},
        {"fault error on C after 0", kOk},  // on C is an error's own already: accepted all the same
        {"fault truncate 5 after 1000000", kOk},
        {"fault delay 0 on C", kOk},
        {"faults",
         R"(["reset after 2",{"fault":"drop on C","times":3},{"fault":"delay 500 jitter 100 on C","chance":0.2},)"
         R"({"fault":"split 3 20 on C after 4","times":"always"},"error on C after 0","truncate 5 after 1000000",)"
         R"("delay 0 on C"])"},
        {"fault clear", kOk},
        {"fault", error("usage: fault KIND [ARG...]" + tail)},
        {"fault drop on", error("on takes C")},
        {"fault drop on c", error("on takes C")},
        {"fault drop on C01", error("on takes C")},
        {"fault drop on version times 2", error("on takes C")},
        {"fault drop after", after_range},
        {"fault drop after -1", after_range},
        {"fault drop after 1000001", after_range},
        {"fault drop after 2x", after_range},
        {std::string("fault drop after 2\0", 19), after_range},
        {"fault drop after on C", after_range},
        {"fault drop on C on C", error("usage: fault drop" + tail)},
        {"fault drop after 1 on C after 1", error("usage: fault drop" + tail)},
        {"fault drop times 2 on C", error("usage: fault drop" + tail)},
        {"fault drop always after 1", error("usage: fault drop" + tail)},
        {"fault delay 5 on C jitter 3", error("usage: fault delay MS [jitter J]" + tail)},
        {"fault split 3 on C 20", error("usage: fault split N [GAP_MS]" + tail)},
        {"fault delay on C", error("fault delay takes milliseconds in 0..60000")},
        {"fault drop now on C", error("fault drop takes no argument")},
        {"fault drop on C after 1 chance 0", error("chance takes a probability above 0 and at most 1")},
        {"fault drop on C after 1 times 2 always", error("fault takes one repetition: [times N | always | chance P]")},
        {"fault on C", error("unknown fault 'on' (error, silence, delay MS [jitter J], drop, garble, "
                             "split N [GAP_MS], truncate K, reset, clear)")},
        {"fault clear on C", error("fault clear takes no argument")},
        {"faults", "[]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.line), c.reply) << "line: " << c.line;
}

// An entry aimed "on C" lets every other request pass untouched and fires
// on the next "C"; one queued "after N" lets the first N requests it applies
// to pass. Either way the entries behind it wait meanwhile. The queue and the
// history name an entry as queued.
TEST_F(Control, AimedFaultsFireOnTheRightRequests)
{
    start();
    EXPECT_EQ(ask("time 0.01"), kOk);
    const std::string frame = "0c  00 00  00 00 !!\r\n";  // after the C01 requests below
    struct Step {
        const char *request;
        std::string reply;
        Seen::End end = Seen::reply;
        std::string fired = "";   // the fault the history names for it, if any
        std::string faults = "";  // the queue after it, where it matters
    };
    struct {
        std::vector<const char *> queued;
        std::vector<Step> steps;
    } cases[] = {
        // A plain one-shot delay goes by its short name, one aimed by its text.
        {{"fault truncate 3 on C", "fault delay 0", "fault delay 0 on C"},
         {{"version", "2016-09-12\r\n", Seen::reply, "", R"(["truncate 3 on C","delay 0","delay 0 on C"])"},
          {"version", "2016-09-12\r\n"},
          {"C01", "0c ", Seen::closed, "truncate 3 on C", R"(["delay 0","delay 0 on C"])"},
          {"version", "2016-09-12\r\n", Seen::reply, "delay", R"(["delay 0 on C"])"},
          {"version", "2016-09-12\r\n"},
          {"C01", frame, Seen::reply, "delay 0 on C", "[]"}}},
        {{"fault reset after 2"},
         {{"version", "2016-09-12\r\n", Seen::reply, "", R"(["reset after 2"])"},
          {"C01", frame},
          {"version", "", Seen::failed, "reset after 2", "[]"}}},
        // An error applies to "C" requests only: "after" counts those alone.
        {{"fault error after 1"},
         {{"version", "2016-09-12\r\n"},
          {"C01", frame},
          {"version", "2016-09-12\r\n"},
          {"C01", "asdf !!\r\n", Seen::reply, "error after 1", "[]"}}},
        {{"fault truncate 3 on C after 1 times 2", "fault silence"},
         {{"version", "2016-09-12\r\n"},
          {"C01", frame, Seen::reply, "", R"([{"fault":"truncate 3 on C after 1","times":2},"silence"])"},
          {"version", "2016-09-12\r\n"},
          {"C01", "0c ", Seen::closed, "truncate 3 on C after 1",
           R"([{"fault":"truncate 3 on C after 1","times":1},"silence"])"},
          {"C01", "0c ", Seen::closed, "truncate 3 on C after 1", R"(["silence"])"},
          {"version", "", Seen::silent, "silence", "[]"}}},
    };
    for (const auto &c : cases) {
        for (const char *line : c.queued)
            EXPECT_EQ(ask(line), kOk) << line;
        Client client;
        for (const auto &step : c.steps) {
            const std::string where = std::string(c.queued[0]) + ", " + step.request + " for \"" + step.reply + "\"";
            if (client.fd() < 0) {
                ASSERT_TRUE(client.connect(port_)) << where;
            }
            Seen seen = observe(client.fd(), step.request, step.end == Seen::silent ? 500ms : 10s);
            EXPECT_EQ(seen.whole(), step.reply) << where;
            EXPECT_EQ(seen.end, step.end) << where;
            if (step.end != Seen::reply)
                client.close();
            std::vector<std::string> fired = json_strings(ask("history 1"), "fault");
            EXPECT_EQ(fired, step.fired.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.fired})
                << where;
            if (!step.faults.empty()) {
                EXPECT_EQ(ask("faults"), step.faults) << where;
            }
        }
        EXPECT_EQ(ask("faults"), "[]") << c.queued[0];
    }
}

// A chance entry aimed at "C" draws only on the "C" requests it applies to,
// and only once its "after" has let its requests pass: the same seed faults
// the same requests, and "after 2" shifts the very same draws by two "C"s.
TEST_F(Control, AimedChanceRepeatsUnderTheSeed)
{
    start();
    // One mark a request: '.' passed, 'x' fired.
    auto run = [&](const char *seed, const std::string &fault) {
        std::string marks;
        EXPECT_EQ(ask(std::string("reset ") + seed), kOk);
        EXPECT_EQ(ask("time 0.01"), kOk);
        EXPECT_EQ(ask(fault), kOk);
        Client c;
        EXPECT_TRUE(c.connect(port_));
        for (int i = 0; i < 40; ++i) {
            bool status = i % 2 == 1;
            EXPECT_EQ(c.request(status ? "C" : "version"), status ? kFrame : "2016-09-12\r\n") << i;
            marks += json_strings(ask("history 1"), "fault").empty() ? '.' : 'x';
        }
        return marks;
    };
    auto on_c = [](const std::string &marks) {
        std::string c_marks;
        for (size_t i = 1; i < marks.size(); i += 2)
            c_marks += marks[i];
        return c_marks;
    };
    const std::string fault = "fault delay 0 on C chance 0.5";
    std::string first = run("31", fault), again = run("31", fault), other = run("32", fault);
    std::string late = run("31", "fault delay 0 on C after 2 chance 0.5");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    for (const auto &marks : {first, other, late})
        for (size_t i = 0; i < marks.size(); i += 2)
            EXPECT_EQ(marks[i], '.') << marks << " at " << i;  // "version" is never faulted
    size_t fired = std::count(first.begin(), first.end(), 'x');
    EXPECT_GT(fired, 0u) << first;
    EXPECT_LT(fired, 20u) << first;
    EXPECT_EQ(on_c(late), ".." + on_c(first).substr(0, 18));
}

// chance and jitter draw from a stream of their own derived from the seed:
// the same seed faults the same requests with the same delays, another seed
// others, and the motion and simulated errors stay as in a run without them.
TEST_F(Control, ChanceAndJitterRepeatUnderTheSeedAndDrawNothingElse)
{
    struct Run {
        const char *seed = "";
        bool faults = false;
        std::vector<std::string> replies, fired;
        std::vector<long> simulated_errors, decker;
        std::vector<double> delays_ms;
    } runs[4];
    const std::pair<const char *, bool> setups[] = {{"77", false}, {"77", true}, {"77", true}, {"78", true}};
    for (size_t i = 0; i < std::size(runs); ++i)
        std::tie(runs[i].seed, runs[i].faults) = setups[i];
    for (auto &run : runs) {
        start({}, {{"VORNSIM_SEED", run.seed}});
        for (const char *line : {"freeze", "time 0.01", "set error_rate 3"})
            EXPECT_EQ(ask(line), kOk);
        Client c;
        ASSERT_TRUE(c.connect(port_));
        if (run.faults) {
            EXPECT_EQ(ask("fault delay 150 jitter 150 times 4"), kOk);
            for (int i = 0; i < 4; ++i) {
                auto begun = std::chrono::steady_clock::now();
                EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
                run.delays_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
            }
            EXPECT_EQ(ask("fault error chance 0.4"), kOk);
            EXPECT_EQ(ask("fault garble chance 0.4"), kOk);
        }
        for (int i = 0; i < 16; ++i) {
            run.replies.push_back(c.request("C00000001"));  // the decker moving up
            EXPECT_EQ(ask("step 1"), kOk);
            std::string state = ask("get");
            run.simulated_errors.push_back(json_number(state, "simulated_errors"));
            run.decker.push_back(json_number(state, "decker"));
        }
        for (const auto &name : json_strings(ask("history 1000"), "fault"))
            if (name != "delay 150 jitter 150")
                run.fired.push_back(name);
        c.close();
        sim_->kill_now();
        ctl_.close();
    }
    const Run &plain = runs[0], &first = runs[1], &again = runs[2], &other = runs[3];
    EXPECT_EQ(first.replies, again.replies);
    EXPECT_EQ(first.fired, again.fired);
    EXPECT_NE(first.replies, other.replies);
    EXPECT_GT(first.fired.size(), 0u);
    EXPECT_LT(first.fired.size(), 16u);
    bool delays_differ = false;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_LE(first.delays_ms[i], 300 + 100) << i;
        EXPECT_NEAR(first.delays_ms[i], again.delays_ms[i], 60) << i;
        delays_differ = delays_differ || std::abs(first.delays_ms[i] - other.delays_ms[i]) > 100;
    }
    EXPECT_TRUE(delays_differ);
    EXPECT_EQ(first.simulated_errors, plain.simulated_errors);
    EXPECT_EQ(first.decker, plain.decker);
    EXPECT_GT(plain.simulated_errors.back(), 0);
}

// The unit goes dark: its connection closed, connects refused, the motion
// stopped; it comes back as after a restart with its positions, by itself
// after the time asked for, and with "reset". A program stop while dark is clean.
TEST_F(Control, PowerCycle)
{
    start();
    for (const char *line : {"freeze", "set decker 300", "set prism 5", "set shutter_open 1", "set error_rate 1000000"})
        EXPECT_EQ(ask(line), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_EQ(c.request("C01000001"), "asdf !!\r\n");  // H-C lamp on, the decker moving up
    EXPECT_EQ(c.request("C01000001"), "asdf !!\r\n");
    EXPECT_EQ(ask("set error_rate 1"), kOk);
    EXPECT_EQ(json_number(ask("get"), "error_count"), 2);

    EXPECT_EQ(ask("power off"), kOk);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(connect_error(port_), ECONNREFUSED);
    std::string dark = ask("get");
    const std::pair<const char *, long> restarted[] = {
        {"decker", 300},     {"prism", 5},          {"lamp_hc", 0},     {"decker_plus", 0},
        {"shutter_open", 0}, {"shutter_closed", 1}, {"error_count", 0}, {"error_rate", 1},
    };
    for (auto [name, value] : restarted)
        EXPECT_EQ(json_number(dark, name), value) << name << " in " << dark;
    EXPECT_EQ(json_number(dark, "power"), 0);
    EXPECT_EQ(ask("power off"), kOk);  // dark already: nothing changes
    EXPECT_EQ(connect_error(port_), ECONNREFUSED);
    EXPECT_EQ(ask("power on"), kOk);
    EXPECT_EQ(ask("power on"), kOk);
    std::string back = ask("get");
    for (auto [name, value] : restarted)
        EXPECT_EQ(json_number(back, name), value) << name << " in " << back;
    EXPECT_EQ(json_number(back, "power"), 1);
    ASSERT_TRUE(c.connect(port_, 0ms));
    EXPECT_EQ(c.request("C"), "08  01 2c  00 05 !!\r\n");

    // By itself after the time asked for.
    auto off = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("power off 300"), kOk);
    EXPECT_EQ(connect_error(port_), ECONNREFUSED);
    EXPECT_TRUE(testsupport::wait_until([&] { return connect_error(port_) == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - off, 290ms);
    EXPECT_EQ(ask("get power"), R"({"power":1})");
    EXPECT_EQ(json_strings(ask("history"), "event"),
              (std::vector<std::string>{"power off", "power on", "power off", "power on"}));

    // A request in hand is cut at once: the power comes back without waiting for its delay.
    EXPECT_EQ(ask("fault delay 20000"), kOk);
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.send("version"));
    ASSERT_TRUE(testsupport::wait_until([&] { return ask("faults") == "[]"; }));
    auto cut = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("power off"), kOk);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(ask("power on"), kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 10s);

    // A reset is a fresh start, which is on.
    EXPECT_EQ(ask("power off 3600000"), kOk);
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(ask("get power"), R"({"power":1})");
    EXPECT_EQ(ask("history"), "[]");
    expect_command_port_unchanged();

    EXPECT_EQ(ask("power off"), kOk);
    kill(sim_->pid(), SIGTERM);
    EXPECT_EQ(sim_->wait(20s), 0);
}

// A "C" reply never comes before its 100 ms of the clock, counted from the
// request's arrival (after the send began): on the plain command port, and
// under the control channel at any scale, frozen or not.
TEST_F(Control, CReplyNeverComesBeforeItsDelay)
{
    using Clock = std::chrono::steady_clock;
    auto expect_delays = [&](double least_ms, const std::string &what) {
        Client client;
        ASSERT_TRUE(client.connect(port_));
        for (int i = 0; i < 3; ++i) {
            auto sent = Clock::now();
            EXPECT_EQ(client.request("C"), kFrame) << what;
            double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            EXPECT_GE(took_ms, least_ms) << what;
        }
    };
    start({}, {}, false);
    expect_delays(100, "without the control channel");
    start();
    struct {
        const char *setup;
        double least_ms;
    } cases[] = {
        {"time 1", 100}, {"time 0.01", 1}, {"time 2.5", 250}, {"freeze", 250}, {"time 0.5", 50}, {"run", 50},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ask(c.setup), kOk);
        expect_delays(c.least_ms, c.setup);
    }
}

// A power-off cuts whatever the request in hand waits for: the 100 ms of a
// "C" (slowed here to 100 s) as well as a fault's delay. Its client gets no
// reply, which the history keeps as "", the power comes back, by hand or by
// itself, as soon as the port listens again, and no other control client
// waits on the switch meanwhile. A fault taken for a "C" cut in its delay
// had no reply to change: it waits for the next request.
TEST_F(Control, PowerOffCutsTheWaitOfTheRequestInHand)
{
    start();
    struct {
        std::vector<std::string> setup;
        const char *request, *under_way, *under_way_reply, *off, *faults_left;
    } cases[] = {
        // First, in a fresh process whose queue was never cleared.
        {{"time 1000"}, "C01", "get lamp_hc", R"({"lamp_hc":1})", "power off", "[]"},
        {{"time 1000", "fault error"}, "C01", "get lamp_hc", R"({"lamp_hc":1})", "power off 200", R"(["error"])"},
        {{"fault delay 60000"}, "version", "faults", "[]", "power off", "[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup.back() + ", " + c.off);
        for (const auto &line : c.setup)
            EXPECT_EQ(ask(line), kOk);
        Client client;
        ASSERT_TRUE(client.connect(port_));
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(testsupport::wait_until([&] { return ask(c.under_way) == c.under_way_reply; }));
        auto off = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(c.off), kOk);
        EXPECT_EQ(client.receive(1, 10s), "");
        EXPECT_TRUE(client.closed_by_peer(0ms));
        bool by_hand = std::string(c.off) == "power off";
        if (by_hand) {
            ASSERT_TRUE(ctl_.send("power on\n"));
        }
        Client other;
        ASSERT_TRUE(other.connect(control_));
        ASSERT_TRUE(other.send("get decker\n"));
        EXPECT_EQ(other.receive_lines(1, 10s), "{\"decker\":0}\n");
        if (by_hand) {
            EXPECT_EQ(ctl_.receive_lines(1, 10s), kOk + "\n");
        } else {
            EXPECT_TRUE(testsupport::wait_until([&] { return ask("get power") == R"({"power":1})"; }));
        }
        // The wait left uncut would take 60 s or 100 s.
        EXPECT_LT(std::chrono::steady_clock::now() - off, 20s);
        std::string history = ask("history");
        EXPECT_EQ(json_strings(history, "request").back(), c.request);
        EXPECT_EQ(json_strings(history, "reply").back(), "");
        EXPECT_EQ(json_strings(history, "event"), (std::vector<std::string>{"power off", "power on"}));
        EXPECT_EQ(ask("faults"), c.faults_left);
        EXPECT_EQ(ask("reset"), kOk);
        expect_command_port_unchanged();
    }
}

// A signal ends the program within its grace however long the request in
// hand would have waited: here a "C" slowed to 100 s, then a power cycle.
TEST_F(Control, ASignalAfterAPowerCycleEndsTheProgramWithinItsGrace)
{
    start();
    EXPECT_EQ(ask("time 1000"), kOk);
    Client client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send("C01"));
    ASSERT_TRUE(testsupport::wait_until([&] { return ask("get lamp_hc") == R"({"lamp_hc":1})"; }));
    EXPECT_EQ(ask("power off"), kOk);
    ASSERT_TRUE(ctl_.send("power on\n"));
    ASSERT_EQ(kill(sim_->pid(), SIGTERM), 0);
    // The grace is 5 s; the "C" would hold the end back by 100 s.
    EXPECT_EQ(sim_->wait(15s), 0);
}

// While another program holds the command port the unit cannot come back:
// "power on" (and "reset", which powers on first) says so and changes
// nothing, and the power stays off until a later "power on" finds the port
// free. The automatic power-on tries again until it is free.
TEST_F(Control, PowerStaysOffWhileAnotherProgramHoldsTheCommandPort)
{
    start();
    const std::string held = error("command port " + std::to_string(port_) +
                                   " is in use by another program: the power stays off");
    base::UniqueFd holder;
    auto take_port = [&] {
        holder.reset(testsupport::listen_on_all(port_));
        return holder.valid();
    };
    EXPECT_EQ(ask("power off"), kOk);
    ASSERT_TRUE(testsupport::wait_until(take_port));
    EXPECT_EQ(ask("fault silence"), kOk);
    EXPECT_EQ(ask("power on"), held);
    EXPECT_EQ(ask("reset"), held);
    EXPECT_EQ(ask("get power"), R"({"power":0})");
    EXPECT_EQ(ask("faults"), R"(["silence"])");
    holder.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ask("get power"), R"({"power":0})");
    EXPECT_EQ(connect_error(port_), ECONNREFUSED);
    EXPECT_EQ(ask("power on"), kOk);
    EXPECT_EQ(ask("get power"), R"({"power":1})");
    EXPECT_EQ(ask("fault clear"), kOk);
    expect_command_port_unchanged();

    EXPECT_EQ(ask("power off 1000"), kOk);
    ASSERT_TRUE(testsupport::wait_until(take_port));
    std::this_thread::sleep_for(1500ms);  // past the automatic power-on's time
    EXPECT_EQ(ask("get power"), R"({"power":0})");
    holder.reset();
    EXPECT_TRUE(testsupport::wait_until([&] { return ask("get power") == R"({"power":1})"; }));
    expect_command_port_unchanged();
    EXPECT_EQ(json_strings(ask("history"), "event"),
              (std::vector<std::string>{"power off", "power on", "power off", "power on"}));
}

// A "power on" by hand also ends the wait for an automatic one: the control
// thread then sleeps as before, where it would spin on a time long past.
TEST_F(Control, PowerOnByHandForgetsTheAutomaticOne)
{
    start();
    EXPECT_EQ(ask("power off 300"), kOk);
    EXPECT_EQ(ask("power on"), kOk);
    std::this_thread::sleep_for(500ms);  // past the time it was to come back
    double before = cpu_seconds(sim_->pid());
    std::this_thread::sleep_for(1500ms);
    double used = cpu_seconds(sim_->pid()) - before;
    ASSERT_GE(before, 0);
    // Idle it takes a few milliseconds; spinning, most of the 1.5 s.
    EXPECT_LT(used, 0.5);
    EXPECT_EQ(json_strings(ask("history"), "event"), (std::vector<std::string>{"power off", "power on"}));
}

TEST_F(Control, FaultsFireInOrderOnePerRequest)
{
    start();
    for (const char *f : {"fault error", "fault silence", "fault garble", "fault drop"})
        EXPECT_EQ(ask(f), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    // "error" waits for a "C" command, and everything queued after it waits too.
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    // Silence: no reply at all, and the connection stays.
    ASSERT_TRUE(c.send("version"));
    EXPECT_EQ(c.receive(1, 500ms), "");
    // "garble" waits for a status frame.
    EXPECT_EQ(c.request("version"), "2016-09-12\r\n");
    EXPECT_EQ(c.request("C"), "08  00 00  00 \r\n");
    EXPECT_EQ(ask("faults"), R"(["drop"])");
    // Dropped: closed without a reply, and the request is not carried out.
    ASSERT_TRUE(c.send("C01"));
    EXPECT_TRUE(c.closed_by_peer(10s));
    EXPECT_EQ(ask("get lamp_hc"), R"({"lamp_hc":0})");
    EXPECT_EQ(ask("faults"), "[]");
    expect_command_port_unchanged();
}

// A "garble" waits for a status frame: a simulated error goes out whole and
// the fault stays queued for the next good reply.
TEST_F(Control, GarbleWaitsPastASimulatedError)
{
    start({}, {{"VORNSIM_SEED", "5"}});
    EXPECT_EQ(ask("set error_rate 1000"), kOk);
    EXPECT_EQ(ask("fault garble"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    EXPECT_EQ(ask("faults"), R"(["garble"])");
    EXPECT_EQ(ask("set error_rate 1"), kOk);
    EXPECT_EQ(c.request("C"), "08  00 00  00 \r\n");
    EXPECT_EQ(ask("faults"), "[]");
}

// A garble given back after a simulated error goes back to its place in the
// queue, and not at all when the queue was cleared (by "fault clear" or
// "reset") during the delay of its "C".
TEST_F(Control, AGarbleGivenBackKeepsItsPlaceAndStaysGoneAfterAClear)
{
    // At this rate virtually every "C" reply is a simulated error, after a reset too.
    start({"-e", "1000000"});
    Client c;
    ASSERT_TRUE(c.connect(port_));
    EXPECT_EQ(ask("fault garble"), kOk);
    EXPECT_EQ(ask("fault silence"), kOk);
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    EXPECT_EQ(ask("faults"), R"(["garble","silence"])");
    EXPECT_EQ(ask("fault clear"), kOk);
    for (const char *clear : {"fault clear", "reset"}) {
        EXPECT_EQ(ask("time 10"), kOk);  // a "C" waits 1 s: time enough for the clear
        EXPECT_EQ(ask("fault garble"), kOk);
        ASSERT_TRUE(c.send("C"));
        // Taken as the request arrived: it is in its delay.
        ASSERT_TRUE(testsupport::wait_until([&] { return ask("faults") == "[]"; })) << clear;
        EXPECT_EQ(ask(clear), kOk);
        EXPECT_EQ(c.receive_line(10s), "asdf !!\r\n") << clear;
        EXPECT_EQ(ask("faults"), "[]") << clear;
    }
}

// The command word is the first word: blanks, tabs and line feeds before a
// "C" word make it no less a "C" command, for the faults and the counters.
TEST_F(Control, ACommandWordAfterBlanksIsACCommand)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(port_));
    long counted = 0;
    for (const char *request : {" C0100000", "\tC", "\n \tC01"}) {
        EXPECT_EQ(ask("fault error"), kOk);
        EXPECT_EQ(c.request(request), "asdf !!\r\n") << request;
        EXPECT_EQ(json_number(ask("get c_commands"), "c_commands"), ++counted) << request;
        EXPECT_EQ(ask("faults"), "[]") << request;
    }
}

TEST_F(Control, FrozenStepsGiveTheSamePositionsForTheSameSeed)
{
    std::vector<std::string> runs[2];
    for (auto &positions : runs) {
        start({}, {{"VORNSIM_SEED", "4242"}});
        for (const char *line : {"freeze", "set decker_plus 1", "set prism_plus 1"})
            EXPECT_EQ(ask(line), kOk);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(ask("get decker"), R"({"decker":0})") << "frozen";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ask("step 10"), kOk);
            positions.push_back(ask("get decker") + ask("get prism"));
        }
        std::string last = ask("get");
        // Ten passes move the decker 1..7 and the prism 1..17 steps each.
        EXPECT_GE(json_number(last, "decker"), 30);
        EXPECT_LE(json_number(last, "decker"), 210);
        EXPECT_GE(json_number(last, "prism"), 30);
        EXPECT_LE(json_number(last, "prism"), 510);
        sim_->kill_now();
        ctl_.close();
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// With a seed each axis has its own sequence of steps: it moves alike pass by
// pass whether the other axis moves too and simulated errors are drawn or not.
// Under a seed, frozen, the passes come out the same however they are
// grouped into steps: "step N" makes exactly N of them.
TEST_F(Control, StepMakesExactlyNPasses)
{
    std::vector<std::vector<int>> groupings = {std::vector<int>(30, 1), {2, 28}};
    std::vector<long> after[2];  // the decker after each step
    for (size_t run = 0; run < 2; ++run) {
        start({}, {{"VORNSIM_SEED", "4242"}});
        for (const char *line : {"freeze", "set decker_plus 1"})
            EXPECT_EQ(ask(line), kOk);
        for (int n : groupings[run]) {
            EXPECT_EQ(ask("step " + std::to_string(n)), kOk);
            after[run].push_back(json_number(ask("get decker"), "decker"));
        }
        sim_->kill_now();
        ctl_.close();
    }
    ASSERT_EQ(after[0].size(), 30u);
    ASSERT_EQ(after[1].size(), 2u);
    EXPECT_EQ(after[1][0], after[0][1]);
    EXPECT_EQ(after[1][1], after[0][29]);
    // One pass moves the decker 1 to 7 steps.
    for (size_t i = 0; i < after[0].size(); ++i) {
        long moved = after[0][i] - (i ? after[0][i - 1] : 0);
        EXPECT_TRUE(moved >= 1 && moved <= 7) << "step " << i << " moved " << moved;
    }
}

TEST_F(Control, EachAxisStepsAlikeWhateverElseDraws)
{
    struct Run {
        std::vector<const char *> flags;
        const char *command;  // a "C" word sent before every pass, or none
        std::vector<long> decker, prism;
    } runs[] = {
        {{"set decker_plus 1"}, nullptr, {}, {}},
        {{"set prism_plus 1"}, nullptr, {}, {}},
        {{"set decker_plus 1", "set prism_plus 1"}, "C00000101", {}, {}},
    };
    for (auto &run : runs) {
        start({"-e", "3"}, {{"VORNSIM_SEED", "4242"}});
        EXPECT_EQ(ask("freeze"), kOk);
        EXPECT_EQ(ask("time 0.01"), kOk);  // the "C" replies count here, not their 100 ms
        for (const char *line : run.flags)
            EXPECT_EQ(ask(line), kOk);
        Client c;
        ASSERT_TRUE(c.connect(port_, 10s));
        for (int pass = 0; pass < 12; ++pass) {
            if (run.command)
                c.request(run.command);
            EXPECT_EQ(ask("step 1"), kOk);
            std::string state = ask("get");
            run.decker.push_back(json_number(state, "decker"));
            run.prism.push_back(json_number(state, "prism"));
        }
        c.close();
        sim_->kill_now();
        ctl_.close();
    }
    EXPECT_EQ(runs[2].decker, runs[0].decker);
    EXPECT_EQ(runs[2].prism, runs[1].prism);
    EXPECT_GE(runs[0].decker.back(), 12);
    EXPECT_GE(runs[1].prism.back(), 12);
}

TEST_F(Control, TimeScaleSpeedsUpAndSlowsTheClocks)
{
    start();
    EXPECT_EQ(ask("time 0.01"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(c.request("C"), kFrame);
    // 10 s at the normal pace; a generous bound against a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    // A second of passes in about 10 ms: the decker runs far beyond where ten
    // passes (at most 70 steps) would take it.
    EXPECT_EQ(ask("set decker_plus 1"), kOk);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(json_number(ask("get decker"), "decker"), 100);

    // Slowed down, a "C" reply would take 100 s; a reset brings the normal pace back at once.
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(ask("time 1000"), kOk);
    ASSERT_TRUE(c.send("C"));
    EXPECT_EQ(c.receive(1, 300ms), "");
    EXPECT_EQ(ask("reset"), kOk);
    EXPECT_EQ(c.receive_line(10s), kFrame);
}

TEST_F(Control, HistoryHoldsTheExactBytes)
{
    start();
    EXPECT_EQ(ask("reset"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    std::vector<std::string> sent, replies;
    for (int b = 1; b < 256; ++b) {
        sent.push_back(std::string("q") + static_cast<char>(b) + "\"\\z");
        replies.push_back(c.request(sent.back()));
    }
    std::string history = ask("history 1000");
    EXPECT_EQ(json_strings(history, "request"), sent);
    EXPECT_EQ(json_strings(history, "reply"), replies);
    // Only printable ASCII travels unescaped.
    for (unsigned char ch : history)
        ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
    EXPECT_EQ(json_strings(ask("history"), "request"), std::vector<std::string>(sent.end() - 20, sent.end()));
    EXPECT_EQ(json_strings(ask("history 3"), "request"), std::vector<std::string>(sent.end() - 3, sent.end()));

    // At most 1000 are kept: the oldest go first.
    for (int i = 0; i < 1005; ++i) {
        std::string request = "r";
        request += std::to_string(i);
        ASSERT_EQ(c.request(request), "-Eunknown command '" + request + "'\r\n");
    }
    auto kept = json_strings(ask("history 1000"), "request");
    ASSERT_EQ(kept.size(), 1000u);
    EXPECT_EQ(kept.front(), "r5");
    EXPECT_EQ(kept.back(), "r1004");
}

TEST_F(Control, AbsentWithoutTheOptionAndTheEnvironmentVariable)
{
    // Sockets of the simulator once the probe's connection has closed.
    auto sockets = [&](int expected) {
        for (int i = 0; i < 100 && socket_count(sim_->pid()) != expected; ++i)
            std::this_thread::sleep_for(20ms);
        return socket_count(sim_->pid());
    };
    start({}, {}, false);
    // Just the main thread and the server thread (a sanitizer may add one of
    // its own), just the command port.
    int threads = thread_count(sim_->pid());
#ifndef VORNSIM_SANITIZED
    EXPECT_EQ(threads, 2);
#endif
    EXPECT_EQ(sockets(1), 1);
    EXPECT_FALSE(ctl_.connect(control_, 0ms));
    sim_->kill_now();

    // The variable starts it: one thread and one listening socket more ...
    uint16_t by_variable = free_port();
    start({}, {{"VORNSIM_CONTROL_PORT", std::to_string(by_variable)}}, false);
    EXPECT_EQ(thread_count(sim_->pid()), threads + 1);
    EXPECT_EQ(sockets(2), 2);
    Client c;
    ASSERT_TRUE(c.connect(by_variable));
    ASSERT_TRUE(c.send("get decker\n"));
    EXPECT_EQ(c.receive_lines(1), "{\"decker\":0}\n");
    sim_->kill_now();
    // ... and the option wins over it.
    start({}, {{"VORNSIM_CONTROL_PORT", std::to_string(by_variable)}});
    EXPECT_EQ(ask("get decker"), R"({"decker":0})");
    EXPECT_FALSE(Client().connect(by_variable, 0ms));
    sim_->kill_now();
    // -c 0 is no channel, whatever the variable says.
    start({"-c", "0"}, {{"VORNSIM_CONTROL_PORT", std::to_string(by_variable)}}, false);
    EXPECT_EQ(thread_count(sim_->pid()), threads);
    EXPECT_EQ(sockets(1), 1);
}

TEST_F(Control, BadCommandLinesAreRefused)
{
    uint16_t busy = free_port();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(busy);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    std::string port = std::to_string(free_port());
    struct {
        std::vector<std::string> args;
        Child::Env env;
        std::string message;
    } cases[] = {
        {{"-c", "abc"}, {}, "Vorn-Simulator: control port 'abc' is not a number in 0..65535\n"},
        {{"-c", "65536"}, {}, "Vorn-Simulator: control port '65536' is not a number in 0..65535\n"},
        {{"-c", "-1"}, {}, "Vorn-Simulator: control port '-1' is not a number in 0..65535\n"},
        {{"-c", " 5"}, {}, "Vorn-Simulator: control port ' 5' is not a number in 0..65535\n"},
        {{"-c", "5 "}, {}, "Vorn-Simulator: control port '5 ' is not a number in 0..65535\n"},
        {{},
         {{"VORNSIM_CONTROL_PORT", " 7"}},
         "Vorn-Simulator: VORNSIM_CONTROL_PORT ' 7' is not a number in 0..65535\n"},
        {{},
         {{"VORNSIM_CONTROL_PORT", "7 "}},
         "Vorn-Simulator: VORNSIM_CONTROL_PORT '7 ' is not a number in 0..65535\n"},
        {{"-c"}, {}, "Vorn-Simulator: option '-c' unknown or parameter missing\n"},
        {{},
         {{"VORNSIM_CONTROL_PORT", "12x"}},
         "Vorn-Simulator: VORNSIM_CONTROL_PORT '12x' is not a number in 0..65535\n"},
        {{"-p", port, "-c", port}, {}, "Vorn-Simulator: control port " + port + " is also the command port\n"},
        {{"-c", std::to_string(busy)},
         {},
         "Vorn-Simulator: control port " + std::to_string(busy) + ": bind() failed (Address already in use)\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-p", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), args, c.env};
        launch.command_port = false;
        testsupport::Simulator sim(launch);
        EXPECT_EQ(sim.wait(10s), 1) << c.message;
        std::string err = sim.err();
        ASSERT_GE(err.size(), c.message.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.message.size()), c.message);
    }
    close(holder);
}

TEST_F(Control, LinesOfAnyShapeGetOneReplyEach)
{
    start();
    std::string too_long = error("line longer than 1024 bytes");
    std::string get_padded = "get decker" + std::string(1014, ' ');  // 1024 bytes
    struct {
        std::string sent;
        std::string replies;
    } cases[] = {
        {get_padded + "\n", "{\"decker\":0}\n"},
        {get_padded + "\r\n", "{\"decker\":0}\n"},
        {get_padded + " \n", too_long + "\n"},
        {std::string(100000, 'x') + "\nget prism\n", too_long + "\n{\"prism\":0}\n"},
        {"get decker\nget prism\r\nfreeze\nrun\n", "{\"decker\":0}\n{\"prism\":0}\n" + kOk + "\n" + kOk + "\n"},
        {"\n\n", error("empty request") + "\n" + error("empty request") + "\n"},
        // Replies to more than the output room holds: the rest are answered
        // as the room frees, with no more input to wake the channel.
        {repeated("get decker\n", 1000), repeated("{\"decker\":0}\n", 1000)},
    };
    for (auto &c : cases) {
        Client client;
        ASSERT_TRUE(client.connect(control_));
        std::thread sender([&] { client.send(c.sent); });
        size_t lines = static_cast<size_t>(std::count(c.replies.begin(), c.replies.end(), '\n'));
        EXPECT_EQ(client.receive_lines(lines, 10s), c.replies) << c.sent.substr(0, 40);
        sender.join();
        // And the connection goes on.
        ASSERT_TRUE(client.send("get decker\n"));
        EXPECT_EQ(client.receive_lines(1), "{\"decker\":0}\n");
    }
    // A last line without its LF is answered once the client has sent all.
    Client last;
    ASSERT_TRUE(last.connect(control_));
    ASSERT_TRUE(last.send("get prism"));
    shutdown(last.fd(), SHUT_WR);
    EXPECT_EQ(last.receive_lines(1), "{\"prism\":0}\n");
    EXPECT_TRUE(last.closed_by_peer());
}

TEST_F(Control, HostileClientsDisturbNobodyElse)
{
    start();
    // A history whose full reply runs to about a megabyte.
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        std::string binary;
        for (int b = 128; b < 255; ++b)
            binary += static_cast<char>(b);
        for (int i = 0; i < 1000; ++i)
            ASSERT_FALSE(c.request(binary).empty());
    }
    // One that asks and asks but never reads.
    Client sink;
    ASSERT_TRUE(sink.connect(control_));
    std::thread flood([&] {
        for (int i = 0; i < 50; ++i)
            if (!sink.send("history 1000\n"))
                break;
    });
    // Ones that leave, or reset the connection, in the middle of a reply.
    for (int i = 0; i < 5; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(control_));
        ASSERT_TRUE(c.send("history 1000\n"));
        ASSERT_FALSE(c.receive(1000).empty());
        if (i % 2) {
            linger abort{1, 0};
            setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
    }
    // A hundred at once, all answered.
    std::atomic<int> answered{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 100; ++i)
        crowd.emplace_back([&] {
            Client c;
            if (c.connect(control_, 30s) && c.send("get prism\n") && c.receive_lines(1, 30s) == "{\"prism\":0}\n")
                ++answered;
        });
    for (auto &t : crowd)
        t.join();
    EXPECT_EQ(answered.load(), 100);
    EXPECT_EQ(ask("get decker"), R"({"decker":0})");
    expect_command_port_unchanged();
    sink.close();
    flood.join();
    EXPECT_TRUE(sim_->running());
    EXPECT_EQ(ask("get decker"), R"({"decker":0})");
}

// A client that has sent its last request and closed its sending side still
// gets the whole of a long reply, built a piece at a time, before the close.
TEST_F(Control, AHalfClosedClientGetsTheWholeOfALongReply)
{
    start();
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        for (int i = 0; i < 1000; ++i)
            ASSERT_FALSE(c.request(std::string(200, 'r') + std::to_string(i)).empty());
    }
    Client half;
    ASSERT_TRUE(half.connect(control_));
    ASSERT_TRUE(half.send("history 1000\n"));
    ASSERT_EQ(shutdown(half.fd(), SHUT_WR), 0);
    std::string reply = half.receive_lines(1, 30s);
    EXPECT_TRUE(reply.ends_with("}]\n")) << reply.size() << " bytes";
    auto requests = json_strings(reply, "request");
    ASSERT_EQ(requests.size(), 1000u);
    EXPECT_EQ(requests.back(), std::string(200, 'r') + "999");
    EXPECT_TRUE(half.closed_by_peer());
}

// Replies of every length from a kilobyte to 3 MB come whole, and alike to
// every client that asks, one request at a time or many in one write, while
// others sit idle and others come, ask for megabytes and leave in the middle.
TEST_F(Control, LongRepliesArriveWholeWhileClientsComeAndGo)
{
    start();
    // 980 entries of some 3 KB of JSON each (every byte but the name escaped),
    // then 20 short ones: the last N make replies from 1 KB to 3 MB.
    std::vector<std::string> sent;
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        for (int i = 0; i < 1000; ++i) {
            std::string request = "r";
            request += std::to_string(i);
            if (i < 980)
                request.append(250, static_cast<char>(128 + i % 127));
            ASSERT_FALSE(c.request(request).empty());
            sent.push_back(request);
        }
    }
    const int counts[] = {20, 21, 22, 23, 27, 40, 100, 300, 700, 1000};
    std::vector<Client> idle(100);
    for (auto &c : idle)
        ASSERT_TRUE(c.connect(control_));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 1000 && !stop.load(); ++i) {
            Client c;
            if (!c.connect(control_) || !c.send("history 1000\n"))
                continue;
            c.receive(static_cast<size_t>(i % 7) * 1000 + 1, 5s);  // the start of it, up to some 6 KB
            if (i % 2) {
                linger abort{1, 0};
                setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        }
    });
    // The first asks for every size in one write, the others one at a time.
    std::vector<std::vector<std::string>> got(3);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < got.size(); ++r)
        readers.emplace_back([&, r] {
            Client c;
            if (!c.connect(control_))
                return;
            std::string asks, more;
            for (int n : counts)
                asks += "history " + std::to_string(n) + "\n";
            if (r == 0 && !c.send(asks))
                return;
            for (int n : counts) {
                if (r != 0 && !c.send("history " + std::to_string(n) + "\n"))
                    return;
                got[r].push_back(receive_reply(c.fd(), more));
            }
        });
    for (auto &t : readers)
        t.join();
    stop.store(true);
    churn.join();

    ASSERT_EQ(got[0].size(), std::size(counts));
    EXPECT_GT(got[0].front().size(), 1000u);
    EXPECT_GT(got[0].back().size(), 3000000u);
    for (size_t i = 0; i < std::size(counts); ++i) {
        const std::string &reply = got[0][i];
        EXPECT_TRUE(reply.starts_with("[{\"t\":") && reply.ends_with("}]\n"))
            << counts[i] << ": " << reply.size() << " bytes";
        EXPECT_EQ(json_strings(reply, "request"), std::vector<std::string>(sent.end() - counts[i], sent.end()))
            << counts[i];
        for (size_t r = 1; r < got.size(); ++r)
            EXPECT_TRUE(got[r].size() > i && got[r][i] == reply) << "client " << r << ", history " << counts[i];
    }
    // The idle ones are still served.
    for (auto &c : idle) {
        ASSERT_TRUE(c.send("get prism\n"));
        ASSERT_EQ(c.receive_lines(1, 10s), "{\"prism\":0}\n");
    }
    expect_command_port_unchanged();
}

// Clients that ask again and again for a history of megabytes and never read
// hold little of the simulator's memory and nobody else waits for them: a
// long reply is built a piece at a time as it goes out.
TEST_F(Control, ClientsPastTheHundredAndTwentyEighthAreTurnedAway)
{
    start();
    std::vector<Client> admitted(128);
    for (auto &c : admitted) {
        ASSERT_TRUE(c.connect(control_));
        ASSERT_TRUE(c.send("get prism\n"));
        ASSERT_EQ(c.receive_lines(1, 10s), "{\"prism\":0}\n");
    }
    Client more;
    ASSERT_TRUE(more.connect(control_));
    EXPECT_EQ(more.receive_lines(1, 10s), error("too many control clients") + "\n");
    EXPECT_TRUE(more.closed_by_peer(10s));
    // One leaves, and a place is free again (once the channel has seen it go).
    admitted.back().close();
    EXPECT_TRUE(testsupport::wait_until([&] {
        Client c;
        return c.connect(control_) && c.send("get prism\n") && c.receive_lines(1) == "{\"prism\":0}\n";
    }));
    // Places given back anywhere are taken again, and each time the channel
    // is full once more.
    for (size_t k : {admitted.size() - 1, size_t{0}, size_t{63}}) {
        admitted[k].close();
        EXPECT_TRUE(testsupport::wait_until([&] {
            return admitted[k].connect(control_) && admitted[k].send("get prism\n") &&
                   admitted[k].receive_lines(1) == "{\"prism\":0}\n";
        })) << k;
        Client refused;
        ASSERT_TRUE(refused.connect(control_));
        EXPECT_EQ(refused.receive_lines(1, 10s), error("too many control clients") + "\n") << k;
    }
    for (auto &c : admitted) {
        ASSERT_TRUE(c.send("get decker\n"));
        EXPECT_EQ(c.receive_lines(1, 10s), "{\"decker\":0}\n");
    }
}

// The control channel listens on the loopback address alone.
TEST_F(Control, ListensOnLoopbackOnly)
{
    start();
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", control_);
    std::string address;
    std::ifstream table("/proc/" + std::to_string(sim_->pid()) + "/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // Listening sockets are in state 0A; the local address is hex, host order.
        if (fields >> slot >> local >> remote >> state && state == "0A" && local.ends_with(port))
            address = local.substr(0, local.size() - 5);
    }
    EXPECT_EQ(address, "0100007F");
}

TEST_F(Control, ClientsThatNeverReadHoldLittleMemory)
{
    start();
    {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        std::string binary;  // every byte escaped: each entry about 3 KB of JSON
        for (int i = 0; i < 255; ++i)
            binary += static_cast<char>(128 + i % 127);
        for (int i = 0; i < 1000; ++i)
            ASSERT_FALSE(c.request(binary).empty());
    }
    // Connected first, so that with the others it takes the last of the 128 places.
    EXPECT_EQ(ask("get decker"), R"({"decker":0})");
    long before = resident_kb(sim_->pid());
    std::string asks;
    for (int i = 0; i < 20; ++i)
        asks += "history 1000\n";
    std::vector<Client> hostile(127);
    for (auto &c : hostile) {
        ASSERT_TRUE(c.connect(control_));
        int small = 4096;
        setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(c.send(asks));
    }
    // Every one has the start of its first reply: each has been served.
    for (auto &c : hostile) {
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1);
    }
    EXPECT_EQ(ask("get decker"), R"({"decker":0})");
    long after = resident_kb(sim_->pid());
    // Whole replies would be some 3 MB each, 380 MB in all.
    EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";
    expect_command_port_unchanged();
}

TEST_F(Control, ConcurrentDrivingFromEverySide)
{
    // Fast clocks, a command client switching the motion flags, the main loop
    // moving the axes and a control client stepping, setting and resetting:
    // every thread of the program at work on the same state at once.
    start();
    EXPECT_EQ(ask("time 0.001"), kOk);
    std::atomic<bool> stop{false};
    std::thread commands([&] {
        Client c;
        if (!c.connect(port_))
            return;
        for (int i = 0; !stop.load(); ++i)
            c.request(i % 2 ? "C01111111" : "C01010101");
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(ask(i % 3 ? "step 5" : "set decker " + std::to_string(i)), kOk);
        if (i % 50 == 0) {
            EXPECT_EQ(ask("fault garble"), kOk);
        }
        if (i % 100 == 99) {
            EXPECT_EQ(ask("reset"), kOk);
            EXPECT_EQ(ask("time 0.001"), kOk);
        }
        ASSERT_NE(ask("get").find("\"decker\":"), std::string::npos);
    }
    stop.store(true);
    commands.join();
    EXPECT_TRUE(sim_->running());
    EXPECT_EQ(ask("reset"), kOk);
    expect_command_port_unchanged();
    // An orderly end, control clients still connected.
    Client quit;
    ASSERT_TRUE(quit.connect(port_));
    EXPECT_EQ(quit.request("Quit"), "ok\r\n");
    quit.close();
    EXPECT_EQ(sim_->wait(20s), 0);
}

}  // namespace
