// Measures vornsim -X side by side with a reference server and a bare sleep
// loop in one run and prints the figures as a Markdown table; the echo's cost
// is measured beside the reference server logging each request in one write,
// both with standard error to /dev/null, a file and a drained pipe. Round trips are
// measured in many short batches that alternate between the servers, with
// client and servers on one core, and reported as the median of the
// per-batch ratios with their interquartile range, since a shared machine
// shifts absolute times from one moment to the next. With --check, a missed
// target gives exit status 1. Start-up and shutdown are timed on their own
// runs first: start to the ready file, SIGTERM to exit and "Quit" to exit;
// then, each with a simulator that runs alone, its private memory and what
// a full history adds to it, control replies of 1 KB to 3 MB, and (under
// callgrind, when valgrind is installed) the instructions per request beside
// the logging echo server. The round trips also pair the simulator with
// itself: a fault queue full of faults that never fire against an empty one,
// and a control channel crowded with idle clients against one client alone.
#include "bench/bench_util.h"
#include "tests/support/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bench::connect_retry;
using bench::connect_to;
using bench::quantile;
using testsupport::Child;
using testsupport::resident_kb;
using testsupport::Simulator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Defaults of the optional arguments; scripts/bench passes only what it is
// given, so these are the only place that states them.
constexpr int kDefaultRounds = 60;
constexpr int kDefaultIdleSeconds = 30;
// The idle seconds are measured in this many windows.
constexpr int kIdleWindows = 5;

double us_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Reads until the reply ends with `end`; false on any failure.
bool read_reply(int s, const char *end = "\r\n")
{
    char buf[1024];
    size_t got = 0, end_size = std::strlen(end);
    while (got < end_size || std::memcmp(buf + got - end_size, end, end_size) != 0) {
        if (got == sizeof buf)
            return false;
        ssize_t n = recv(s, buf + got, sizeof buf - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Sends text and reads until the reply ends with `end`; false on any failure.
bool round_trip(int s, const char *text, const char *end = "\r\n")
{
    if (send(s, text, std::strlen(text), MSG_NOSIGNAL) < 0)
        return false;
    return read_reply(s, end);
}

// Reads one control reply line of any length (an LF ends it, and none comes
// before); its size in bytes, or -1. With `text`, the line is kept there.
long read_line(int s, std::string *text = nullptr)
{
    std::vector<char> buf(1 << 16);
    long got = 0;
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            return -1;
        if (text)
            text->append(buf.data(), static_cast<size_t>(n));
        got += n;
        if (buf[static_cast<size_t>(n) - 1] == '\n')
            return got;
    }
}

// A receive that waits longer than this fails, so that no phase can hang.
void limit_receive(int s, std::chrono::seconds limit)
{
    timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

// Waits for a file to appear; false after the limit.
bool wait_file(const std::string &path, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

double median(const std::vector<double> &v) { return quantile(v, 0.5); }

// Ratios of one measure, one per batch, and the per-batch medians behind them.
struct Ratios {
    std::vector<double> ratio, mine, theirs;
    size_t samples = 0;
    void add(const std::vector<double> &a, const std::vector<double> &b)
    {
        if (a.empty() || b.empty())
            return;
        mine.push_back(median(a));
        theirs.push_back(median(b));
        ratio.push_back(mine.back() / theirs.back());
        samples += a.size();
    }
};

std::vector<double> keep_alive_batch(uint16_t port, int count)
{
    std::vector<double> samples;
    int s = connect_retry(port, 5s);
    for (int i = 0; i < count && s >= 0; ++i) {
        auto start = Clock::now();
        if (!round_trip(s, "version"))
            break;
        samples.push_back(us_since(start));
    }
    if (s >= 0)
        close(s);
    return samples;
}

std::vector<double> connect_batch(uint16_t port, int count)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        int s = connect_to(port);
        if (s < 0 || !round_trip(s, "version")) {
            if (s >= 0)
                close(s);
            continue;
        }
        close(s);
        samples.push_back(us_since(start));
    }
    return samples;
}

// A control client asking for the whole state every 10 ms while `on` is set,
// as a test script watching the simulator would.
void poll_control(uint16_t port, const std::atomic<bool> &on, const std::atomic<bool> &done, long &polls)
{
    int s = connect_retry(port, 5s);
    bool ok = s >= 0;
    while (ok && !done.load()) {
        if (on.load()) {
            ok = round_trip(s, "get\n", "\n");
            polls += ok;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (s >= 0)
        close(s);
}

// Standard error for a server under test: /dev/null, a file, or a pipe that
// a thread of the bench drains until every writer has gone.
struct ErrSink {
    std::string name;
    int fd = -1;  // for the child; -1 for /dev/null
    std::thread drainer;
    ErrSink(const std::string &kind, const std::string &file) : name(kind)
    {
        if (kind == "a file") {
            fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else if (kind == "a drained pipe") {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) == 0) {
                fd = fds[1];
                drainer = std::thread([reader = fds[0]] {
                    char buf[65536];
                    while (read(reader, buf, sizeof buf) > 0) {
                    }
                    close(reader);
                });
            }
        }
    }
    // The child has its copy: the pipe ends once the child does.
    void handed_over()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~ErrSink()
    {
        handed_over();
        if (drainer.joinable())
            drainer.join();
    }
};

// CPU time of a process in nanoseconds, from the scheduler's own accounting,
// summed over its threads.
double cpu_ns(pid_t pid)
{
    double total = 0;
    for (pid_t tid : testsupport::thread_ids(pid)) {
        std::ifstream t("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
        double v = 0;
        if (t >> v)
            total += v;
    }
    return total;
}

// Lets every thread of a process run on the given CPUs only.
void place(pid_t pid, const cpu_set_t &set)
{
    for (pid_t tid : testsupport::thread_ids(pid))
        sched_setaffinity(tid, sizeof set, &set);
}

// Moves every thread of a process to one CPU.
void pin(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    place(pid, set);
}

// The last CPU this process may run on: the one the measured processes are
// pinned to, inside what `taskset` left to the bench.
int last_allowed_cpu(const cpu_set_t &allowed)
{
    for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu)
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    return 0;
}

std::string machine(const cpu_set_t &allowed)
{
    std::string cores = std::to_string(std::thread::hardware_concurrency()) + " cores";
    int usable = CPU_COUNT(&allowed);
    if (usable != static_cast<int>(std::thread::hardware_concurrency()))
        cores += ", " + std::to_string(usable) + " of them allowed to the bench";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2) + ", " + cores;
    return "unknown machine, " + cores;
}

std::string text(const char *format, double value)
{
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// Prints one table row with the median ratio, its interquartile range and
// the target; returns true when the median misses it (is above `most`).
bool ratio_row(const std::string &measure, const std::string &mine, const std::string &theirs,
               const std::vector<double> &ratio, double most)
{
    double m = median(ratio);
    std::printf("| %s | %s | %s | %.2f | %.2f-%.2f | <= %.2f |\n", measure.c_str(), mine.c_str(), theirs.c_str(), m,
                quantile(ratio, 0.25), quantile(ratio, 0.75), most);
    return ratio.empty() || m > most;
}

// A round-trip row: the medians of the per-batch medians on either side.
bool batch_row(const std::string &measure, const Ratios &r, double most)
{
    char what[64];
    std::snprintf(what, sizeof what, " (%zu batches, %zu samples)", r.ratio.size(), r.samples);
    return ratio_row(measure + what, text("%.1f us", median(r.mine)), text("%.1f us", median(r.theirs)), r.ratio, most);
}

// What the command line gives.
struct Options {
    bool check = false;
    // With a display, the window mode is measured beside the headless one.
    std::string display;
    std::string vornsim, reference, sleep_loop;
    int rounds = kDefaultRounds;
    int idle_seconds = kDefaultIdleSeconds;
};

// /dev/null, where the programs' output goes, and their standard error
// unless it is measured.
int null_fd()
{
    static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// vornsim as the tests' launcher starts it, headless on the given ports
// (control 0: without -c), its output and standard error to /dev/null or
// standard error to err_fd.
testsupport::Launch simulator(const Options &o, const std::string &home, uint16_t port, uint16_t control = 0,
                              int err_fd = -1)
{
    testsupport::Launch launch{o.vornsim, home};
    launch.port = port;
    launch.control_port = control != 0;
    launch.control = control;
    launch.stdout_fd = null_fd();
    launch.stderr_fd = err_fd >= 0 ? err_fd : null_fd();
    return launch;
}

// Another program (the reference server, the sleep loop, a run under
// valgrind) with the simulator's environment, its output alike.
std::unique_ptr<Child> program(const std::vector<std::string> &argv, const std::string &home, int err_fd = -1)
{
    return std::make_unique<Child>(argv, testsupport::program_env(home), home, err_fd >= 0 ? err_fd : null_fd(),
                                   null_fd());
}

// Waits for a program to end by itself; false after the limit.
bool wait_exit(Child &child, std::chrono::milliseconds limit) { return child.wait(limit) >= 0; }

bool parse_options(int argc, char **argv, Options &o)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            o.check = true;
        else if (std::strncmp(argv[i], "--display=", 10) == 0)
            o.display = argv[i] + 10;
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 3 || args.size() > 5)
        return false;
    // The programs run in a folder of their own: relative paths are taken from here.
    o.vornsim = std::filesystem::absolute(args[0]).string();
    o.reference = std::filesystem::absolute(args[1]).string();
    o.sleep_loop = std::filesystem::absolute(args[2]).string();
    if (args.size() > 3)
        o.rounds = std::atoi(args[3].c_str());
    if (args.size() > 4)
        o.idle_seconds = std::atoi(args[4].c_str());
    return true;
}

// The targets missed so far, by name.
struct Missed {
    std::vector<std::string> names;
    void operator()(bool missed_it, const std::string &what)
    {
        if (missed_it)
            names.push_back(what);
    }
};

// Ports that nothing listened on a moment ago and that this run has not
// handed out before, each kept to probe the server on it.
struct Ports {
    std::vector<uint16_t> given;
    uint16_t fresh()
    {
        given.push_back(testsupport::fresh_port());
        return given.back();
    }
};

// Start-up and the way out, each on runs of their own.
struct Lifecycle {
    std::vector<double> startup_ms, ready_ms, term_ms, quit_ms;
};

// Program start to the first answered "version".
bool measure_startup(const Options &o, const std::string &home, Lifecycle &life)
{
    for (int i = 0; i < 5; ++i) {
        uint16_t port = testsupport::fresh_port();
        auto start = Clock::now();
        Simulator sim(simulator(o, home, port));
        int s = connect_retry(port, 10s);
        if (s < 0 || !round_trip(s, "version")) {
            std::fprintf(stderr, "vornbench: simulator did not answer\n");
            return false;
        }
        life.startup_ms.push_back(us_since(start) / 1000);
        round_trip(s, "Quit");
        close(s);
        wait_exit(sim, 10s);
    }
    return true;
}

// Start to the ready file, then the way out: SIGTERM with no client, or
// "Quit" from a client that closes on the reply, taking turns.
bool measure_ready_and_exit(const Options &o, const std::string &home, Lifecycle &life)
{
    for (int i = 0; i < 18; ++i) {
        uint16_t port = testsupport::fresh_port();
        std::string ready = home + "/ready" + std::to_string(i);
        testsupport::Launch launch = simulator(o, home, port);
        launch.env = {{"VORNSIM_READY_FILE", ready}};
        auto start = Clock::now();
        Simulator sim(launch);
        if (!wait_file(ready, 10s)) {
            std::fprintf(stderr, "vornbench: no ready file\n");
            return false;
        }
        life.ready_ms.push_back(us_since(start) / 1000);
        // Asked at phases spread over the main loop's 100 ms pass, as a
        // user would ask, not always just after the ready file.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 37 % 100));
        if (i % 2 == 0) {
            auto asked = Clock::now();
            kill(sim.pid(), SIGTERM);
            if (wait_exit(sim, 10s))
                life.term_ms.push_back(us_since(asked) / 1000);
        } else {
            int s = connect_to(port);
            auto asked = Clock::now();
            bool answered = s >= 0 && round_trip(s, "Quit");
            if (s >= 0)
                close(s);
            if (answered && wait_exit(sim, 10s))
                life.quit_ms.push_back(us_since(asked) / 1000);
        }
    }
    return true;
}

using Batch = std::function<std::vector<double>(uint16_t)>;

// One row of round trips: ROUNDS batches on `port`, each beside one on
// `reference_port`.
struct PairedRow {
    std::string measure;  // the row's text
    std::string what;     // its name when the target is missed
    double most;
    Batch batch;
    uint16_t port, reference_port;
    bool polled;  // with the control client polling meanwhile
    Ratios ratios;
    PairedRow(std::string measure_, std::string what_, double most_, Batch batch_, uint16_t port_,
              uint16_t reference_port_, bool polled_ = false)
        : measure(std::move(measure_)), what(std::move(what_)), most(most_), batch(std::move(batch_)), port(port_),
          reference_port(reference_port_), polled(polled_)
    {
    }
};

// Sends a control line and waits for its answer; false unless it is `reply`.
bool control_line(uint16_t port, const char *line, const char *reply)
{
    int s = connect_retry(port, 10s);
    bool answered = s >= 0 && round_trip(s, line, reply);
    if (s >= 0)
        close(s);
    return answered;
}

// The requests that fill the history and follow it: "version" and unknown
// commands of many lengths, so that the entries that go are not all of the
// size of those that come.
std::string nth_request(int i)
{
    if (i % 2 == 0)
        return "version";
    return std::string(static_cast<size_t>(1 + i * 37 % 250), 'x');
}

bool send_requests(int command, int from, int count)
{
    for (int i = from; i < from + count; ++i)
        if (!round_trip(command, nth_request(i).c_str()))
            return false;
    return true;
}

constexpr int kHistoryEntries = 1000, kFurtherRequests = 10000;

// Resident and private memory in kB, each simulator measured while it is the
// only one running (else the program's own pages count as shared).
struct Memory {
    long headless_rss = -1, headless_private = -1;
    long control_rss = -1, control_private = -1;  // -c, just started
    long full_rss = -1, full_private = -1;        // -c, the history full
    long after_rss = -1, after_private = -1;      // and kFurtherRequests more
};

bool measure_memory(const Options &o, const std::string &home, Memory &m)
{
    {
        uint16_t port = testsupport::fresh_port();
        Simulator sim(simulator(o, home, port));
        int s = connect_retry(port, 10s);
        bool answered = s >= 0 && round_trip(s, "version");
        if (s >= 0)
            close(s);
        if (!answered) {
            std::fprintf(stderr, "vornbench: simulator did not answer\n");
            return false;
        }
        std::this_thread::sleep_for(300ms);  // a few passes of the main loop
        m.headless_rss = resident_kb(sim.pid());
        m.headless_private = bench::private_kb(sim.pid());
    }
    Ports ports;
    uint16_t port = ports.fresh(), control = ports.fresh();
    Simulator sim(simulator(o, home, port, control));
    base::UniqueFd command(connect_retry(port, 10s)), ctl(connect_retry(control, 10s));
    bool ok = command.valid() && ctl.valid() && round_trip(command.get(), "version") &&
              round_trip(ctl.get(), "get\n", "\n");
    std::this_thread::sleep_for(300ms);
    m.control_rss = resident_kb(sim.pid());
    m.control_private = bench::private_kb(sim.pid());
    ok = ok && send_requests(command.get(), 0, kHistoryEntries);
    m.full_rss = resident_kb(sim.pid());
    m.full_private = bench::private_kb(sim.pid());
    ok = ok && send_requests(command.get(), kHistoryEntries, kFurtherRequests);
    m.after_rss = resident_kb(sim.pid());
    m.after_private = bench::private_kb(sim.pid());
    if (!ok)
        std::fprintf(stderr, "vornbench: the simulator with -c did not answer\n");
    return ok;
}

// `history N` replies on a kept control connection: the round trips of one size.
struct ReplySize {
    int entries = 0;
    long bytes = 0;
    std::vector<double> ms;
};

struct ControlReplies {
    ReplySize versions;            // `history 1000` of "version" requests
    std::vector<ReplySize> sizes;  // 1 KB to 3 MB, each about 1.41 times the one before
};

bool time_history(int ctl, int rounds, ReplySize &r)
{
    std::string line = "history " + std::to_string(r.entries) + "\n";
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (send(ctl, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return false;
        r.bytes = read_line(ctl);
        if (r.bytes < 0)
            return false;
        r.ms.push_back(us_since(start) / 1000);
    }
    return true;
}

// The size of the `history N` reply for each N (index N - 1), from a whole
// `history` reply "[{...},{...}]\n" whose entries hold no "},{".
std::vector<long> history_sizes(const std::string &reply)
{
    std::vector<long> entries;  // oldest first
    for (size_t at = 1;;) {
        size_t next = reply.find("},{", at);
        if (next == std::string::npos) {
            entries.push_back(static_cast<long>(reply.size() - 2 - at));
            break;
        }
        entries.push_back(static_cast<long>(next + 1 - at));
        at = next + 2;
    }
    // "[", the entries with a comma between each two, "]" and LF.
    std::vector<long> sizes;
    long sum = 0;
    for (size_t n = 1; n <= entries.size(); ++n) {
        sum += entries[entries.size() - n];
        sizes.push_back(3 + sum + static_cast<long>(n) - 1);
    }
    return sizes;
}

bool measure_control_replies(const Options &o, const std::string &home, ControlReplies &c)
{
    constexpr int kRounds = 15;
    Ports ports;
    uint16_t port = ports.fresh(), control = ports.fresh();
    Simulator sim(simulator(o, home, port, control));
    base::UniqueFd command(connect_retry(port, 10s)), ctl(connect_retry(control, 10s));
    bool ok = command.valid() && ctl.valid();
    if (ok)
        limit_receive(ctl.get(), 30s);
    for (int i = 0; ok && i < kHistoryEntries; ++i)
        ok = round_trip(command.get(), "version");
    c.versions.entries = kHistoryEntries;
    ok = ok && time_history(ctl.get(), 2 * kRounds, c.versions);
    // Then the longest entries there are: requests of 255 bytes above 127,
    // each escaped to six in the request and again in the reply that quotes
    // it (3 MB in all), and the newest 32 of 100 letters (some 260 bytes
    // each), so that the smallest sizes lie close together.
    std::string binary;
    for (int i = 0; i < 255; ++i)
        binary += static_cast<char>(128 + i % 127);
    const std::string letters(100, 'x');
    for (int i = 0; ok && i < kHistoryEntries; ++i)
        ok = round_trip(command.get(), (i < kHistoryEntries - 32 ? binary : letters).c_str());
    std::string whole;
    const char all[] = "history 1000\n";
    ok = ok && send(ctl.get(), all, sizeof all - 1, MSG_NOSIGNAL) == sizeof all - 1 && read_line(ctl.get(), &whole) > 0;
    if (!ok) {
        std::fprintf(stderr, "vornbench: the control channel did not answer\n");
        return false;
    }
    std::vector<long> sizes = history_sizes(whole);
    // Each size about the square root of 2 times the one before, and the
    // whole history last.
    int last = 0;
    for (double target = 1024; target < static_cast<double>(sizes.back()) / 1.2; target *= std::sqrt(2.0)) {
        int best = 1;
        for (int n = 1; n <= static_cast<int>(sizes.size()); ++n)
            if (std::abs(std::log(static_cast<double>(sizes[static_cast<size_t>(n) - 1]) / target)) <
                std::abs(std::log(static_cast<double>(sizes[static_cast<size_t>(best) - 1]) / target)))
                best = n;
        if (best > last) {
            c.sizes.emplace_back().entries = best;
            last = best;
        }
    }
    c.sizes.emplace_back().entries = static_cast<int>(sizes.size());
    for (ReplySize &r : c.sizes)
        if (!time_history(ctl.get(), kRounds, r))
            return false;
    return true;
}

// A program on the PATH, or "" when there is none.
std::string on_path(const char *name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0)
            return file;
    }
    return "";
}

// The instructions callgrind counts in a run of a server of its own that
// answers `requests` "version" requests on one kept connection and is then
// ended by SIGTERM; -1 when the run fails.
double callgrind_instructions(const std::string &valgrind, const std::string &home,
                              const std::vector<std::string> &server, uint16_t port, int requests)
{
    std::string out = home + "/callgrind.out";
    std::vector<std::string> argv = {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out};
    argv.insert(argv.end(), server.begin(), server.end());
    std::unique_ptr<Child> run = program(argv, home);
    base::UniqueFd s(connect_retry(port, 60s));
    bool ok = s.valid();
    if (ok)
        limit_receive(s.get(), 30s);
    for (int i = 0; ok && i < requests; ++i)
        ok = round_trip(s.get(), "version");
    s.reset();
    kill(run->pid(), SIGTERM);
    if (!wait_exit(*run, 60s) || !ok)
        return -1;
    std::ifstream in(out);
    std::string line;
    double total = -1;
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0)
            total = std::atof(line.c_str() + 7);
    std::remove(out.c_str());
    return total;
}

// Instructions per "version" request: the difference between a run with
// few requests and one with many, each server in runs of its own, divided
// by the difference in requests.
struct Instructions {
    std::string valgrind;  // "" when it is not installed
    double sim = -1, echo = -1;
};

Instructions measure_instructions(const Options &o, const std::string &home)
{
    constexpr int kFew = 1000, kMany = 6000;
    Instructions in;
    in.valgrind = on_path("valgrind");
    if (in.valgrind.empty())
        return in;
    auto per_request = [&](auto server) {
        uint16_t port = testsupport::fresh_port();
        double few = callgrind_instructions(in.valgrind, home, server(port), port, kFew);
        port = testsupport::fresh_port();
        double many = callgrind_instructions(in.valgrind, home, server(port), port, kMany);
        return few < 0 || many < 0 ? -1 : (many - few) / (kMany - kFew);
    };
    in.sim = per_request([&](uint16_t port) {
        return std::vector<std::string>{o.vornsim, "-X", "-p", std::to_string(port)};
    });
    in.echo = per_request([&](uint16_t port) {
        return std::vector<std::string>{o.reference, std::to_string(port), "log"};
    });
    return in;
}

// A headless simulator with the control channel open.
struct Controlled {
    uint16_t port, control;
    Simulator process;
    Controlled(const Options &o, const std::string &home, Ports &ports)
        : port(ports.fresh()), control(ports.fresh()), process(simulator(o, home, port, control))
    {
    }
};

// A control client whose line has been answered, or an invalid one.
base::UniqueFd control_client(uint16_t port, const char *line, const char *reply_start)
{
    base::UniqueFd s(connect_retry(port, 10s));
    std::string reply;
    if (s.valid())
        limit_receive(s.get(), 10s);
    if (!s.valid() || send(s.get(), line, std::strlen(line), MSG_NOSIGNAL) < 0 || read_line(s.get(), &reply) < 0 ||
        reply.rfind(reply_start, 0) != 0)
        s.reset();
    return s;
}

// The fault queue full (1000 entries) of faults that are drawn for every
// request and in practice never fire: the draw is below 1 in 2^31 of the
// faults' own stream. Each would cost nothing if it did (a delay of 0).
constexpr int kQueueMost = 1000;
constexpr char kNeverFires[] = "fault delay 0 chance 0.0000000001\n";

bool fill_fault_queue(int ctl)
{
    for (int i = 0; i < kQueueMost; ++i)
        if (!round_trip(ctl, kNeverFires, "{\"ok\":true}\n"))
            return false;
    return true;
}

// Round trips of `get` on a kept control connection.
std::vector<double> get_batch(int s, int count)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!round_trip(s, "get\n", "\n"))
            break;
        samples.push_back(us_since(start));
    }
    return samples;
}

// The kept-connection and connection round trips of the simulator beside
// the reference server, plain, with the control channel, with a fault on
// every request and beside the logging echo; then the fault queue full and
// the control channel crowded, each beside the same simulator without, and
// a proxy beside the unit behind it;
// all in the same rounds. `ref` and `sim` go on serving after it; the
// others end with it.
bool measure_round_trips(const Options &o, const std::string &home, Ports &ports, const Child &ref, uint16_t ref_port,
                         const Child &sim, uint16_t sim_port, int core, std::vector<PairedRow> &rows)
{
    // The same with the control channel open and a client polling it.
    Controlled ctl_sim(o, home, ports);
    // And one with a fault that fires on every request and changes nothing:
    // the cost of the fault path itself.
    Controlled fault_sim(o, home, ports);
    // The simulator beside an echo server that logs each request in one
    // write, both with standard error to the same kind of place.
    struct Logged {
        std::unique_ptr<ErrSink> sink;  // first made, last gone: its writers end before it
        uint16_t sim_port = 0, ref_port = 0;
        std::unique_ptr<Child> sim, ref;
    };
    std::vector<Logged> logged(3);
    const char *sink_kinds[] = {"/dev/null", "a file", "a drained pipe"};
    for (size_t i = 0; i < logged.size(); ++i) {
        Logged &l = logged[i];
        l.sink = std::make_unique<ErrSink>(sink_kinds[i], home + "/stderr" + std::to_string(i));
        l.sim_port = ports.fresh();
        l.ref_port = ports.fresh();
        l.sim = std::make_unique<Simulator>(simulator(o, home, l.sim_port, 0, l.sink->fd));
        l.ref = program({o.reference, std::to_string(l.ref_port), "log"}, home, l.sink->fd);
        l.sink->handed_over();
    }
    // One recording its session to a file on disk (the bench's folder), beside the plain one.
    uint16_t recording_port = ports.fresh();
    testsupport::Launch recording_launch = simulator(o, home, recording_port);
    recording_launch.args = {"--record", home + "/session.jsonl"};
    Simulator recording(recording_launch);
    // A proxy in front of a unit of its own, beside that unit asked directly:
    // the cost of the one more hop.
    uint16_t unit_port = ports.fresh(), proxy_port = ports.fresh();
    Simulator unit(simulator(o, home, unit_port));
    testsupport::Launch proxy_launch = simulator(o, home, proxy_port);
    proxy_launch.args = {"--proxy", "127.0.0.1:" + std::to_string(unit_port)};
    Simulator proxy(proxy_launch);
    // The fault queue full, beside one left empty, which also answers the
    // `get` of a lone control client, beside one with the channel full.
    Controlled queue_sim(o, home, ports), lone_sim(o, home, ports), crowd_sim(o, home, ports);
    const Controlled *controlled[] = {&ctl_sim, &fault_sim, &queue_sim, &lone_sim, &crowd_sim};
    // Each server serves one client at a time: probe, then let go at once.
    for (uint16_t port : ports.given) {
        if (std::any_of(std::begin(controlled), std::end(controlled),
                        [port](const Controlled *c) { return c->control == port; }))
            continue;
        int probe = connect_retry(port, 10s);
        if (probe < 0) {
            std::fprintf(stderr, "vornbench: servers did not start\n");
            return false;
        }
        close(probe);
    }
    if (!control_line(fault_sim.control, "fault delay 0 always\n", "{\"ok\":true}\n")) {
        std::fprintf(stderr, "vornbench: the fault could not be queued\n");
        return false;
    }
    // One control client each, connected first and idle but for its `get`s.
    base::UniqueFd queue_ctl = control_client(queue_sim.control, "get decker\n", "{\"decker\":");
    base::UniqueFd lone_ctl = control_client(lone_sim.control, "get decker\n", "{\"decker\":");
    base::UniqueFd crowd_ctl = control_client(crowd_sim.control, "get decker\n", "{\"decker\":");
    if (!queue_ctl.valid() || !fill_fault_queue(queue_ctl.get())) {
        std::fprintf(stderr, "vornbench: the fault queue could not be filled\n");
        return false;
    }
    constexpr int kIdleControlClients = 127;  // with the measuring one, the 128 the channel admits
    std::vector<base::UniqueFd> idle_clients;
    for (int i = 0; i < kIdleControlClients && lone_ctl.valid() && crowd_ctl.valid(); ++i) {
        idle_clients.push_back(control_client(crowd_sim.control, "get decker\n", "{\"decker\":"));
        if (!idle_clients.back().valid())
            break;
    }
    if (idle_clients.size() != kIdleControlClients || !idle_clients.back().valid()) {
        std::fprintf(stderr, "vornbench: the control channel did not admit %d clients\n", kIdleControlClients + 1);
        return false;
    }

    // Client and servers on one core: each round trip pays the same context
    // switches on either side, wherever the scheduler would have put them.
    for (pid_t pid : {ref.pid(), sim.pid(), recording.pid(), unit.pid(), proxy.pid(), getpid()})
        pin(pid, core);
    for (const Controlled *c : controlled)
        pin(c->process.pid(), core);
    for (Logged &l : logged) {
        pin(l.sim->pid(), core);
        pin(l.ref->pid(), core);
    }

    constexpr int kKeptBatch = 200, kConnectBatch = 40;
    Batch kept = [](uint16_t port) { return keep_alive_batch(port, kKeptBatch); };
    Batch connects = [](uint16_t port) { return connect_batch(port, kConnectBatch); };
    Batch gets = [&](uint16_t port) {
        return get_batch(port == crowd_sim.control ? crowd_ctl.get() : lone_ctl.get(), kKeptBatch);
    };
    rows.emplace_back("\"version\" round trip, kept connection", "kept connection", 1.15, kept, sim_port, ref_port);
    rows.emplace_back("connect, \"version\", close", "connect", 1.15, connects, sim_port, ref_port);
    rows.emplace_back("\"version\" round trip, kept connection, `--record` to a file vs. without",
                      "kept connection while recording", 1.05, kept, recording_port, sim_port);
    rows.emplace_back("\"version\" round trip, kept connection, through `--proxy` vs. to the same unit directly",
                      "kept connection through the proxy", 1.5, kept, proxy_port, unit_port);
    for (Logged &l : logged) {
        std::string measure = "\"version\" round trip, kept connection, vs. an echo server logging each request in "
                              "one write, standard error to " +
                              l.sink->name;
        // To /dev/null the echo is all either side writes: the rest of the
        // simulator's path should cost next to nothing beside it.
        rows.emplace_back(measure, measure, &l == &logged[0] ? 1.02 : 1.05, kept, l.sim_port, l.ref_port);
    }
    size_t polled_kept = rows.size();
    rows.emplace_back("\"version\" round trip, kept connection, `-c` and a control client polling `get` every 10 ms",
                      "kept connection with control client", 1.15, kept, ctl_sim.port, ref_port, true);
    rows.emplace_back("connect, \"version\", close, `-c` and a control client polling", "connect with control client",
                      1.15, connects, ctl_sim.port, ref_port, true);
    rows.emplace_back("\"version\" round trip, kept connection, `-c` and `fault delay 0 always` queued",
                      "kept connection with a fault on every request", 1.2, kept, fault_sim.port, ref_port);
    size_t queued = rows.size();
    rows.emplace_back("\"version\" round trip, kept connection, `-c` and 1000 `" +
                          std::string(kNeverFires, sizeof kNeverFires - 2) +
                          "` queued (drawn, never firing), vs. `-c` and an empty queue",
                      "kept connection with 1000 chance faults queued", 1.2, kept, queue_sim.port, lone_sim.port);
    rows.emplace_back("`get` round trip, kept control connection, 127 idle control clients connected, vs. alone",
                      "get with 127 idle control clients", 1.2, gets, crowd_sim.control, lone_sim.control);

    std::atomic<bool> polling{false}, polled{false};
    long polls = 0;
    std::thread poller(poll_control, ctl_sim.control, std::cref(polling), std::cref(polled), std::ref(polls));
    for (int r = 0; r < o.rounds; ++r) {
        // Short batches, each beside one of the reference server, the side
        // that goes first alternating: drift hits both alike.
        for (PairedRow &row : rows) {
            polling.store(row.polled);
            std::vector<double> mine, theirs;
            if (r % 2) {
                mine = row.batch(row.port);
                theirs = row.batch(row.reference_port);
            } else {
                theirs = row.batch(row.reference_port);
                mine = row.batch(row.port);
            }
            row.ratios.add(mine, theirs);
        }
        polling.store(false);
    }
    polled.store(true);
    poller.join();
    rows[polled_kept].measure += " (" + std::to_string(polls) + " polls)";
    const char fired[] = "get faults_fired\n";
    std::string reply;
    if (send(queue_ctl.get(), fired, sizeof fired - 1, MSG_NOSIGNAL) < 0 || read_line(queue_ctl.get(), &reply) < 0 ||
        reply != "{\"faults_fired\":0}\n")
        rows[queued].measure += " (yet `get faults_fired` gave " + reply.substr(0, reply.find('\n')) + ")";
    return true;
}

// The "C" reply's time beyond its fixed delay, in ms, from the request's
// arrival (on loopback the request is in the server's socket once the send
// has returned): when the reply reached the client's socket, by the
// kernel's receive time stamp, and when the client saw it, which adds the
// client's own wake-up from 100 ms asleep (on a virtual machine an idle
// core's, often longer than the rest).
struct CReplies {
    std::vector<double> arrived, seen;
};

// Reads a reply to its CR LF; the kernel's receive time of its first bytes
// in *stamp. False on any failure.
bool read_stamped_reply(int s, timespec *stamp)
{
    char buf[1024];
    size_t got = 0;
    bool stamped = false;
    while (got < 2 || std::memcmp(buf + got - 2, "\r\n", 2) != 0) {
        if (got == sizeof buf)
            return false;
        iovec io{buf + got, sizeof buf - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(s, &m, 0);
        if (n <= 0)
            return false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c && !stamped; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                std::memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
                stamped = true;
            }
        got += static_cast<size_t>(n);
    }
    return stamped;
}

double realtime_us(const timespec &t) { return t.tv_sec * 1e6 + t.tv_nsec / 1e3; }

CReplies measure_c_reply(uint16_t port)
{
    CReplies c;
    int s = connect_retry(port, 5s);
    int on = 1;
    if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        close(s);
        s = -1;
    }
    for (int i = 0; i < 30 && s >= 0; ++i) {
        if (send(s, "C", 1, MSG_NOSIGNAL) != 1)
            break;
        auto arrived = Clock::now();
        timespec sent{}, stamp{};
        clock_gettime(CLOCK_REALTIME, &sent);
        if (!read_stamped_reply(s, &stamp))
            break;
        c.seen.push_back(us_since(arrived) / 1000 - 100);
        c.arrived.push_back((realtime_us(stamp) - realtime_us(sent)) / 1000 - 100);
    }
    if (s >= 0)
        close(s);
    return c;
}

// Idle CPU in ns over the windows, each side's total, and the per-window ratios.
struct Idle {
    double sim = 0, loop = 0, window = 0;
    std::vector<double> sim_to_loop, window_to_sim;
    long window_rss_kb = 0;
};

// Idle CPU, side by side over the same seconds, on one shared core (wake-up
// costs drift by tens of percent with the core a process lands on). The
// processes sleep 100 ms a pass and keep the order in which they wake for
// minutes, and that order moves what a pass costs (with one pair the
// window-mode ratio moved between 1.2 and 2.0 over tens of seconds); so
// each window starts the sleep loop and the window mode afresh, at random
// points of the headless simulator's pass, and the median of the windows
// is taken.
Idle measure_idle(const Options &o, const std::string &home, const Child &sim, int core)
{
    Idle idle;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> within_pass(0, 99);
    pin(sim.pid(), core);
    for (int w = 0; w < kIdleWindows; ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(within_pass(random)));
        std::unique_ptr<Child> loop = program({o.sleep_loop}, home);
        std::unique_ptr<Simulator> window;
        if (!o.display.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(within_pass(random)));
            testsupport::Launch launch = simulator(o, home, 0);
            launch.headless = launch.command_port = false;
            launch.args = {"-x", o.display, "-p", "0"};
            window = std::make_unique<Simulator>(launch);
        }
        std::this_thread::sleep_for(2s);  // past start-up and the first exposure
        pin(loop->pid(), core);
        if (window)
            pin(window->pid(), core);
        double sim0 = cpu_ns(sim.pid()), loop0 = cpu_ns(loop->pid()), win0 = window ? cpu_ns(window->pid()) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(o.idle_seconds * 1000 / kIdleWindows));
        double s = cpu_ns(sim.pid()) - sim0, l = cpu_ns(loop->pid()) - loop0;
        double v = window ? cpu_ns(window->pid()) - win0 : 0;
        idle.sim += s;
        idle.loop += l;
        idle.window += v;
        idle.sim_to_loop.push_back(s / l);
        idle.window_to_sim.push_back(v / s);
        if (window)
            idle.window_rss_kb = resident_kb(window->pid());
    }
    return idle;
}

// The rows of the table, in its order.

void print_round_trip_rows(const std::vector<PairedRow> &rows, Missed &miss)
{
    for (const PairedRow &row : rows)
        miss(batch_row(row.measure, row.ratios, row.most), row.what);
}

void print_instruction_row(const Instructions &in, Missed &miss)
{
    const char *measure = "instructions per \"version\" request (callgrind), vs. the echo server logging each "
                          "request in one write, standard error to /dev/null";
    if (in.valgrind.empty()) {
        std::printf("| %s | not measured: valgrind is not installed | | | | <= 1.00 |\n", measure);
        return;
    }
    double ratio = in.sim / in.echo;
    std::printf("| %s | %.0f | %.0f | %.2f | | <= 1.00 |\n", measure, in.sim, in.echo, ratio);
    miss(in.sim < 0 || in.echo <= 0 || ratio > 1.0, "instructions per request");
}

void print_c_row(const CReplies &c, const CReplies &busy, Missed &miss)
{
    double arrived = median(c.arrived), seen = median(c.seen);
    std::printf("| \"C\" reply beyond its 100 ms delay, from the request's arrival to the reply's in the client's "
                "socket (kernel receive time stamp, median of %zu) | %.3f ms | | | %.3f-%.3f ms | <= 0.1 ms |\n",
                c.arrived.size(), arrived, quantile(c.arrived, 0.25), quantile(c.arrived, 0.75));
    std::printf("| the same, until the client has it (its own wake-up included) | %.3f ms | | | %.3f-%.3f ms | |\n",
                seen, quantile(c.seen, 0.25), quantile(c.seen, 0.75));
    // A wait that gave the core away to the loop would come a scheduler tick (4 ms) late.
    std::printf("| the same, to the client's socket, a busy loop at nice 10 on each core | %.3f ms | | | %.3f-%.3f ms "
                "| <= 0.1 ms |\n",
                median(busy.arrived), quantile(busy.arrived, 0.25), quantile(busy.arrived, 0.75));
    miss(c.arrived.empty() || arrived > 0.1, "C reply");
    miss(busy.arrived.empty() || median(busy.arrived) > 0.1, "C reply beside a busy loop");
}

std::string size_text(long bytes)
{
    if (bytes >= 1024 * 1024)
        return text("%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    return text("%.1f KB", static_cast<double>(bytes) / 1024);
}

void print_control_reply_rows(const ControlReplies &c, Missed &miss)
{
    const ReplySize &v = c.versions;
    double m = median(v.ms);
    std::printf("| `history 1000` round trip, kept control connection, 1000 \"version\" requests kept (%s, median of "
                "%zu) | %.2f ms | | | %.2f-%.2f ms | <= 2 ms |\n",
                size_text(v.bytes).c_str(), v.ms.size(), m, quantile(v.ms, 0.25), quantile(v.ms, 0.75));
    miss(v.ms.empty() || m > 2, "history 1000");
    // The largest rise from one size to the next, in ms and as a ratio.
    double step = 0, ratio = 0;
    size_t step_at = 0, ratio_at = 0;
    for (size_t i = 1; i < c.sizes.size(); ++i) {
        double before = median(c.sizes[i - 1].ms), after = median(c.sizes[i].ms);
        if (after - before > step || step_at == 0) {
            step = after - before;
            step_at = i;
        }
        if (after / before > ratio) {
            ratio = after / before;
            ratio_at = i;
        }
    }
    auto between = [&](size_t i) { return size_text(c.sizes[i - 1].bytes) + " to " + size_text(c.sizes[i].bytes); };
    if (step_at == 0) {
        std::printf("| `history N` round trips: no sizes measured | | | | | <= 10 ms |\n");
        miss(true, "history N steps");
        return;
    }
    std::printf("| `history N` round trips, kept control connection, %s to %s (%zu sizes, each about 1.4 times the "
                "one before): largest step between neighbouring sizes | %.2f ms (%s) | | %.2f (largest ratio, %s) | | "
                "<= 10 ms |\n",
                size_text(c.sizes.front().bytes).c_str(), size_text(c.sizes.back().bytes).c_str(), c.sizes.size(), step,
                between(step_at).c_str(), ratio, between(ratio_at).c_str());
    miss(step > 10, "history N steps");
}

// Each size of the sweep on its own, below the main table.
void print_control_reply_sizes(const ControlReplies &c)
{
    std::printf("\n| `history N`, kept control connection | reply | round trip (median of %zu) | IQR | step from the "
                "size before |\n|---|---|---|---|---|\n",
                c.sizes.empty() ? size_t{0} : c.sizes.front().ms.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const ReplySize &r = c.sizes[i];
        double m = median(r.ms);
        std::string step = i == 0 ? "" : text("%+.2f ms", m - median(c.sizes[i - 1].ms));
        std::printf("| %d | %s | %.2f ms | %.2f-%.2f ms | %s |\n", r.entries, size_text(r.bytes).c_str(), m,
                    quantile(r.ms, 0.25), quantile(r.ms, 0.75), step.c_str());
    }
}

void print_idle_rows(const Options &o, const Idle &idle, Missed &miss)
{
    std::string over = "idle CPU over " + std::to_string(o.idle_seconds) + " s";
    std::string windows = std::to_string(kIdleWindows) + " windows";
    miss(ratio_row(over + ", headless vs. bare 100 ms sleep loop (" + windows + ", same core)",
                   text("%.2f ms", idle.sim / 1e6), text("%.2f ms", idle.loop / 1e6), idle.sim_to_loop, 1.2),
         "idle CPU");
    if (!o.display.empty())
        miss(ratio_row(over + ", window mode vs. headless (same " + windows + ")", text("%.2f ms", idle.window / 1e6),
                       text("%.2f ms", idle.sim / 1e6), idle.window_to_sim, 1.2),
             "idle CPU, window mode");
}

void print_memory_rows(const Options &o, long rss_kb, const Idle &idle, const Memory &m, Missed &miss)
{
    std::printf("| resident memory, headless | %.1f MB | | | | <= 4 MB |\n", rss_kb / 1024.0);
    miss(rss_kb < 0 || rss_kb > 4096, "resident memory");
    if (!o.display.empty())
        std::printf("| resident memory, window mode | %.1f MB | | | | |\n", idle.window_rss_kb / 1024.0);
    const struct {
        const char *measure;
        long private_kb, rss_kb;
    } rows[] = {
        {"private memory (Private_Clean + Private_Dirty), headless, the only simulator running", m.headless_private,
         m.headless_rss},
        {"private memory, `-c`, the only simulator running", m.control_private, m.control_rss},
        {"private memory, `-c`, the history full (1000 requests)", m.full_private, m.full_rss},
    };
    for (const auto &row : rows)
        std::printf("| %s | %ld kB (RSS %ld kB) | | | | |\n", row.measure, row.private_kb, row.rss_kb);
    long growth = m.after_private - m.full_private;
    std::printf("| private memory, `-c`, growth over %d further requests with the history full | %+ld kB (RSS %+ld kB) "
                "| | | | <= 64 kB |\n",
                kFurtherRequests, growth, m.after_rss - m.full_rss);
    miss(m.full_private < 0 || m.after_private < 0 || growth > 64, "memory growth with the history full");
}

// Start and stop: waits in the program and its libraries, not work.
void print_lifecycle_rows(const Lifecycle &life, Missed &miss)
{
    const std::vector<double> &up = life.startup_ms;
    std::printf("| start to first answered \"version\" (median of %zu) | %.1f ms | | | %.1f-%.1f ms | |\n", up.size(),
                median(up), quantile(up, 0.25), quantile(up, 0.75));
    const struct {
        const char *measure;
        const std::vector<double> &ms;
        const char *what;
    } rows[] = {
        {"start to VORNSIM_READY_FILE", life.ready_ms, "start to ready file"},
        {"SIGTERM to exit, no client", life.term_ms, "SIGTERM to exit"},
        {"\"Quit\" sent to exit, the client closing on the reply", life.quit_ms, "Quit to exit"},
    };
    for (const auto &row : rows) {
        double m = median(row.ms);
        std::printf("| %s (median of %zu) | %.1f ms | | | %.1f-%.1f ms | <= 30 ms |\n", row.measure, row.ms.size(), m,
                    quantile(row.ms, 0.25), quantile(row.ms, 0.75));
        miss(row.ms.empty() || m > 30, row.what);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: vornbench [--check] [--display=DISPLAY] VORNSIM REFERENCE_SERVER SLEEP_LOOP [ROUNDS] "
                     "[IDLE_SECONDS]\n(ROUNDS defaults to %d, IDLE_SECONDS to %d)\n",
                     kDefaultRounds, kDefaultIdleSeconds);
        return 1;
    }
    testsupport::TempDir folder;
    const std::string home = folder.path();

    Lifecycle life;
    if (!measure_startup(o, home, life) || !measure_ready_and_exit(o, home, life))
        return 1;
    // Each with a simulator of its own, the only one running.
    Memory memory;
    ControlReplies replies;
    if (!measure_memory(o, home, memory) || !measure_control_replies(o, home, replies))
        return 1;
    Instructions instructions = measure_instructions(o, home);

    // The reference server and the plain simulator serve every phase below.
    Ports ports;
    uint16_t ref_port = ports.fresh();
    std::unique_ptr<Child> reference = program({o.reference, std::to_string(ref_port)}, home);
    const Child &ref = *reference;
    uint16_t sim_port = ports.fresh();
    Simulator sim(simulator(o, home, sim_port));
    cpu_set_t anywhere;
    sched_getaffinity(0, sizeof anywhere, &anywhere);
    int core = last_allowed_cpu(anywhere);
    std::vector<PairedRow> round_trips;
    if (!measure_round_trips(o, home, ports, ref, ref_port, sim, sim_port, core, round_trips))
        return 1;
    // The rest as the scheduler places it, as before the round trips.
    for (pid_t pid : {ref.pid(), sim.pid(), getpid()})
        place(pid, anywhere);
    CReplies c_replies = measure_c_reply(sim_port);
    // Again beside a busy loop at a lower priority on every core the bench
    // may use, as on a machine shared with a build.
    CReplies c_busy;
    {
        std::vector<std::unique_ptr<Child>> busy;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &anywhere))
                busy.push_back(program({"/usr/bin/nice", "-n", "10", "/bin/sh", "-c", "while :; do :; done"}, home));
        std::this_thread::sleep_for(200ms);
        c_busy = measure_c_reply(sim_port);
    }
    Idle idle = measure_idle(o, home, sim, core);
    long rss = resident_kb(sim.pid());

    Missed miss;
    std::printf("Machine: %s\n\n", machine(anywhere).c_str());
    std::printf(
        "| measure | vornsim -X | reference | ratio (median) | ratio IQR | target |\n|---|---|---|---|---|---|\n");
    print_round_trip_rows(round_trips, miss);
    print_instruction_row(instructions, miss);
    print_c_row(c_replies, c_busy, miss);
    print_control_reply_rows(replies, miss);
    print_idle_rows(o, idle, miss);
    print_memory_rows(o, rss, idle, memory, miss);
    print_lifecycle_rows(life, miss);
    print_control_reply_sizes(replies);
    for (const auto &what : miss.names)
        std::fprintf(stderr, "vornbench: target missed: %s\n", what.c_str());
    if (miss.names.empty())
        std::fprintf(stderr, "vornbench: every target met\n");
    return o.check && !miss.names.empty() ? 1 : 0;
}
