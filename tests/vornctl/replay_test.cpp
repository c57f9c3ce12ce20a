// vornctl replay end to end: sessions written with the session writers,
// replayed against a real simulator (with and without its control channel)
// and against a scripted unit on loopback.
#include "base/unique_fd.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/session.h"
#include "tests/support/client.h"
#include "tests/support/process.h"
#include "tests/vornctl/vornctl_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::free_port;

namespace {

std::string escaped(const std::string &bytes)
{
    std::string out;
    vorn_json_string(out, bytes);
    return out;
}

// A status frame as the command port sends it, CR LF included.
std::string frame(int32_t decker, int32_t prism = 0, bool lamp_hc = false)
{
    VornFrame f;
    f.shutter_closed = true;
    f.lamp_hc = lamp_hc;
    f.decker = decker;
    f.prism = prism;
    char text[kVornFrameLength + 1];
    vorn_frame_encode(f, text, sizeof text);
    return std::string(text) + "\r\n";
}

// A session as the recorder writes one, a line at a time through the
// writers; each event's time is the real time since the header, plus what
// after() added.
class Session {
public:
    explicit Session(long seed = 99, std::vector<std::string> options = {"-X"})
    {
        VornSessionHeader h;
        h.seed = seed;
        h.options = std::move(options);
        h.start = vorn_session_time(std::chrono::system_clock::now());
        add(vorn_session_header(h));
    }
    Session &after(double seconds)
    {
        offset_ += seconds;
        return *this;
    }
    Session &open(long conn, long peer_port = 40000) { return add(vorn_session_open(t(), conn, peer_port)); }
    Session &close(long conn) { return add(vorn_session_close(t(), conn)); }
    Session &request(long conn, const std::string &request, const std::string &reply, const std::string &fault = "")
    {
        return add(vorn_session_request(t(), conn, request, reply, fault));
    }
    Session &power(bool on) { return add(vorn_session_power(t(), on)); }
    Session &control(const std::string &command, const std::string &reply = R"({"ok":true})")
    {
        return add(vorn_session_control(t(), command, reply));
    }
    Session &add(const std::string &line)
    {
        text_ += line;
        ++lines_;
        return *this;
    }
    const std::string &text() const { return text_; }
    long lines() const { return lines_; }
    long requests() const { return requests_; }
    long controls() const { return controls_; }
    void count(bool control) { ++(control ? controls_ : requests_); }

private:
    double t() const { return std::chrono::duration<double>(Clock::now() - start_).count() + offset_; }
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
    double offset_ = 0;
    std::string text_;
    long lines_ = 0, requests_ = 0, controls_ = 0;
};

// The newest request of a history reply: its reply and fault ("" for none).
bool newest_request(const std::string &history, std::string *reply, std::string *fault)
{
    VornJsonValue entries;
    std::string why;
    if (!vorn_json_parse(history, &entries, &why) || entries.kind != VornJsonValue::array)
        return false;
    for (auto e = entries.items.rbegin(); e != entries.items.rend(); ++e) {
        const VornJsonValue *got = e->find("reply"), *fired = e->find("fault");
        if (e->find("request") == nullptr || got == nullptr)
            continue;
        fault->clear();
        return vorn_json_bytes(got->text, reply) && (fired == nullptr || vorn_json_bytes(fired->text, fault));
    }
    return false;
}

class VornctlReplay : public vornctl_test::Vornctl {
protected:
    std::string write(const Session &s, const std::string &name = "session.jsonl")
    {
        std::string path = home_.file(name);
        testsupport::write_file(path, s.text());
        return path;
    }
    // vornctl replay with the options, on the simulator's command port.
    int replay(const std::string &path, std::vector<std::string> options, std::string &out, std::string &err)
    {
        std::vector<std::string> args = {"replay", "-p", std::to_string(port_)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path);
        return run(args, out, err);
    }
    std::string control_option() const { return std::to_string(control_); }

    // A recording, as vornsim --record would make it: what a client of the
    // command port sends and gets, each request's fault as the history
    // names it, the control commands with their replies, the power events.
    void record_open()
    {
        client_ = std::make_unique<testsupport::Client>();
        ASSERT_TRUE(client_->connect(port_, 10s));
        session_.open(++conn_, client_->own_port());
    }
    // The reply to request; `closes` when the fault fired closes the connection.
    void record_request(const std::string &request, bool closes = false, std::chrono::milliseconds wait = 5s)
    {
        ASSERT_TRUE(client_ && client_->send(request));
        std::string got = client_->receive_line(wait), reply, fault;
        ASSERT_TRUE(newest_request(ask("history 4"), &reply, &fault));
        EXPECT_EQ(got, reply) << request;  // what the client got is what the history says
        session_.request(conn_, request, got, fault);
        session_.count(false);
        if (closes) {
            EXPECT_TRUE(client_->closed_by_peer(5s)) << request;
            session_.close(conn_);
            client_.reset();
        }
    }
    void record_control(const std::string &command)
    {
        session_.control(command, ask(command));
        session_.count(true);
    }
    void record_close()
    {
        client_.reset();
        session_.close(conn_);
    }
    // The power goes at once: its event, the close of the connection it
    // cut, then the command's own line once it has replied.
    void record_power_off(const std::string &ms = "")
    {
        std::string command = "power off" + (ms.empty() ? "" : " " + ms);
        std::string reply = ask(command);
        session_.power(false);
        if (client_)
            record_close();
        session_.control(command, reply);
        session_.count(true);
    }
    void record_power_on()
    {
        std::string reply = ask("power on");
        session_.power(true).control("power on", reply);
        session_.count(true);
    }
    // A "power off MS" ends by itself.
    void record_power_back()
    {
        ASSERT_TRUE(testsupport::wait_until([&] { return ask("get power") == R"({"power":1})"; }, 10s));
        session_.power(true);
    }
    std::string summary_of_recording() const
    {
        return std::to_string(session_.requests() + session_.controls()) + " exchanges, 0 differ (" +
               std::to_string(session_.controls()) + " on the control channel)\n";
    }

    Session session_;
    std::unique_ptr<testsupport::Client> client_;
    long conn_ = 0;
};

// What a recorder writes with a frozen clock, faults of every kind, power
// cycles and simulated errors replays against a fresh simulator of the same
// seed without a difference. The replay's limit is far longer than the run
// may take: every recorded silence is known to be one from the control
// channel, not waited out.
TEST_F(VornctlReplay, SameSeedReplaysWithoutADifference)
{
    seed_ = "42";
    start_simulator({"-e", "3"}, true);
    session_ = Session(42, {"-X", "-p", std::to_string(port_), "-c", control_option(), "-e", "3"});
    record_control("freeze");
    // Recorded, so the replay goes as quickly: the replies count, not the
    // 100 ms of each "C".
    record_control("time 0.01");
    record_open();
    record_request("C01000011");
    record_control("step 7");
    for (int i = 0; i < 4; ++i)
        record_request("C01000011");
    for (const char *fault : {"fault garble", "fault split 3 5", "fault error"}) {
        record_control(fault);
        record_request("C01000011");
        record_request("C01000011");  // a garble waits while the reply is a simulated error
    }
    record_control("fault silence");
    record_request("version", false, 300ms);
    record_control("fault delay 50 jitter 20 times 2");
    record_request("version");
    record_request("C");
    record_control("fault truncate 5");
    record_request("version", true);
    for (const char *fault : {"fault drop", "fault reset"}) {
        record_open();
        record_control(fault);
        record_request("C", true);
    }
    record_open();
    record_request("version");
    record_power_off("300");
    record_power_back();
    record_open();
    record_request("C00000101");
    record_control("step 3");
    record_request("C");
    record_power_off();
    record_power_on();
    record_open();
    record_request("C");
    record_control("set decker 2000");  // refused, and recorded so
    record_request("what now");
    record_close();
    // Every fault fired in the recording.
    EXPECT_EQ(ask("get faults_fired"), R"({"faults_fired":9})");
    EXPECT_NE(ask("get simulated_errors"), R"({"simulated_errors":0})");
    std::string path = write(session_), out, err;

    start_simulator({"-e", "3"}, true);
    EXPECT_EQ(replay(path, {"-c", control_option(), "-t", "60"}, out, err), 0) << out << err;
    EXPECT_EQ(out, summary_of_recording());
    EXPECT_EQ(err, "");
    // The replay's requests went to the simulator as the recording's did.
    EXPECT_EQ(ask("get faults_fired"), R"({"faults_fired":9})");
}

// Positions are what another seed changes: they differ, unless a tolerance
// covers them or they are not compared; the status bytes still are.
TEST_F(VornctlReplay, AnotherSeedMovesThePositions)
{
    seed_ = "42";
    start_simulator({}, true);
    session_ = Session(42, {"-X", "-p", std::to_string(port_), "-c", control_option()});
    record_control("freeze");
    record_control("time 0.01");  // replayed too: the 100 ms of a "C" are not the point
    record_open();
    record_request("C00000101");  // both axes moving up
    for (int i = 0; i < 2; ++i) {
        record_control("step 30");
        record_request("C00000101");
    }
    record_close();
    std::string path = write(session_), out, err;
    seed_ = "7";
    struct {
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--tolerance", "1023"}, 0},
        {{"--ignore-positions"}, 0},
    };
    for (auto &c : cases) {
        start_simulator({}, true);
        c.options.insert(c.options.begin(), {"-c", control_option()});
        EXPECT_EQ(replay(path, c.options, out, err), c.status) << out << err;
        if (c.status == 0)
            EXPECT_EQ(out, summary_of_recording());
        else
            EXPECT_NE(out.find(": positions differ by "), std::string::npos) << out;
        EXPECT_EQ(err, "");
    }
}

// Each kind of reply beside the one recorded, against the simulator with the
// decker frozen at 100 and a fault of the command port queued by the test.
TEST_F(VornctlReplay, ComparesEachKindOfReply)
{
    start_simulator({}, true);
    const std::string here = frame(100), version = "2016-09-12\r\n";
    const std::string garbled = here.substr(0, here.size() - 7) + "\r\n";
    struct {
        std::string request, recorded, fault;
        std::vector<std::string> options;
        std::string got, why;  // why empty: no difference
    } cases[] = {
        {"C", here, "", {}, here, ""},
        {"C", frame(103), "", {}, here, "positions differ by 3 (decker), tolerance 0"},
        {"C", frame(103), "", {"--tolerance", "2"}, here, "positions differ by 3 (decker), tolerance 2"},
        {"C", frame(103), "", {"--tolerance", "3"}, here, ""},
        {"C", frame(103), "", {"--ignore-positions"}, here, ""},
        {"C",
         frame(103, 5),
         "",
         {"--tolerance", "2"},
         here,
         "positions differ by 3 (decker) and 5 (prism), tolerance 2"},
        {"C", frame(90, 0, true), "", {"--ignore-positions"}, here, "status byte 08 where 0c was recorded"},
        {"C", here, "error", {}, "asdf !!\r\n", "simulated error where a frame was recorded"},
        {"C", "asdf !!\r\n", "", {}, here, "a frame where a simulated error was recorded"},
        {"C", here, "garble", {}, garbled, "not a status frame where a frame was recorded"},
        {"version", "2016-09-13\r\n", "", {}, version, "the replies differ from byte 10 on"},
        {"version", "", "", {}, version, "a reply where none was recorded"},
        {"version", version, "truncate 4", {}, "2016", "the reply stops after 4 of 12 bytes: the connection closed"},
        {"version", version, "silence", {"-t", "0.2"}, "", "no reply: nothing more within the time limit (0.2 s)"},
        {"version", version, "drop", {}, "", "no reply: the connection closed"},
        {"version", "", "silence", {"-t", "0.2"}, "", ""},
        {"version", "", "reset", {}, "", ""},
    };
    for (auto &c : cases) {
        ASSERT_EQ(ask("reset"), R"({"ok":true})");
        ASSERT_EQ(ask("freeze"), R"({"ok":true})");
        ASSERT_EQ(ask("time 0.01"), R"({"ok":true})");  // the replies count, not the 100 ms of a "C"
        ASSERT_EQ(ask("set decker 100"), R"({"ok":true})");
        if (!c.fault.empty()) {
            ASSERT_EQ(ask("fault " + c.fault), R"({"ok":true})");
        }
        Session s;
        s.open(1).request(1, c.request, c.recorded).close(1);
        std::string out, err;
        int status = replay(write(s), c.options, out, err);
        std::string difference = "line 3: request " + escaped(c.request) + " recorded " + escaped(c.recorded) +
                                 " got " + escaped(c.got) + ": " + c.why + "\n";
        EXPECT_EQ(status, c.why.empty() ? 0 : 2) << c.why;
        EXPECT_EQ(out, (c.why.empty() ? "" : difference) + "1 exchange, " + (c.why.empty() ? "0" : "1") + " differ\n");
        EXPECT_EQ(err, "");
    }
}

// -j: each difference a JSON object with the bytes as the history escapes
// them, and the summary last.
TEST_F(VornctlReplay, JsonLines)
{
    start_simulator({}, true);
    const std::string odd = "what \"now\"\t\xff";
    Session s;
    s.open(1)
        .request(1, "version", "2016-09-13\r\n")
        .control("fault error")
        .request(1, odd, "-Eunknown command 'what'\r\n")
        .request(1, "C", frame(0))
        .close(1);
    std::string out, err;
    EXPECT_EQ(replay(write(s), {"-j"}, out, err), 2) << err;
    std::vector<VornJsonValue> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string why;
        lines.emplace_back();
        ASSERT_TRUE(vorn_json_parse(out.substr(at, end - at), &lines.back(), &why)) << why << ": " << out;
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    auto text = [](const VornJsonValue &line, const char *key) {
        const VornJsonValue *v = line.find(key);
        std::string bytes;
        return v && vorn_json_bytes(v->text, &bytes) ? bytes : "(none: " + std::string(key) + ")";
    };
    const struct {
        long line;
        std::string request, recorded, got, why;
    } expected[] = {
        {3, "version", "2016-09-13\r\n", "2016-09-12\r\n", "the replies differ from byte 10 on"},
        {5, odd, "-Eunknown command 'what'\r\n", "-Eunknown command '" + odd + "'\r\n",
         "the replies differ from byte 24 on"},
    };
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].find("line")->text, std::to_string(expected[i].line));
        EXPECT_EQ(text(lines[i], "request"), expected[i].request);
        EXPECT_EQ(text(lines[i], "recorded"), expected[i].recorded);
        EXPECT_EQ(text(lines[i], "got"), expected[i].got);
        EXPECT_EQ(text(lines[i], "why"), expected[i].why);
    }
    std::string summary;
    vorn_json_write(summary, lines[2]);
    EXPECT_EQ(summary, R"({"exchanges":3,"differ":2,"control_exchanges":0,"control_skipped":1,"power_noted":0})");
}

// A bad file is refused with its line number before anything is sent: no
// connection, no request, no control command.
TEST_F(VornctlReplay, BadFileIsRefusedBeforeAnythingIsSent)
{
    start_simulator({}, true);
    Session good;
    good.open(1).control("set lamp_hc 1").request(1, "version", "2016-09-12\r\n");
    const std::string header = Session().text();
    std::string newer = header;
    newer.replace(newer.find(R"("version":1)"), 11, R"("version":2)");
    std::string cut = vorn_session_request(0.3, 1, "version", "2016-09-12\r\n");
    cut.resize(cut.size() / 2);
    struct {
        const char *what;
        std::string text;
        std::string message;
    } cases[] = {
        {"not JSON", good.text() + "version\n", "line 5: not JSON"},
        {"a newer version", newer + good.text().substr(header.size()),
         "line 1: session format version 2 is newer than this vornctl reads (1)"},
        {"a line cut short", good.text() + cut, "line 5: not JSON: "},
        {"a request over 255 bytes", good.text() + vorn_session_request(0.3, 1, std::string(256, 'x'), ""),
         "line 5: \"request\" holds 256 bytes, more than the 255 it can"},
        {"a request on a closed connection",
         good.text() + vorn_session_close(0.3, 1) + vorn_session_request(0.4, 1, "C", ""),
         "line 6: connection 1 was closed on an earlier line"},
        {"an empty request", good.text() + vorn_session_request(0.3, 1, "", ""), "line 5: the request is empty"},
        {"an empty file", "", "line 1: the file is empty"},
    };
    ASSERT_EQ(ask("reset"), R"({"ok":true})");
    for (auto &c : cases) {
        std::string path = home_.file("bad.jsonl"), out, err;
        testsupport::write_file(path, c.text);
        EXPECT_EQ(replay(path, {"-c", control_option()}, out, err), 1) << c.what;
        EXPECT_EQ(err.find("vornctl: " + path + ": " + c.message), 0u) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(out, "") << c.what;
    }
    EXPECT_EQ(ask("get requests"), R"({"requests":0})");
    EXPECT_EQ(ask("get connections"), R"({"connections":0})");
    EXPECT_EQ(ask("get lamp_hc"), R"({"lamp_hc":0})");
    std::string out, err;
    EXPECT_EQ(replay(home_.file("missing.jsonl"), {}, out, err), 1);
    EXPECT_EQ(err, "vornctl: " + home_.file("missing.jsonl") + ": No such file or directory\n");
}

TEST_F(VornctlReplay, FailedConnectionExitsWithOne)
{
    Session s;
    s.open(1).request(1, "version", "2016-09-12\r\n").close(1);
    std::string path = write(s), out, err;
    uint16_t closed = free_port();
    for (const char *option : {"-p", "-c"}) {
        port_ = free_port();  // nothing listens on the command port either
        EXPECT_EQ(replay(path, {option, std::to_string(closed)}, out, err), 1) << option;
        EXPECT_EQ(err, "vornctl: tcpip: connect() failed: localhost port " + std::to_string(closed) +
                           ": Connection refused\n");
        EXPECT_EQ(out, "");
    }
}

// Without -c a unit has no control channel: the control commands and the
// power switches are left out, and the summary says how many.
TEST_F(VornctlReplay, WithoutTheControlChannelControlCommandsAreSkippedAndCounted)
{
    start_simulator({}, true);
    Session s;
    s.open(1)
        .request(1, "version", "2016-09-12\r\n")
        .control("fault drop always")
        .power(false)
        .close(1)
        .control("power off 500")
        .power(true)
        .open(2)
        .request(2, "version", "2016-09-12\r\n")
        .close(2);
    std::string out, err;
    EXPECT_EQ(replay(write(s), {}, out, err), 0) << out << err;
    EXPECT_EQ(out, "2 exchanges, 0 differ; 2 control commands skipped (no -c), 2 power switches noted, not made\n");
    EXPECT_EQ(ask("faults"), "[]");
    EXPECT_EQ(ask("get power"), R"({"power":1})");
}

// With -c the control channel's replies are compared too, and a power-on that
// the session saw come by itself is awaited, for the time limit at most.
TEST_F(VornctlReplay, ControlRepliesAndPowerOnsDifferToo)
{
    start_simulator({}, true);
    Session s;
    s.open(1)
        .request(1, "version", "2016-09-12\r\n")
        .control("set decker 2000")
        .power(false)
        .close(1)
        .control("power off")
        .power(true);
    const std::string refused = R"({"error":"decker takes a whole number in 0..1023"})";
    struct {
        std::string option, out;
    } cases[] = {
        {"", "line 4: control \"set decker 2000\" recorded {\"ok\":true} got " + refused +
                 ": the control channel replied otherwise\n"
                 "line 8: power on: the power was still off after the time limit (0.3 s)\n"
                 "3 exchanges, 2 differ (2 on the control channel)\n"},
        {"-j", R"({"line":4,"control":"set decker 2000","recorded":{"ok":true},"got":)" + refused +
                   R"(,"why":"the control channel replied otherwise"})"
                   "\n"
                   R"x({"line":8,"event":"power on","why":"the power was still off after the time limit (0.3 s)"})x"
                   "\n"
                   R"({"exchanges":3,"differ":2,"control_exchanges":2,"control_skipped":0,"power_noted":0})"
                   "\n"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(ask("reset"), R"({"ok":true})");
        std::vector<std::string> options = {"-c", control_option(), "-t", "0.3"};
        if (!c.option.empty())
            options.push_back(c.option);
        std::string out, err;
        EXPECT_EQ(replay(write(s), options, out, err), 2) << err;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, "");
        EXPECT_EQ(ask("get power"), R"({"power":0})");
    }
}

// A power-off is recorded before the requests it cut off and before its
// command's own line: that command runs at the event, so that those requests
// find the unit dark, as they did. Written the other way round, the command
// runs at its own place.
TEST_F(VornctlReplay, PowerOffRunsAheadOfTheRequestsItCut)
{
    start_simulator({}, true);
    Session ahead, behind;
    ahead.open(1)
        .request(1, "version", "2016-09-12\r\n")
        .power(false)
        .request(1, "C0111", "")
        .close(1)
        .control("power off 200");
    behind.open(1).request(1, "version", "2016-09-12\r\n").control("power off 200").power(false).close(1);
    for (Session *s : {&ahead, &behind}) {
        s->power(true).open(2).request(2, "version", "2016-09-12\r\n").close(2);
        ASSERT_EQ(ask("reset"), R"({"ok":true})");
        std::string out, err;
        EXPECT_EQ(replay(write(*s), {"-c", control_option()}, out, err), 0) << out << err;
        EXPECT_EQ(out, s == &ahead ? "4 exchanges, 0 differ (1 on the control channel)\n"
                                   : "3 exchanges, 0 differ (1 on the control channel)\n");
        EXPECT_EQ(ask("get c_commands"), R"({"c_commands":0})");
        EXPECT_EQ(ask("get requests"), R"({"requests":2})");
    }
}

// A unit on loopback that answers from a script, one receive a request, and
// keeps every request it received.
class ScriptedUnit {
public:
    struct Answer {
        std::string reply;
        std::chrono::milliseconds delay{0};
        bool close = false;  // closes instead of replying
    };
    explicit ScriptedUnit(std::map<std::string, Answer> script) : script_(std::move(script))
    {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = testsupport::loopback(0);
        socklen_t length = sizeof a;
        if (bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener_.get(), 4) == 0 &&
            getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedUnit()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

private:
    // Each wait is short, so that the destructor's stop is seen; the whole
    // is bounded too.
    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) == 1;
    }
    void serve()
    {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (port_ != 0 && !stop_ && std::chrono::steady_clock::now() < until) {
            if (!readable(listener_.get()))
                continue;
            base::UniqueFd conn(accept(listener_.get(), nullptr, nullptr));
            while (conn.valid() && !stop_ && std::chrono::steady_clock::now() < until) {
                if (!readable(conn.get()))
                    continue;
                char request[256];
                ssize_t n = recv(conn.get(), request, sizeof request, 0);
                if (n <= 0)
                    break;
                std::string text(request, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    received_.push_back(text);
                }
                const Answer &a = script_[text];
                std::this_thread::sleep_for(a.delay);
                if (a.close)
                    break;
                send(conn.get(), a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
            }
        }
    }
    std::map<std::string, Answer> script_;
    base::UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// A unit that answers otherwise: each difference on its line, a reply that
// comes after the time limit on the line of the request it answers, and
// every request sent in one write, in the file's order.
TEST_F(VornctlReplay, ScriptedUnitThatAnswersOtherwise)
{
    ScriptedUnit unit({
        {"version", {"2016-09-12\r\n"}},
        {"C", {"asdf !!\r\n"}},
        {"C0111", {"0f  00 00  00 09 !!\r\n"}},
        {"late", {"-Eunknown command 'late'\r\n", 500ms}},
        {"next", {"-Eunknown command 'next'\r\n"}},
        {"gone", {"", 0ms, true}},
    });
    ASSERT_NE(unit.port(), 0);
    Session s;
    s.open(1)
        .request(1, "version", "2016-09-12\r\n")
        .request(1, "C", frame(0))
        .request(1, "C0111", "0f  00 00  00 00 !!\r\n")
        .request(1, "late", "")
        .after(1.5)
        .request(1, "next", "-Eunknown command 'next'\r\n")
        .request(1, "gone", "ok\r\n")
        .close(1)
        .open(2)
        .request(2, "version", "2016-09-12\r\n")
        .close(2);
    port_ = unit.port();
    std::string out, err;
    EXPECT_EQ(replay(write(s), {"-H", "127.0.0.1", "-t", "0.2", "--pace", "recorded"}, out, err), 2) << err;
    EXPECT_EQ(out,
              "line 4: request \"C\" recorded \"08  00 00  00 00 !!\\r\\n\" got \"asdf !!\\r\\n\": "
              "simulated error where a frame was recorded\n"
              "line 5: request \"C0111\" recorded \"0f  00 00  00 00 !!\\r\\n\" got \"0f  00 00  00 09 !!\\r\\n\": "
              "positions differ by 9 (prism), tolerance 0\n"
              "line 6: request \"late\" recorded \"\" got \"-Eunknown command 'late'\\r\\n\": "
              "a reply came after the time limit\n"
              "line 8: request \"gone\" recorded \"ok\\r\\n\" got \"\": no reply: the connection closed\n"
              "7 exchanges, 4 differ\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(unit.received(), (std::vector<std::string>{"version", "C", "C0111", "late", "next", "gone", "version"}));
}

// --pace recorded keeps the gaps between the events.
TEST_F(VornctlReplay, PaceRecordedKeepsTheGaps)
{
    start_simulator();
    Session s;
    s.open(1).request(1, "version", "2016-09-12\r\n").after(1.0).request(1, "version", "2016-09-12\r\n").close(1);
    std::string path = write(s), out, err;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(replay(path, {"--pace", "recorded"}, out, err), 0) << err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(out, "2 exchanges, 0 differ\n");
}

// Bad command lines are refused with the usage hint, before anything is read or sent.
TEST_F(VornctlReplay, BadOptionsAreRefused)
{
    const std::string usage = " (vornctl --help shows the usage)\n";
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"replay"}, "replay takes one session file"},
        {{"replay", "a", "b"}, "replay takes one session file"},
        {{"replay", "-d", "f"}, "option -d is not one of vornctl replay's"},
        {{"-w", "1", "replay", "f"}, "option -w is not one of vornctl replay's"},
        {{"replay", "--tolerance", "2", "--ignore-positions", "f"},
         "--tolerance and --ignore-positions exclude each other"},
        {{"replay", "--tolerance", "1024", "f"}, "tolerance '1024' is not a number of steps in 0..1023"},
        {{"replay", "--tolerance", "-1", "f"}, "tolerance '-1' is not a number of steps in 0..1023"},
        {{"replay", "--pace", "fast", "f"}, "--pace takes 'recorded', not 'fast'"},
        {{"replay", "f", "--pace"}, "option --pace needs a value"},
        {{"--ignore-positions", "version"}, "option --ignore-positions belongs to vornctl replay"},
        {{"replay", "-c", "0", "f"}, "control port '0' is not a number in 1..65535"},
    };
    for (auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run(c.args, out, err), 1) << c.message;
        EXPECT_EQ(err, "vornctl: " + c.message + usage);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
