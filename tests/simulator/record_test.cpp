// Session recording by the real headless simulator: the lines of a session
// against what its clients saw, read back with the session reader; files
// refused at start; a killed program, a full file system, the control
// channel's record command; and what vornctl replay makes of a recording.
#include "protocol/json.h"
#include "protocol/session.h"
#include "tests/support/client.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Client;
using testsupport::free_port;
using testsupport::observe;
using testsupport::read_file;
using testsupport::Seen;
using testsupport::TempDir;
using testsupport::wait_until;

namespace {

const std::string kOk = R"({"ok":true})";
const std::string kVersion = "2016-09-12\r\n";

std::string error(const std::string &why) { return "{\"error\":\"" + why + "\"}"; }

std::string json(std::string_view bytes)
{
    std::string out;
    vorn_json_string(out, bytes);
    return out;
}

// A session line without its time, as the tests expect it; the writer
// thread comes first: "server" (open, close, request) or "control"
// (control, power), since the two threads' lines of one moment may come
// in either order.
std::string opened(long conn, uint16_t port)
{
    return "server open " + std::to_string(conn) + " " + std::to_string(port);
}
std::string closed(long conn) { return "server close " + std::to_string(conn); }
std::string request(long conn, std::string_view text, std::string_view got, std::string_view fault = {})
{
    return "server request " + std::to_string(conn) + " " + json(text) + " -> " + json(got) +
           (fault.empty() ? "" : " fault " + json(fault));
}
std::string power(bool on) { return on ? "control power on" : "control power off"; }
std::string control(std::string_view line, std::string_view reply)
{
    return "control " + json(line) + " -> " + std::string(reply);
}

std::string shown(const VornSessionLine &l)
{
    switch (l.kind) {
    case VornSessionKind::open:
        return opened(l.conn, static_cast<uint16_t>(l.peer_port));
    case VornSessionKind::close:
        return closed(l.conn);
    case VornSessionKind::request:
        return request(l.conn, l.request, l.reply, l.fault);
    case VornSessionKind::power:
        return power(l.power_on);
    case VornSessionKind::control:
        return control(l.control, l.reply);
    case VornSessionKind::header:
        break;
    }
    return "header";
}

// The lines of a session file's text, each without its LF; a last line
// without one is marked.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(text.substr(at, lf - at));
    if (at < text.size())
        lines.push_back("(no LF) " + text.substr(at));
    return lines;
}

// The sessions of a file that several runs appended to, each read on its own.
std::vector<VornSession> sessions_of(const std::string &text)
{
    std::vector<VornSession> sessions;
    std::vector<std::string> parts;
    for (const std::string &line : lines_of(text)) {
        if (line.starts_with("{\"format\":") || parts.empty())
            parts.emplace_back();
        parts.back() += line + "\n";
    }
    for (const std::string &part : parts) {
        VornSession s;
        std::string error;
        EXPECT_TRUE(vorn_session_read(part, &s, &error)) << error << "\n" << part;
        sessions.push_back(s);
    }
    return sessions;
}

// Seconds since 1970 of a header's "start" ("2026-12-31T04:07:15.123Z").
double start_seconds(const std::string &start)
{
    struct tm utc {};
    if (!strptime(start.c_str(), "%Y-%m-%dT%H:%M:%S", &utc))
        return -1;
    return static_cast<double>(timegm(&utc)) + std::atof(start.c_str() + 19);
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A simulator of the test's own, headless, its HOME and working folder the
// test's folder; ready once its ready file is there.
class Record : public ::testing::Test {
protected:
    // Starts vornsim -X -p PORT -c PORT (without -c when not control_channel)
    // with extra arguments; false (with a failure) when it is not ready
    // within 10 s.
    bool start(std::vector<std::string> extra, Child::Env env = {}, bool control_channel = true)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), extra, env};
        launch.control_port = control_channel;
        started_ = now_seconds();
        sim_ = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim_->port();
        control_ = sim_->control_port();
        args_ = {"-X", "-p", std::to_string(port_)};
        if (control_channel)
            args_.insert(args_.end(), {"-c", std::to_string(control_)});
        args_.insert(args_.end(), extra.begin(), extra.end());
        bool up = sim_->ready(10s);
        EXPECT_TRUE(up) << sim_->err();
        return up;
    }
    // One control request on the test's control connection; the reply without its LF.
    std::string ask_control(const std::string &line) { return testsupport::ask(ctl_, control_, line); }
    // Ends the simulator with SIGTERM; its exit status.
    int stop()
    {
        ctl_.close();
        kill(sim_->pid(), SIGTERM);
        return sim_->wait(10s);
    }

    TempDir home_;
    uint16_t port_ = 0, control_ = 0;
    std::vector<std::string> args_;  // the simulator's, after its name
    double started_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
    Client ctl_;
};

// The events of a session file as they come, a step at a time: each step
// waits (bounded) for its lines, and holds them against what is expected.
// Within a step the lines of each writer thread must come in the order
// expected; the two threads' lines may come in either order among each other
// (the step's lines as they came in *came, when given).
class Lines {
public:
    explicit Lines(std::string path) : path_(std::move(path)) {}

    void expect(const std::vector<std::string> &step, std::vector<std::string> *came = nullptr)
    {
        std::vector<std::string> now;
        wait_until([&] { return (now = events()).size() >= seen_ + step.size(); }, 10s);
        ASSERT_GE(now.size(), seen_ + step.size()) << "the session holds too few lines:\n" << read_file(path_);
        std::vector<std::string> got(now.begin() + static_cast<long>(seen_),
                                     now.begin() + static_cast<long>(seen_ + step.size()));
        seen_ += step.size();
        if (came)
            *came = got;
        for (const char *writer : {"server ", "control "}) {
            auto of = [writer](const std::vector<std::string> &lines) {
                std::vector<std::string> mine;
                for (const auto &l : lines)
                    if (l.starts_with(writer))
                        mine.push_back(l);
                return mine;
            };
            EXPECT_EQ(of(got), of(step)) << "after " << seen_ - step.size() << " events";
        }
        EXPECT_EQ(got.size(), step.size());
    }
    // Every event seen so far, and nothing after it.
    void expect_no_more() { EXPECT_EQ(events().size(), seen_) << read_file(path_); }

    // The events read so far, shown without their time; a line that does not
    // read shows its error.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        std::vector<std::string> lines = lines_of(read_file(path_));
        for (size_t i = 1; i < lines.size(); ++i) {
            VornSessionLine l;
            std::string error;
            out.push_back(vorn_session_parse(lines[i], static_cast<long>(i + 1), &l, &error) ? shown(l) : error);
        }
        return out;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

TEST_F(Record, SessionHoldsEveryEventAsTheClientsSawIt)
{
    std::string path = home_.file("session.jsonl");
    ASSERT_TRUE(start({"-e", "3", "--record", path}, {{"VORNSIM_SEED", "42"}}));
    Lines lines(path);
    for (const char *line : {"freeze", "set decker 300"}) {
        ASSERT_EQ(ask_control(line), kOk);
        lines.expect({control(line, kOk)});
    }
    const std::string refused = error("decker takes a whole number in 0..1023");
    ASSERT_EQ(ask_control("set decker 2000"), refused);
    lines.expect({control("set decker 2000", refused)});
    // Read-only commands are not recorded.
    ask_control("get decker");
    ask_control("history 3");

    Client a;
    ASSERT_TRUE(a.connect(port_));
    Seen got = observe(a.fd(), "C01000001");
    lines.expect({opened(1, a.own_port()), request(1, "C01000001", got.whole())});
    got = observe(a.fd(), "version");
    lines.expect({request(1, "version", kVersion)});
    // -e 3: a simulated error comes soon, and is what the client got.
    bool simulated = false;
    for (int i = 0; i < 60 && !simulated; ++i) {
        got = observe(a.fd(), "C");
        simulated = got.whole() == "asdf !!\r\n";
        lines.expect({request(1, "C", got.whole())});
    }
    EXPECT_TRUE(simulated);
    ASSERT_EQ(ask_control("set error_rate 1"), kOk);
    lines.expect({control("set error_rate 1", kOk)});

    // Every fault that changes a reply, each on the request after it; the
    // reply recorded is every byte the client got.
    struct {
        const char *fault, *request, *named;
        Seen::End end;
    } faults[] = {
        {"fault error", "C", "error", Seen::reply},
        {"fault silence", "version", "silence", Seen::silent},
        {"fault delay 50", "version", "delay", Seen::reply},
        {"fault garble", "C", "garble", Seen::reply},
        {"fault split 3 10", "C", "split 3 10", Seen::reply},
        {"fault delay 20 jitter 10 on C", "C", "delay 20 jitter 10 on C", Seen::reply},
        {"fault truncate 5", "C", "truncate 5", Seen::closed},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.fault);
        ASSERT_EQ(ask_control(f.fault), kOk);
        lines.expect({control(f.fault, kOk)});
        got = observe(a.fd(), f.request, f.end == Seen::silent ? 300ms : 10s);
        EXPECT_EQ(got.end, f.end);
        std::vector<std::string> step = {request(1, f.request, got.whole(), f.named)};
        if (f.end == Seen::closed)
            step.push_back(closed(1));
        lines.expect(step);
    }
    EXPECT_EQ(ask_control("faults"), "[]");

    // Faults that break the connection as the request arrives.
    struct {
        const char *fault, *named;
        Seen::End end;
    } breaking[] = {{"fault drop", "drop", Seen::closed}, {"fault reset", "reset", Seen::failed}};
    long conn = 1;
    for (const auto &f : breaking) {
        SCOPED_TRACE(f.fault);
        ASSERT_EQ(ask_control(f.fault), kOk);
        lines.expect({control(f.fault, kOk)});
        Client b;
        ASSERT_TRUE(b.connect(port_));
        got = observe(b.fd(), "version");
        EXPECT_EQ(got.end, f.end);
        EXPECT_EQ(got.whole(), "");
        ++conn;
        lines.expect({opened(conn, b.own_port()), request(conn, "version", "", f.named), closed(conn)});
    }

    // The times are the history's: the same clock, the same moments.
    {
        VornSession session;
        std::string error;
        ASSERT_TRUE(vorn_session_load(path.c_str(), &session, &error)) << error;
        std::vector<std::string> recorded;
        for (const VornSessionLine &l : session.events) {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", l.t);
            if (l.kind == VornSessionKind::request)
                recorded.push_back(t);
        }
        VornJsonValue history;
        ASSERT_TRUE(vorn_json_parse(ask_control("history 1000"), &history, &error)) << error;
        std::vector<std::string> kept;
        for (const VornJsonValue &e : history.items)
            if (e.find("request"))
                kept.push_back(e.find("t")->text);
        EXPECT_EQ(recorded, kept);
    }

    // A power cycle with a client connected: the power goes before the
    // connection it closes; back at once, then by itself after 100 ms.
    Client d;
    ASSERT_TRUE(d.connect(port_));
    got = observe(d.fd(), "version");
    ++conn;
    lines.expect({opened(conn, d.own_port()), request(conn, "version", kVersion)});
    ASSERT_EQ(ask_control("power off"), kOk);
    std::vector<std::string> came;
    lines.expect({power(false), closed(conn), control("power off", kOk)}, &came);
    EXPECT_LT(std::find(came.begin(), came.end(), power(false)), std::find(came.begin(), came.end(), closed(conn)));
    EXPECT_TRUE(d.closed_by_peer());
    ASSERT_EQ(ask_control("power on"), kOk);
    lines.expect({power(true), control("power on", kOk)});
    ASSERT_EQ(ask_control("power off 100"), kOk);
    lines.expect({power(false), control("power off 100", kOk), power(true)});

    // More control commands, and a second client that stays to the end.
    Client e;
    ASSERT_TRUE(e.connect(port_, 10s));
    got = observe(e.fd(), "C00100000");
    ++conn;
    lines.expect({opened(conn, e.own_port()), request(conn, "C00100000", got.whole())});
    for (const char *line : {"time 2", "step 3", "run", "fault clear", "reset 7"}) {
        ASSERT_EQ(ask_control(line), kOk);
        lines.expect({control(line, kOk)});
    }
    got = observe(e.fd(), "C");
    lines.expect({request(conn, "C", got.whole())});
    e.close();
    lines.expect({closed(conn)});

    // The program's own stop request at the end is no client's: not recorded.
    EXPECT_EQ(stop(), 0);
    lines.expect_no_more();
    VornSession session;
    std::string error;
    ASSERT_TRUE(vorn_session_load(path.c_str(), &session, &error)) << error;
    const VornSessionHeader &h = session.header;
    EXPECT_EQ(h.program, "Vorn-Simulator");
    EXPECT_EQ(h.program_version, "2016-09-12");
    EXPECT_EQ(h.seed, 42);
    EXPECT_EQ(h.seed_from, "VORNSIM_SEED");
    EXPECT_EQ(h.options, args_);
    EXPECT_NEAR(start_seconds(h.start), started_, 5);
    for (const VornSessionLine &l : session.events)
        EXPECT_LE(l.t, now_seconds() - started_ + 1) << shown(l);
}

TEST_F(Record, KilledProgramLeavesWholeLinesOnly)
{
    std::string path = home_.file("killed.jsonl");
    ASSERT_TRUE(start({"--record", path}, {}, false));
    std::atomic<bool> going{true};
    std::thread client([&] {
        // Long lines, so that many cross a page of the file.
        const std::string text(200, '\xfe');
        for (int i = 0; i < 200000 && going.load(); ++i) {
            Client c;
            if (!c.connect(port_, 0ms))
                return;
            for (int j = 0; j < 20 && going.load(); ++j)
                if (observe(c.fd(), j % 2 ? text : "version", 2s).end != Seen::reply)
                    return;
        }
    });
    wait_until([&] { return lines_of(read_file(path)).size() > 2000; }, 10s);
    kill(sim_->pid(), SIGKILL);
    EXPECT_EQ(sim_->wait(10s), 128 + SIGKILL);
    going = false;
    client.join();
    std::string text = read_file(path);
    ASSERT_GT(lines_of(text).size(), 2000u);
    // A kill that comes while a line is copied across a page of the file
    // ends that write at the page boundary, and only there.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const bool cut = !text.ends_with("\n");
    if (cut) {
        EXPECT_EQ(text.size() % page, 0u) << "a line cut elsewhere than at a page boundary";
    }
    VornSession session;
    std::string error;
    EXPECT_TRUE(vorn_session_read(text.substr(0, text.rfind('\n') + 1), &session, &error)) << error;

    // Recording into the file again takes a cut line back first: both
    // sessions in it read whole.
    ASSERT_TRUE(start({"--record", path}, {}, false));
    EXPECT_EQ(stop(), 0);
    text = read_file(path);
    EXPECT_TRUE(text.ends_with("\n"));
    const size_t second = text.rfind("{\"format\"");
    ASSERT_NE(second, std::string::npos);
    EXPECT_TRUE(vorn_session_read(text.substr(0, second), &session, &error)) << error;
    EXPECT_TRUE(vorn_session_read(text.substr(second), &session, &error)) << error;
    EXPECT_EQ(sim_->err().find("taken back") != std::string::npos, cut) << sim_->err();
}

// The cut line a killed program can leave at a page boundary, made by hand:
// taken back at the next start; a file that ends otherwise without a line
// end is left as it is.
TEST_F(Record, ACutLineAtAPageBoundaryIsTakenBackAndNothingElse)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::string path = home_.file("cut.jsonl");
    ASSERT_TRUE(start({"--record", path}, {}, false));
    EXPECT_EQ(stop(), 0);
    std::string whole = read_file(path);
    ASSERT_TRUE(whole.ends_with("\n"));
    ASSERT_LT(whole.size(), page);
    // Whole lines of a request padded to the page, then the start of one more.
    std::string cut = whole + R"({"t":1)";
    std::string filler = R"({"t":0.5,"conn":1,"request":")";
    while (cut.size() + filler.size() + 3 < page)
        filler += 'x';
    cut = whole + filler + "\"}\n";
    std::string tail = R"({"t":0.6,"conn":1,"requ)";
    cut += std::string(tail, 0, std::min(tail.size(), page - cut.size()));
    ASSERT_EQ(cut.size(), page);
    struct {
        std::string text;
        bool taken_back;
    } cases[] = {
        {cut, true}, {whole + "notes without a line end", false},  // not at a page boundary, and no session line
    };
    for (const auto &c : cases) {
        testsupport::write_file(path, c.text);
        ASSERT_TRUE(start({"--record", path}, {}, false));
        EXPECT_EQ(stop(), 0);
        std::string text = read_file(path);
        if (c.taken_back) {
            EXPECT_EQ(text.substr(0, text.find("{\"format\"", whole.size())), whole + filler + "\"}\n");
        } else {
            EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        }
        EXPECT_EQ(sim_->err().find("taken back") != std::string::npos, c.taken_back) << sim_->err();
    }
}

TEST_F(Record, FilesThatCannotBeRecordedIntoAreRefusedAtStart)
{
    std::string regular = home_.file("kept.txt");
    testsupport::write_file(regular, "kept\n");
    std::string link = home_.file("link.jsonl"), dangling = home_.file("dangling.jsonl");
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(home_.file("made-through-the-link").c_str(), dangling.c_str()), 0);
    std::string fifo = home_.file("fifo"), read_fifo = home_.file("read-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(read_fifo.c_str(), 0644), 0);
    int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // someone reads this one
    ASSERT_GE(reader, 0);
    std::string readonly = home_.file("readonly.jsonl");
    testsupport::write_file(readonly, "");
    chmod(readonly.c_str(), 0444);
    struct {
        std::string path, why;
        const char *from = "--record";
        bool unprivileged_only = false;
    } cases[] = {
        {link, "not a regular file (a symbolic link)"},
        {dangling, "not a regular file (a symbolic link)"},
        {home_.path(), "not a regular file (a directory)"},
        {fifo, "not a regular file (a FIFO)"},
        {read_fifo, "not a regular file (a FIFO)"},
        {"/dev/full", "not a regular file (a character device)"},
        {home_.file("missing/s.jsonl"), "open() failed (No such file or directory)"},
        {regular + "/s.jsonl", "open() failed (Not a directory)"},
        {readonly, "open() failed (Permission denied)", "--record", true},
        {home_.path(), "not a regular file (a directory)", "VORNSIM_RECORD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        if (c.unprivileged_only && geteuid() == 0)
            continue;  // root writes whatever the mode says
        std::vector<std::string> argv = {VORNSIM_BIN, "-X", "-p", "0"};
        Child::Env env = {{"HOME", home_.path()}, {"VORNSIM_RECORD", std::nullopt}, {"DISPLAY", std::nullopt}};
        if (std::string(c.from) == "--record")
            argv.insert(argv.end(), {"--record", c.path});
        else
            env["VORNSIM_RECORD"] = c.path;
        std::string out, err;
        // A wait for a FIFO's reader would show as a status of -1.
        EXPECT_EQ(testsupport::run_to_end(argv, env, home_.path(), out, err, 10s), 1) << err;
        std::string line = "Vorn-Simulator: " + std::string(c.from) + " '" + c.path + "': " + c.why + "\n";
        EXPECT_TRUE(err.ends_with(line)) << err;
        EXPECT_EQ(err.find("Vorn-Simulator: "), err.size() - line.size()) << "one line of its own:\n" << err;
    }
    close(reader);
    std::string out, err;
    EXPECT_EQ(testsupport::run_to_end({VORNSIM_BIN, "-X", "-p", "0", "--record"}, {{"HOME", home_.path()}},
                                      home_.path(), out, err, 10s),
              1);
    EXPECT_TRUE(err.ends_with("Vorn-Simulator: option '--' unknown or parameter missing\n")) << err;
    EXPECT_EQ(read_file(regular), "kept\n");
    EXPECT_FALSE(testsupport::file_exists(home_.file("made-through-the-link")));
}

TEST_F(Record, OptionWinsOverTheVariableAndAnotherRunAppendsItsSession)
{
    // Without the control channel: connections and requests only. A
    // relative name is the working folder's.
    std::string named = home_.file("named.jsonl"), variable = home_.file("variable.jsonl");
    ASSERT_TRUE(start({"--record", "named.jsonl"}, {{"VORNSIM_RECORD", variable}}, false));
    std::vector<std::string> expected;
    for (long conn = 1; conn <= 2; ++conn) {
        Client c;
        ASSERT_TRUE(c.connect(port_));
        expected.push_back(opened(conn, c.own_port()));
        for (const char *text : {"version", "C01", "what\r\n"}) {
            Seen got = observe(c.fd(), text);
            expected.push_back(request(conn, text, got.whole()));
        }
        c.close();
        expected.push_back(closed(conn));
        Lines(named).expect(expected);
    }
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(testsupport::file_exists(variable));
    Lines lines(named);
    lines.expect(expected);
    lines.expect_no_more();
    std::string first = read_file(named);
    std::vector<std::string> first_args = args_;

    // The variable alone; the same file: it gains a second session.
    ASSERT_TRUE(start({}, {{"VORNSIM_RECORD", named}}, false));
    Client c;
    ASSERT_TRUE(c.connect(port_));
    uint16_t client_port = c.own_port();
    Seen got = observe(c.fd(), "version");
    c.close();
    EXPECT_EQ(stop(), 0);
    std::string both = read_file(named);
    ASSERT_TRUE(both.starts_with(first));
    std::vector<VornSession> sessions = sessions_of(both);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].header.options, first_args);
    EXPECT_EQ(sessions[1].header.options, args_);
    EXPECT_EQ(sessions[1].header.seed_from, "clock");  // no VORNSIM_SEED
    std::vector<std::string> second;
    for (const VornSessionLine &l : sessions[1].events)
        second.push_back(shown(l));
    EXPECT_EQ(second,
              (std::vector<std::string>{opened(1, client_port), request(1, "version", got.whole()), closed(1)}));
}

TEST_F(Record, RecordCommandStartsAFreshSessionAndOffEndsIt)
{
    ASSERT_TRUE(start({}));
    std::string a = home_.file("a.jsonl"), b = home_.file("b.jsonl");
    ASSERT_EQ(ask_control("record " + a), kOk);
    Client c;
    ASSERT_TRUE(c.connect(port_));
    observe(c.fd(), "version");
    Lines in_a(a);
    in_a.expect({opened(1, c.own_port()), request(1, "version", kVersion)});
    ASSERT_EQ(ask_control("reset 9"), kOk);
    in_a.expect({control("reset 9", kOk)});
    std::this_thread::sleep_for(1100ms);  // so that times from the program's start would show

    // The next session has a header of its own, and the connection that is
    // open as it begins is opened in it when it next asks something.
    ASSERT_EQ(ask_control("record " + b), kOk);
    Seen got = observe(c.fd(), "C");
    Lines in_b(b);
    in_b.expect({opened(1, c.own_port()), request(1, "C", got.whole())});
    // Refused: the session goes on unchanged.
    struct {
        std::string line, reply;
    } refused[] = {
        {"record relative.jsonl", error("record takes an absolute path, not 'relative.jsonl': the simulator's "
                                        "working folder is not the client's")},
        {"record " + home_.path(), error("record '" + home_.path() + "': not a regular file (a directory)")},
        {"record " + home_.file("no/such.jsonl"),
         error("record '" + home_.file("no/such.jsonl") + "': open() failed (No such file or directory)")},
        {"record", error("usage: record FILE | record off")},
        {"record a b", error("usage: record FILE | record off")},
    };
    for (const auto &r : refused)
        EXPECT_EQ(ask_control(r.line), r.reply);
    ASSERT_EQ(ask_control("set decker 5"), kOk);
    in_b.expect({control("set decker 5", kOk)});
    ASSERT_EQ(ask_control("record off"), kOk);
    ASSERT_EQ(ask_control("record off"), kOk);
    observe(c.fd(), "version");
    ASSERT_EQ(ask_control("set decker 6"), kOk);
    c.close();
    EXPECT_EQ(stop(), 0);
    in_a.expect_no_more();
    in_b.expect_no_more();

    VornSession sa, sb;
    std::string error;
    ASSERT_TRUE(vorn_session_load(a.c_str(), &sa, &error)) << error;
    ASSERT_TRUE(vorn_session_load(b.c_str(), &sb, &error)) << error;
    // Seeded from the clock at start, then by the reset; each session's times
    // count from its own start.
    EXPECT_EQ(sa.header.seed_from, "clock");
    EXPECT_EQ(sb.header.seed_from, "VORNSIM_SEED");
    EXPECT_EQ(sb.header.seed, 9);
    EXPECT_GE(start_seconds(sb.header.start) - start_seconds(sa.header.start), 1.0);
    for (const VornSessionLine &l : sb.events)
        EXPECT_LT(l.t, 1.0) << shown(l);
}

// A recording, replayed by vornctl against a fresh simulator: with the seed
// and the frozen clock of the run, faults of every kind, power cycles and
// simulated errors replay without any difference; another seed moves the
// positions, which a tolerance lets pass.
TEST_F(Record, SameSeedReplaysWithoutADifferenceAnotherWithinATolerance)
{
    // Drives the recorded simulator: with garble and truncate (which cut
    // frames where a position shows) only when `all_faults`.
    auto drive = [this](bool all_faults) {
        auto client = std::make_unique<Client>();
        auto connect = [&] { ASSERT_TRUE(client->connect(port_, 10s)); };
        auto request = [&](const std::string &text, std::chrono::milliseconds limit = 10s) {
            observe(client->fd(), text, limit);
        };
        ASSERT_EQ(ask_control("freeze"), kOk);
        ASSERT_EQ(ask_control("time 0.01"), kOk);  // a "C" waits 1 ms, in the replay too
        connect();
        request("C01000011");
        ASSERT_EQ(ask_control("step 7"), kOk);
        for (int i = 0; i < 4; ++i)
            request("C01000011");
        std::vector<std::string> faults = {"fault split 3 5", "fault error", "fault delay 50 jitter 20 times 2"};
        if (all_faults)
            faults.insert(faults.begin(), "fault garble");
        for (const std::string &fault : faults) {
            ASSERT_EQ(ask_control(fault), kOk);
            request("C01000011");
            request("C01000011");  // a garble waits while the reply is a simulated error
        }
        ASSERT_EQ(ask_control("fault silence"), kOk);
        request("version", 300ms);
        if (all_faults) {
            ASSERT_EQ(ask_control("fault truncate 5"), kOk);
            request("version");
        }
        for (const char *fault : {"fault drop", "fault reset"}) {
            connect();
            ASSERT_EQ(ask_control(fault), kOk);
            request("C");
        }
        connect();
        request("version");
        ASSERT_EQ(ask_control("power off 300"), kOk);
        ASSERT_TRUE(wait_until([&] { return ask_control("get power") == R"({"power":1})"; }, 10s));
        connect();
        request("C00000101");
        ASSERT_EQ(ask_control("step 3"), kOk);
        request("C");
        ASSERT_EQ(ask_control("power off"), kOk);
        ASSERT_EQ(ask_control("power on"), kOk);
        connect();
        request("C00000101");
        ASSERT_EQ(ask_control("step 30"), kOk);
        request("C");
        ask_control("set decker 2000");  // refused, and recorded so
        request("what now");
        client.reset();
    };
    // vornctl replay of the session at path on a fresh simulator of seed,
    // with the options; its status, standard output in *out.
    auto replay = [this](const std::string &path, const char *seed, std::vector<std::string> options,
                         std::string *out) {
        if (!start({"-e", "3"}, {{"VORNSIM_SEED", seed}}))
            return -1;
        std::vector<std::string> argv = {
            VORNCTL_BIN, "replay", "-p", std::to_string(port_), "-c", std::to_string(control_), "-t", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path);
        std::string err;
        int status = testsupport::run_to_end(argv, {{"HOME", home_.path()}}, home_.path(), *out, err, 120s);
        EXPECT_EQ(err, "");
        EXPECT_EQ(stop(), 0);
        return status;
    };
    // What the summary says of a session that replays alike.
    auto alike = [](const std::string &path) {
        VornSession session;
        std::string error;
        EXPECT_TRUE(vorn_session_load(path.c_str(), &session, &error)) << error;
        long requests = 0, controls = 0;
        for (const VornSessionLine &l : session.events) {
            requests += l.kind == VornSessionKind::request;
            controls += l.kind == VornSessionKind::control;
        }
        return std::to_string(requests + controls) + " exchanges, 0 differ (" + std::to_string(controls) +
               " on the control channel)\n";
    };

    std::string same = home_.file("same.jsonl"), other = home_.file("other.jsonl"), out;
    ASSERT_TRUE(start({"-e", "3", "--record", same}, {{"VORNSIM_SEED", "42"}}));
    drive(true);
    EXPECT_NE(ask_control("get simulated_errors"), R"({"simulated_errors":0})");
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(replay(same, "42", {}, &out), 0) << out;
    EXPECT_EQ(out, alike(same));

    ASSERT_TRUE(start({"-e", "3", "--record", other}, {{"VORNSIM_SEED", "42"}}));
    ASSERT_EQ(ask_control("set error_rate 1"), kOk);  // no simulated error where the other seed has none
    drive(false);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(replay(other, "7", {"--tolerance", "1023"}, &out), 0) << out;
    EXPECT_EQ(out, alike(other));
    EXPECT_EQ(replay(other, "7", {}, &out), 2) << out;
    std::vector<std::string> differences = lines_of(out);
    ASSERT_GT(differences.size(), 1u) << out;
    differences.pop_back();  // the summary
    for (const std::string &d : differences)
        EXPECT_NE(d.find(": positions differ by "), std::string::npos) << d;
}

// The simulator runs in a child of its own with mounts of its own, where its
// session's folder is a file system of 16 KiB.
TEST_F(Record, WriteFailureStopsTheRecordingOnceAndTheSimulatorGoesOn)
{
    std::string missing = testsupport::private_mounts_missing();
    if (!missing.empty())
        GTEST_SKIP() << "a small file system of its own cannot be mounted for the simulator: " << missing;
    std::string full = home_.file("full"), err = home_.file("stderr"), ready = home_.file("ready");
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    std::string path = full + "/session.jsonl";
    port_ = free_port();
    std::vector<std::string> args = {VORNSIM_BIN, "-X", "-p", std::to_string(port_), "--record", path};
    std::vector<std::string> env = {"HOME=" + home_.path(), "VORNSIM_READY_FILE=" + ready, "PATH=/usr/bin:/bin"};
    testsupport::Forked sim([&] {
        if (!testsupport::enter_private_mounts() || mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0)
            return 3;
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            return 4;
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        for (auto &e : env)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        return 5;
    });
    ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(ready); }, 10s)) << sim.wait(0) << read_file(err);
    // Its file, seen through its own mounts.
    std::string seen = "/proc/" + std::to_string(sim.pid()) + "/root" + path;
    const std::string stopped = "session file '" + path +
                                "': write() failed (No space left on device): recording stopped";
    // Each request makes a line of some 3 KB: 255 bytes, each escaped to six
    // in the request and again in the reply that quotes it.
    const std::string text(255, '\xff');
    const std::string unknown = "-Eunknown command '" + text + "'\r\n";
    Client c;
    ASSERT_TRUE(c.connect(port_));
    int asked = 0;
    for (; asked < 100 && read_file(err).find(stopped) == std::string::npos; ++asked)
        ASSERT_EQ(observe(c.fd(), text).whole(), unknown) << asked;
    EXPECT_LT(asked, 100) << read_file(err);
    std::string recorded = read_file(seen);
    // Going on: answered, and nothing more recorded.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(observe(c.fd(), i % 2 ? "version" : text).whole(), i % 2 ? kVersion : unknown);
    c.close();
    Client again;
    ASSERT_TRUE(again.connect(port_));
    EXPECT_EQ(again.request("version"), kVersion);
    again.close();
    EXPECT_EQ(read_file(seen), recorded);
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(10000), 0);

    // Once on standard error and in the trace; the file holds whole lines.
    auto count = [&stopped](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find(stopped); at != std::string::npos; at = text.find(stopped, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(read_file(err)), 1u) << read_file(err).substr(0, 2000);
    EXPECT_EQ(count(read_file(home_.file("debug.log"))), 1u);
    EXPECT_TRUE(recorded.ends_with("\n"));
    VornSession session;
    std::string error;
    EXPECT_TRUE(vorn_session_read(recorded, &session, &error)) << error;
    EXPECT_GT(session.events.size(), 1u);
}

}  // namespace
