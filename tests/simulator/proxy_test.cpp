// The proxy in front of a real unit: a second vornsim stands in for the unit,
// its own control channel showing what reached it; and small hostile units
// written here, on loopback, that misbehave as a broken unit or line would.
// What a driver sees through the proxy, what the proxy's control channel
// does to it and says of it, and what it refuses at start.
#include "protocol/session.h"
#include "tests/support/client.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Client;
using testsupport::json_number;
using testsupport::json_strings;
using testsupport::observe;
using testsupport::Seen;
using testsupport::Simulator;
using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

const std::string kOk = R"({"ok":true})";
const std::string kVersion = "2016-09-12\r\n";
// The unit's frames, frozen with the decker at 300 and the prism at 5, the
// shutter closed: all lamps off, and the H-C lamp on ("C01000000").
const std::string kDark = "08  01 2c  00 05 !!\r\n";
const std::string kHc = "0c  01 2c  00 05 !!\r\n";

std::string error(const std::string &why) { return R"({"error":")" + why + "\"}"; }

// A headless vornsim of the test's own in home, with its control channel;
// null (and a failure) when it is not ready.
std::unique_ptr<Simulator> start(const std::string &home, Strings args, Child::Env env = {})
{
    testsupport::Launch launch{VORNSIM_BIN, home, std::move(args), std::move(env)};
    launch.control_port = true;
    auto sim = std::make_unique<Simulator>(launch);
    if (!sim->ready()) {
        ADD_FAILURE() << "not ready: " << sim->err();
        return nullptr;
    }
    return sim;
}

// The trace line that says why the proxy closed a client's connection.
std::string closing(uint16_t port, const std::string &why)
{
    return "proxy: 127.0.0.1:" + std::to_string(port) + ": " + why + ": closing the client's connection\n";
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Ends a simulator with SIGTERM: its exit status.
int stop(Simulator &sim)
{
    kill(sim.pid(), SIGTERM);
    return sim.wait(10s);
}

// The unit, a vornsim with a seed and its control channel, its positions
// frozen so that its frames repeat; and the proxy's own folder.
class Proxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit_ = start(unit_home_.path(), {}, {{"VORNSIM_SEED", "42"}});
        ASSERT_TRUE(unit_);
        for (const char *line : {"freeze", "set decker 300", "set prism 5"})
            ASSERT_EQ(unit_->ask(line), kOk);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(unit_->port()); }
    std::unique_ptr<Simulator> start_proxy(Strings more = {})
    {
        Strings args = {"--proxy", target()};
        args.insert(args.end(), more.begin(), more.end());
        return start(proxy_home_.path(), args);
    }
    std::string unit_lamp() { return unit_->ask("get lamp_hc"); }
    // The proxy started, and a client of it that has lit the unit's H-C lamp.
    void light_the_lamp_through_a_proxy()
    {
        proxy_ = start_proxy();
        ASSERT_TRUE(proxy_);
        ASSERT_TRUE(client_.connect(proxy_->port()));
        ASSERT_EQ(client_.request("C01000000"), kHc);
    }

    TempDir unit_home_, proxy_home_;
    std::unique_ptr<Simulator> unit_, proxy_;
    Client client_;
};

const std::string kLampOn = R"({"lamp_hc":1})", kLampOff = R"({"lamp_hc":0})";

TEST_F(Proxy, ForwardsEachRequestToTheUnitAndBringsItsReplyBack)
{
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy);
    // Nothing said yet, nothing known.
    EXPECT_EQ(proxy->ask("get decker"), R"({"decker":null})");
    Client c;
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(c.request("C01100000"), "0e  01 2c  00 05 !!\r\n");
    EXPECT_EQ(unit_lamp(), kLampOn);
    EXPECT_EQ(unit_->ask("get lamp_neon"), R"({"lamp_neon":1})");
    EXPECT_EQ(c.request("version"), kVersion);
    // The quoted CR LF comes with the reply, not as one of its own.
    EXPECT_EQ(c.request("version\r\n"), "-Eunknown command 'version\r\n'\r\n");
    EXPECT_EQ(c.request("version"), kVersion);
    // A NUL first: nothing of it is text, and the unit answers that.
    EXPECT_EQ(c.request(std::string("\0x", 2)), "-Eunknown command ''\r\n");

    // What the last frame said; null for what no frame says.
    EXPECT_EQ(proxy->ask("get"),
              R"({"decker":300,"prism":5,"decker_plus":null,"decker_minus":null,"prism_plus":null,)"
              R"("prism_minus":null,"shutter_open":0,"shutter_closed":1,"lamp_hc":1,"lamp_neon":1,"lamp_hear":0,)"
              R"("error_rate":null,"error_count":null,"power":1,"frozen":null,"time_scale":null,"connections":1,)"
              R"("requests":5,"c_commands":1,"simulated_errors":0,"faults_fired":0,"quits":0,"proxy":")" +
                  target() + "\"}");
    EXPECT_EQ(proxy->ask("get prism"), R"({"prism":5})");
    EXPECT_EQ(proxy->ask("get prism_plus"), R"({"prism_plus":null})");
    EXPECT_EQ(proxy->ask("get proxy"), R"({"proxy":")" + target() + "\"}");
    // The unit saw one connection, and has its line back once the client goes.
    EXPECT_EQ(unit_->ask("get connections"), R"({"connections":1})");
    c.close();
    EXPECT_EQ(unit_->request("version"), kVersion);
    // The echo lines as ever.
    const std::string err = proxy->err();
    EXPECT_NE(err.find("handle_tcpip_request(C01100000)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("... 0e  01 2c  00 05 !!\r\n"), std::string::npos) << err;
    EXPECT_NE(err.find("handle_tcpip_request(version)\n... 2016-09-12\r\n"), std::string::npos) << err;
    // Without a control channel the command port forwards just the same.
    TempDir bare_home;
    testsupport::Launch plain{VORNSIM_BIN, bare_home.path(), {"--proxy", target()}};
    Simulator bare(plain);
    ASSERT_TRUE(bare.ready()) << bare.err();
    EXPECT_EQ(bare.request("C00010000"), "09  01 2c  00 05 !!\r\n");
    EXPECT_EQ(unit_->ask("get lamp_hear"), R"({"lamp_hear":1})");
}

TEST_F(Proxy, EveryFaultActsOnTheUnitsReply)
{
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy);
    struct {
        const char *fault;
        Seen::End end;
        std::string bytes;
        const char *named;  // in the history
        bool forwarded;     // the unit carried the request out
        size_t pieces = 0;  // at least this many receives
        double ms = 0;      // and not before
    } cases[] = {
        {"error", Seen::reply, "asdf !!\r\n", "error", true},
        {"garble", Seen::reply, "0c  01 2c  00 \r\n", "garble", true},
        {"split 3 20", Seen::reply, kHc, "split 3 20", true, 2},
        {"truncate 5", Seen::closed, "0c  0", "truncate 5", true},
        {"delay 150", Seen::reply, kHc, "delay", true, 1, 150},
        {"silence", Seen::silent, "", "silence", true},
        {"drop", Seen::closed, "", "drop", false},
        {"reset", Seen::failed, "", "reset", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(unit_->ask("set lamp_hc 0"), kOk);
        long before = json_number(unit_->ask("get requests"), "requests");
        ASSERT_EQ(proxy->ask(std::string("fault ") + c.fault), kOk);
        Client client;
        ASSERT_TRUE(client.connect(proxy->port()));
        Seen seen = observe(client.fd(), "C01000000", 1s);
        EXPECT_EQ(seen.end, c.end);
        EXPECT_EQ(seen.whole(), c.bytes);
        EXPECT_GE(seen.pieces.size(), c.pieces);
        EXPECT_GE(seen.ended_ms, c.ms);
        std::string last = proxy->ask("history 1");
        EXPECT_EQ(json_strings(last, "fault"), Strings{c.named}) << last;
        EXPECT_EQ(json_strings(last, "reply"), Strings{c.bytes}) << last;
        EXPECT_EQ(unit_lamp(), c.forwarded ? kLampOn : kLampOff);
        EXPECT_EQ(json_number(unit_->ask("get requests"), "requests"), before + (c.forwarded ? 1 : 0));
    }
    EXPECT_EQ(json_number(proxy->ask("get faults_fired"), "faults_fired"), 8);
}

TEST_F(Proxy, FaultsAreAimedAndRepeatedAsOnTheSimulator)
{
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy);
    ASSERT_EQ(proxy->ask("fault drop on C after 1 times 2"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(c.request("version"), kVersion);  // not a "C": passes by
    EXPECT_EQ(c.request("C01000000"), kHc);     // let pass: after 1
    EXPECT_EQ(observe(c.fd(), "C", 2s).end, Seen::closed);
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(observe(c.fd(), "C", 2s).end, Seen::closed);
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(c.request("C"), kDark);  // used up
    EXPECT_EQ(proxy->ask("faults"), "[]");
    EXPECT_EQ(json_strings(proxy->ask("history 5"), "fault"), (Strings{"drop on C after 1", "drop on C after 1"}));
    // The dropped ones never reached the unit.
    EXPECT_EQ(json_number(unit_->ask("get requests"), "requests"), 3);

    ASSERT_EQ(proxy->ask("fault garble always"), kOk);
    EXPECT_EQ(c.request("C01000000"), "0c  01 2c  00 \r\n");
    EXPECT_EQ(c.request("version"), kVersion);
    EXPECT_EQ(c.request("C01000000"), "0c  01 2c  00 \r\n");
    ASSERT_EQ(proxy->ask("fault clear"), kOk);
    EXPECT_EQ(c.request("C01000000"), kHc);
}

TEST_F(Proxy, CountsWhatTheLineCarriedAndTheUnitsQuitEndsTheUnitAlone)
{
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy);
    // A unit that all but always errs: its "asdf !!" is a simulated error
    // of the line's too.
    ASSERT_EQ(unit_->ask("set error_rate 1000000"), kOk);
    Client c;
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    ASSERT_EQ(unit_->ask("set error_rate 1"), kOk);
    ASSERT_EQ(proxy->ask("fault error"), kOk);
    EXPECT_EQ(c.request("C"), "asdf !!\r\n");
    EXPECT_EQ(c.request("C"), kDark);
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    EXPECT_EQ(proxy->ask("get requests"), R"({"requests":4})");
    EXPECT_EQ(proxy->ask("get c_commands"), R"({"c_commands":3})");
    EXPECT_EQ(proxy->ask("get simulated_errors"), R"({"simulated_errors":1})");
    EXPECT_EQ(proxy->ask("get faults_fired"), R"({"faults_fired":1})");
    EXPECT_EQ(proxy->ask("get quits"), R"({"quits":1})");
    EXPECT_EQ(json_strings(proxy->ask("history"), "reply"), (Strings{"asdf !!\r\n", "asdf !!\r\n", kDark, "ok\r\n"}));
    // "Quit" is the unit's: it ends once the line lets go; the proxy goes on.
    c.close();
    EXPECT_EQ(unit_->wait(10s), 0);
    EXPECT_TRUE(proxy->running());
    ASSERT_TRUE(c.connect(proxy->port()));
    EXPECT_EQ(observe(c.fd(), "version", 5s).end, Seen::closed);
    EXPECT_EQ(count_of(proxy->err(), closing(unit_->port(), "connect() failed (Connection refused)")), 1u);
    EXPECT_EQ(proxy->ask("get connections"), R"({"connections":2})");
    EXPECT_EQ(stop(*proxy), 0);
}

TEST_F(Proxy, RefusesWhatWouldChangeTheSimulatedState)
{
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy);
    const std::string why = ": not available in proxy mode, the unit's state is its own";
    struct {
        const char *line, *command;
    } cases[] = {
        {"set lamp_hc 1", "set"}, {"set", "set"},     {"freeze", "freeze"},
        {"run", "run"},           {"step 5", "step"}, {"time 0.01", "time"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proxy->ask(c.line), error(c.command + why)) << c.line;
    EXPECT_EQ(unit_lamp(), kLampOff);
    EXPECT_EQ(unit_->ask("get frozen"), R"({"frozen":true})");
    EXPECT_EQ(proxy->ask("get lamp_hc"), R"({"lamp_hc":null})");
}

TEST_F(Proxy, ResetClearsFaultsHistoryAndCountersOnly)
{
    light_the_lamp_through_a_proxy();
    ASSERT_EQ(proxy_->ask("fault silence"), kOk);
    ASSERT_EQ(proxy_->ask("fault delay 100 times 3"), kOk);
    ASSERT_EQ(proxy_->ask("power off"), kOk);
    const std::string unit_before = unit_->ask("get");
    EXPECT_EQ(proxy_->ask("reset"),
              R"({"ok":true,"reset":"faults, history and counters; the unit's state is its own"})");
    EXPECT_EQ(proxy_->ask("faults"), "[]");
    EXPECT_EQ(proxy_->ask("history"), "[]");
    EXPECT_EQ(json_number(proxy_->ask("get requests"), "requests"), 0);
    EXPECT_EQ(json_number(proxy_->ask("get connections"), "connections"), 0);
    // The line stays as it was, the unit's state is untouched and still known.
    EXPECT_EQ(proxy_->ask("get power"), R"({"power":0})");
    EXPECT_EQ(proxy_->ask("get lamp_hc"), kLampOn);
    EXPECT_EQ(unit_->ask("get"), unit_before);
    EXPECT_EQ(proxy_->ask("reset 7"),
              R"({"ok":true,"reset":"faults, history and counters; the unit's state is its own"})");
    EXPECT_EQ(proxy_->ask("reset x"), error("reset takes a seed, a whole decimal number"));
}

TEST_F(Proxy, PowerOffDarkensTheLineWhileTheUnitStaysUp)
{
    light_the_lamp_through_a_proxy();
    ASSERT_EQ(proxy_->ask("power off"), kOk);
    EXPECT_TRUE(client_.closed_by_peer(5s));
    Client refused;
    EXPECT_FALSE(refused.connect(proxy_->port(), 0ms));
    // The unit is on, as it was, and its line is free: the proxy let go of it.
    EXPECT_EQ(unit_->ask("get power"), R"({"power":1})");
    EXPECT_EQ(unit_lamp(), kLampOn);
    EXPECT_EQ(unit_->request("version"), kVersion);
    ASSERT_EQ(proxy_->ask("power on"), kOk);
    ASSERT_TRUE(client_.connect(proxy_->port()));
    EXPECT_EQ(client_.request("version"), kVersion);
    EXPECT_EQ(unit_lamp(), kLampOn);

    // A request in hand when the line goes dark: the wait for the unit is
    // cut at once (here the unit takes 3 s), and no unit failed.
    ASSERT_EQ(unit_->ask("fault delay 3000"), kOk);
    ASSERT_TRUE(client_.send("C"));
    std::this_thread::sleep_for(200ms);  // the request is with the unit
    auto off = Clock::now();
    ASSERT_EQ(proxy_->ask("power off"), kOk);
    EXPECT_TRUE(client_.closed_by_peer(2s));
    EXPECT_LT(Clock::now() - off, 2s);
    ASSERT_EQ(proxy_->ask("power on"), kOk);
    EXPECT_EQ(proxy_->err().find("proxy: "), std::string::npos) << proxy_->err();
    std::string events = proxy_->ask("history");
    EXPECT_EQ(json_strings(events, "event"), (Strings{"power off", "power on", "power off", "power on"})) << events;
    EXPECT_EQ(json_strings(events, "reply"), (Strings{kHc, kVersion, ""})) << events;
}

TEST_F(Proxy, ARecordingNamesTheUnitAndReplaysAgainstItWithoutADifference)
{
    const std::string file = proxy_home_.file("session.jsonl");
    // The unit by its name, looked up once at start.
    const std::string by_name = "localhost:" + std::to_string(unit_->port());
    auto proxy = start(proxy_home_.path(), {"--proxy", by_name, "--record", file});
    ASSERT_TRUE(proxy);
    Client c;
    ASSERT_TRUE(c.connect(proxy->port()));
    const Strings requests = {"C01000000", "version", "C", "bogus"};
    const Strings replies = {kHc, kVersion, kDark, "-Eunknown command 'bogus'\r\n"};
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(c.request(requests[i]), replies[i]);
    c.close();
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(file).find("\"event\":\"close\"") != std::string::npos; }));
    EXPECT_EQ(stop(*proxy), 0);

    VornSession session;
    std::string why;
    ASSERT_TRUE(vorn_session_load(file.c_str(), &session, &why)) << why;
    EXPECT_EQ(session.header.proxy, by_name);
    Strings got;
    for (const auto &e : session.events)
        if (e.kind == VornSessionKind::request)
            got.push_back(e.reply);
    EXPECT_EQ(got, replies);

    std::string out, err;
    int status = testsupport::run_vornctl(VORNCTL_BIN, unit_home_.path(),
                                          {"replay", "-p", std::to_string(unit_->port()), file}, out, err);
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_NE(out.find("4 exchanges, 0 differ"), std::string::npos) << out << err;
}

// A unit that misbehaves, on a loopback port of its own, in a thread of the
// test: it takes a connection at a time, reads a request and does as its
// misbehaviour says, then waits for the proxy to let go. It serves until it
// is destroyed, or 30 s at most.
enum class Misbehaviour {
    slow_bytes,       // a reply a byte at a time, whole within the limit
    no_line_end,      // a reply without its CR LF, then nothing
    past_the_buffer,  // more bytes than the reply buffer holds, none a CR LF
    closes_midway,    // part of a reply, then the close
    resets,           // a TCP reset for the request
    garbage,          // bytes that are no reply, a NUL among them, then CR LF
    silent,           // reads the request and never replies
    closes_at_once,   // ends its side of each connection as it comes
    never_accepts,    // listens, never takes a connection
    refuses,          // a port bound, not listening: connects are refused
    says_more,        // a reply and the start of another, the rest of it later
};

class HostileUnit {
public:
    explicit HostileUnit(Misbehaviour m) : m_(m)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::loopback(0);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        if (m_ != Misbehaviour::refuses)
            listen(listener_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~HostileUnit()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    bool going(Clock::time_point until) const { return !stop_ && Clock::now() < until; }
    // Waits for the socket to be readable, a little at a time so that the
    // end of the test is noticed.
    bool readable(int fd, Clock::time_point until) const
    {
        while (going(until)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    void send_text(int fd, const std::string &text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    void run()
    {
        const auto until = Clock::now() + 30s;
        while (going(until)) {
            if (m_ == Misbehaviour::never_accepts || m_ == Misbehaviour::refuses || !readable(listener_, until)) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            base::UniqueFd conn(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.valid())
                serve(conn.get(), until);
        }
    }
    void serve(int fd, Clock::time_point until)
    {
        // Its end closed but the request still read, so that the close is
        // no reset.
        if (m_ == Misbehaviour::closes_at_once)
            shutdown(fd, SHUT_WR);
        char request[256];
        if (!readable(fd, until) || recv(fd, request, sizeof request, 0) <= 0)
            return;
        switch (m_) {
        case Misbehaviour::slow_bytes:
            for (char byte : kVersion) {
                send_text(fd, std::string(1, byte));
                std::this_thread::sleep_for(20ms);
            }
            break;
        case Misbehaviour::no_line_end:
            send_text(fd, "2016-09-12");
            break;
        case Misbehaviour::past_the_buffer:
            send_text(fd, std::string(9000, 'x'));
            break;
        case Misbehaviour::closes_midway:
            send_text(fd, "08  00");
            return;
        case Misbehaviour::resets: {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return;
        }
        case Misbehaviour::garbage:
            send_text(fd, std::string("\x01\xfe\0junk\r\n", 9));
            break;
        case Misbehaviour::says_more:
            send_text(fd, "ok\r\nmo");
            std::this_thread::sleep_for(200ms);
            send_text(fd, "re\r\n");
            break;
        default:
            break;
        }
        // Until the proxy lets go.
        while (readable(fd, until) && recv(fd, request, sizeof request, 0) > 0) {
        }
    }

    Misbehaviour m_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ProxyHostile, AUnitThatFailsClosesTheClientsConnectionWithinTheLimit)
{
    constexpr int kLimitMs = 800;
    struct {
        Misbehaviour m;
        const char *name;
        std::string why;  // empty: the reply comes through
    } cases[] = {
        {Misbehaviour::slow_bytes, "slow bytes", ""},
        {Misbehaviour::no_line_end, "no CR LF", "no CR LF within 800 ms (10 bytes came)"},
        {Misbehaviour::past_the_buffer, "past the buffer", "no CR LF within the reply buffer's 8191 bytes"},
        {Misbehaviour::closes_midway, "a close in the middle",
         "the unit closed the connection in the middle of a reply (6 bytes came)"},
        {Misbehaviour::resets, "a reset", "the unit reset the connection"},
        {Misbehaviour::garbage, "garbage bytes", "a NUL byte in the reply"},
        {Misbehaviour::silent, "silent", "no reply within 800 ms"},
        {Misbehaviour::closes_at_once, "a close before the request", "the unit closed the connection"},
        {Misbehaviour::never_accepts, "never accepts", "no reply within 800 ms"},
        {Misbehaviour::refuses, "refuses", "connect() failed (Connection refused)"},
    };
    // Side by side, each with a unit and a proxy of its own: three of them
    // wait out the limit twice.
    auto run = [](const auto &c) {
        SCOPED_TRACE(c.name);
        HostileUnit unit(c.m);
        TempDir home;
        auto proxy = start(home.path(), {"--proxy", "127.0.0.1:" + std::to_string(unit.port()), "--proxy-timeout",
                                         std::to_string(kLimitMs)});
        ASSERT_TRUE(proxy);
        // Twice: a unit that failed once does not hold the command port.
        for (int i = 0; i < 2; ++i) {
            Client client;
            ASSERT_TRUE(client.connect(proxy->port()));
            Seen seen = observe(client.fd(), "version", 10s);
            if (c.why.empty()) {
                EXPECT_EQ(seen.end, Seen::reply);
                EXPECT_EQ(seen.whole(), kVersion);
                continue;
            }
            EXPECT_EQ(seen.end, Seen::closed);
            EXPECT_EQ(seen.whole(), "");
            // Ended by the limit at the latest; a hang would take the 10 s.
            EXPECT_LT(seen.ended_ms, kLimitMs + 3000);
        }
        const std::string err = proxy->err();
        EXPECT_EQ(count_of(err, closing(unit.port(), c.why)), c.why.empty() ? 0u : 2u) << err;
        EXPECT_EQ(count_of(err, "proxy: "), c.why.empty() ? 0u : 2u) << err;
        EXPECT_EQ(proxy->ask("get requests"), R"({"requests":2})");
        EXPECT_EQ(stop(*proxy), 0);
    };
    std::vector<std::thread> runs;
    for (const auto &c : cases)
        runs.emplace_back([&c, &run] { run(c); });
    for (auto &t : runs)
        t.join();
}

TEST(ProxyHostile, BytesBeyondAReplyComeAheadOfTheNext)
{
    HostileUnit unit(Misbehaviour::says_more);
    TempDir home;
    auto proxy = start(home.path(), {"--proxy", "127.0.0.1:" + std::to_string(unit.port())});
    ASSERT_TRUE(proxy);
    Client c;
    ASSERT_TRUE(c.connect(proxy->port()));
    // As on a line read to CR LF: the second reply is what the unit said after the first.
    EXPECT_EQ(c.request("version"), "ok\r\n");
    EXPECT_EQ(c.request("version"), "more\r\n");
    EXPECT_EQ(json_strings(proxy->ask("history"), "reply"), (Strings{"ok\r\n", "more\r\n"}));
}

TEST(ProxyStart, BadUnitsAndThePanelAreRefused)
{
    const std::string usage = "not HOST:PORT, a name or a dotted address and a port in 1..65535";
    struct {
        Strings args;
        Child::Env env;
        bool headless;
        std::string line;
    } cases[] = {
        {{"--proxy", "unit"}, {}, true, "--proxy 'unit': " + usage},
        {{"--proxy", ":10001"}, {}, true, "--proxy ':10001': " + usage},
        {{"--proxy", "unit:"}, {}, true, "--proxy 'unit:': " + usage},
        {{"--proxy", "unit:0"}, {}, true, "--proxy 'unit:0': " + usage},
        {{"--proxy", "unit:65536"}, {}, true, "--proxy 'unit:65536': " + usage},
        {{"--proxy", "unit:+1"}, {}, true, "--proxy 'unit:+1': " + usage},
        {{"--proxy", "256.1.2.3:10001"}, {}, true, "--proxy '256.1.2.3:10001': '256.1.2.3' is not a dotted address"},
        {{"--proxy", "1.2.3:10001"}, {}, true, "--proxy '1.2.3:10001': '1.2.3' is not a dotted address"},
        {{}, {{"VORNSIM_PROXY", "unit"}}, true, "VORNSIM_PROXY 'unit': " + usage},
        {{"--proxy", "127.0.0.1:1", "--proxy-timeout", "0"},
         {},
         true,
         "--proxy-timeout '0' is not a number of milliseconds in 1..3600000"},
        {{"--proxy", "127.0.0.1:1", "--proxy-timeout", "3600001"},
         {},
         true,
         "--proxy-timeout '3600001' is not a number of milliseconds in 1..3600000"},
        {{"--proxy", "127.0.0.1:1", "--proxy-timeout", "5s"},
         {},
         true,
         "--proxy-timeout '5s' is not a number of milliseconds in 1..3600000"},
        {{"--proxy", "127.0.0.1:1"}, {}, false, "--proxy runs headless only: start it with -X"},
        {{}, {{"VORNSIM_PROXY", "127.0.0.1:1"}}, false, "VORNSIM_PROXY runs headless only: start it with -X"},
        {{"--proxy", "127.0.0.1:1", "-p", "0"}, {}, true, "--proxy needs the command port: not with -p 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir home;
        testsupport::Launch launch{VORNSIM_BIN, home.path(), c.args, c.env};
        launch.headless = c.headless;
        launch.command_port = std::find(c.args.begin(), c.args.end(), "-p") == c.args.end();
        Simulator sim(launch);
        EXPECT_EQ(sim.wait(10s), 1);
        const std::string err = sim.err();
        EXPECT_EQ(count_of(err, "Vorn-Simulator: "), 1u) << err;
        EXPECT_NE(err.find("Vorn-Simulator: " + c.line + "\n"), std::string::npos) << err;
    }
    // Its own command port for the unit: every request would wait on itself.
    for (std::string host : {"127.0.0.1", "localhost", "0.0.0.0"}) {
        TempDir home;
        const uint16_t port = testsupport::fresh_port();
        const std::string target = host.append(":").append(std::to_string(port));
        testsupport::Launch launch{VORNSIM_BIN, home.path(), {"--proxy", target}};
        launch.port = port;
        Simulator sim(launch);
        EXPECT_EQ(sim.wait(10s), 1) << host;
        EXPECT_NE(sim.err().find("Vorn-Simulator: --proxy '" + target + "': that is this program's own command port\n"),
                  std::string::npos)
            << sim.err();
    }
    // The option wins over the variable, and the variable alone works too.
    TempDir unit_home, home;
    auto unit = start(unit_home.path(), {});
    ASSERT_TRUE(unit);
    const std::string target = "127.0.0.1:" + std::to_string(unit->port());
    auto chosen = start(home.path(), {"--proxy", target}, {{"VORNSIM_PROXY", "unit"}});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->ask("get proxy"), R"({"proxy":")" + target + "\"}");
    EXPECT_EQ(stop(*chosen), 0);
    auto from_env = start(home.path(), {}, {{"VORNSIM_PROXY", target}});
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->request("version"), kVersion);
    EXPECT_EQ(from_env->ask("get proxy"), R"({"proxy":")" + target + "\"}");
}

}  // namespace
