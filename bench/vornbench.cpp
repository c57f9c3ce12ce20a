// Measures vornsim -X side by side with a reference server and a bare sleep
// loop in one run and prints the figures as a Markdown table; the echo's cost
// is measured beside the reference server logging each request in one write,
// both with standard error to /dev/null, a file and a drained pipe. Round trips are
// measured in many short batches that alternate between the servers, with
// client and servers on one core, and reported as the median of the
// per-batch ratios with their interquartile range, since a shared machine
// shifts absolute times from one moment to the next. With --check, a missed
// target gives exit status 1. Start-up and shutdown are timed on their own
// runs first: start to the ready file, SIGTERM to exit and "Quit" to exit.
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using bench::connect_retry;
using bench::connect_to;
using bench::quantile;
using testsupport::free_port;
using testsupport::resident_kb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Defaults of the optional arguments; scripts/bench passes only what it is
// given, so these are the only place that states them.
constexpr int kDefaultRounds = 60;
constexpr int kDefaultIdleSeconds = 30;
// The idle seconds are measured in this many windows.
constexpr int kIdleWindows = 5;

double us_since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

// A program with its output to /dev/null and its standard error there too,
// or to err_fd when one is given.
struct Process {
    pid_t pid = -1;
    Process(const std::vector<std::string> &argv, const std::string &home, int err_fd = -1,
            const std::string &ready_file = "")
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            if (!ready_file.empty())
                setenv("VORNSIM_READY_FILE", ready_file.c_str(), 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err_fd >= 0 ? err_fd : null, 2);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Waits for the process to end by itself; returns false after the limit.
    bool wait_exit(std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(200us);
        }
        return false;
    }
};

// Sends text and reads until the reply ends with `end`; false on any failure.
bool round_trip(int s, const char *text, const char *end = "\r\n")
{
    if (send(s, text, std::strlen(text), MSG_NOSIGNAL) < 0)
        return false;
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

std::string machine()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
    return "unknown machine";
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
    return ratio_row(measure + what, text("%.1f us", median(r.mine)), text("%.1f us", median(r.theirs)), r.ratio,
                     most);
}

} // namespace

int main(int argc, char **argv)
{
    bool check = false;
    // With a display, the window mode is measured beside the headless one.
    std::string display;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strncmp(argv[i], "--display=", 10) == 0)
            display = argv[i] + 10;
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 3 || args.size() > 5) {
        std::fprintf(stderr,
                     "usage: vornbench [--check] [--display=DISPLAY] VORNSIM REFERENCE_SERVER SLEEP_LOOP [ROUNDS] "
                     "[IDLE_SECONDS]\n(ROUNDS defaults to %d, IDLE_SECONDS to %d)\n",
                     kDefaultRounds, kDefaultIdleSeconds);
        return 1;
    }
    std::string vornsim = args[0], reference = args[1], sleep_loop = args[2];
    int rounds = args.size() > 3 ? std::atoi(args[3].c_str()) : kDefaultRounds;
    int idle_seconds = args.size() > 4 ? std::atoi(args[4].c_str()) : kDefaultIdleSeconds;
    char home_template[] = "/tmp/vornbench-XXXXXX";
    std::string home = mkdtemp(home_template);

    // Start-up: program start to the first answered "version".
    std::vector<double> startup_ms;
    for (int i = 0; i < 5; ++i) {
        uint16_t port = free_port();
        auto start = Clock::now();
        Process sim({vornsim, "-X", "-p", std::to_string(port)}, home);
        int s = connect_retry(port, 10s);
        if (s < 0 || !round_trip(s, "version")) {
            std::fprintf(stderr, "vornbench: simulator did not answer\n");
            return 1;
        }
        startup_ms.push_back(us_since(start) / 1000);
        round_trip(s, "Quit");
        close(s);
        sim.wait_exit(10s);
    }
    // Start to the ready file, then the way out: SIGTERM with no client, or
    // "Quit" from a client that closes on the reply, taking turns.
    std::vector<double> ready_ms, term_ms, quit_ms;
    for (int i = 0; i < 18; ++i) {
        uint16_t port = free_port();
        std::string ready = home + "/ready" + std::to_string(i);
        auto start = Clock::now();
        Process sim({vornsim, "-X", "-p", std::to_string(port)}, home, -1, ready);
        if (!wait_file(ready, 10s)) {
            std::fprintf(stderr, "vornbench: no ready file\n");
            return 1;
        }
        ready_ms.push_back(us_since(start) / 1000);
        // Asked at phases spread over the main loop's 100 ms pass, as a
        // user would ask, not always just after the ready file.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 37 % 100));
        if (i % 2 == 0) {
            auto asked = Clock::now();
            kill(sim.pid, SIGTERM);
            if (sim.wait_exit(10s))
                term_ms.push_back(us_since(asked) / 1000);
        } else {
            int s = connect_to(port);
            auto asked = Clock::now();
            bool answered = s >= 0 && round_trip(s, "Quit");
            if (s >= 0)
                close(s);
            if (answered && sim.wait_exit(10s))
                quit_ms.push_back(us_since(asked) / 1000);
        }
    }

    uint16_t ref_port = free_port();
    Process ref({reference, std::to_string(ref_port)}, home);
    uint16_t sim_port = free_port();
    while (sim_port == ref_port)
        sim_port = free_port();
    Process sim({vornsim, "-X", "-p", std::to_string(sim_port)}, home);
    // The same with the control channel open and a client polling it.
    uint16_t ctl_sim_port = free_port(), ctl_port = free_port();
    while (ctl_sim_port == ref_port || ctl_sim_port == sim_port)
        ctl_sim_port = free_port();
    while (ctl_port == ref_port || ctl_port == sim_port || ctl_port == ctl_sim_port)
        ctl_port = free_port();
    Process ctl_sim({vornsim, "-X", "-p", std::to_string(ctl_sim_port), "-c", std::to_string(ctl_port)}, home);

    // The simulator beside an echo server that logs each request in one
    // write, both with standard error to the same kind of place.
    std::vector<uint16_t> ports = {ref_port, sim_port, ctl_sim_port, ctl_port};
    auto fresh_port = [&] {
        uint16_t port = free_port();
        while (std::find(ports.begin(), ports.end(), port) != ports.end())
            port = free_port();
        ports.push_back(port);
        return port;
    };
    // And one with a fault that fires on every request and changes nothing:
    // the cost of the fault path itself.
    uint16_t fault_sim_port = fresh_port(), fault_ctl_port = fresh_port();
    Process fault_sim({vornsim, "-X", "-p", std::to_string(fault_sim_port), "-c", std::to_string(fault_ctl_port)},
                      home);
    struct Logged {
        std::unique_ptr<ErrSink> sink;  // first made, last gone: its writers end before it
        uint16_t sim_port = 0, ref_port = 0;
        std::unique_ptr<Process> sim, ref;
        Ratios keep;
    };
    std::vector<Logged> logged(3);
    const char *sink_kinds[] = {"/dev/null", "a file", "a drained pipe"};
    for (size_t i = 0; i < logged.size(); ++i) {
        Logged &l = logged[i];
        l.sink = std::make_unique<ErrSink>(sink_kinds[i], home + "/stderr" + std::to_string(i));
        l.sim_port = fresh_port();
        l.ref_port = fresh_port();
        l.sim = std::make_unique<Process>(std::vector<std::string>{vornsim, "-X", "-p", std::to_string(l.sim_port)},
                                          home, l.sink->fd);
        l.ref = std::make_unique<Process>(std::vector<std::string>{reference, std::to_string(l.ref_port), "log"}, home,
                                          l.sink->fd);
        l.sink->handed_over();
    }
    // Each server serves one client at a time: probe, then let go at once.
    for (uint16_t port : ports) {
        if (port == ctl_port || port == fault_ctl_port)
            continue;
        int probe = connect_retry(port, 10s);
        if (probe < 0) {
            std::fprintf(stderr, "vornbench: servers did not start\n");
            return 1;
        }
        close(probe);
    }

    // Client and servers on one core: each round trip pays the same context
    // switches on either side, wherever the scheduler would have put them.
    int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    cpu_set_t anywhere;
    sched_getaffinity(0, sizeof anywhere, &anywhere);
    {
        int s = connect_retry(fault_ctl_port, 10s);
        bool queued = s >= 0 && round_trip(s, "fault delay 0 always\n", "{\"ok\":true}\n");
        if (s >= 0)
            close(s);
        if (!queued) {
            std::fprintf(stderr, "vornbench: the fault could not be queued\n");
            return 1;
        }
    }
    for (pid_t pid : {ref.pid, sim.pid, ctl_sim.pid, fault_sim.pid, getpid()})
        pin(pid, core);
    for (Logged &l : logged) {
        pin(l.sim->pid, core);
        pin(l.ref->pid, core);
    }

    std::atomic<bool> polling{false}, polled{false};
    long polls = 0;
    std::thread poller(poll_control, ctl_port, std::cref(polling), std::cref(polled), std::ref(polls));
    constexpr int kKeptBatch = 200, kConnectBatch = 40;
    auto kept = [](uint16_t port) { return keep_alive_batch(port, kKeptBatch); };
    auto connects = [](uint16_t port) { return connect_batch(port, kConnectBatch); };
    Ratios keep, conn, keep_ctl, conn_ctl, keep_fault;
    for (int r = 0; r < rounds; ++r) {
        // Short batches, each beside one of the reference server, the side
        // that goes first alternating: drift hits both alike.
        auto pair = [&](auto measure, uint16_t port, Ratios &out, uint16_t reference_port) {
            std::vector<double> mine, theirs;
            if (r % 2) {
                mine = measure(port);
                theirs = measure(reference_port);
            } else {
                theirs = measure(reference_port);
                mine = measure(port);
            }
            out.add(mine, theirs);
        };
        pair(kept, sim_port, keep, ref_port);
        pair(connects, sim_port, conn, ref_port);
        for (Logged &l : logged)
            pair(kept, l.sim_port, l.keep, l.ref_port);
        polling.store(true);
        pair(kept, ctl_sim_port, keep_ctl, ref_port);
        pair(connects, ctl_sim_port, conn_ctl, ref_port);
        polling.store(false);
        pair(kept, fault_sim_port, keep_fault, ref_port);
    }
    polled.store(true);
    poller.join();
    ctl_sim.stop();
    fault_sim.stop();
    for (Logged &l : logged) {
        l.sim->stop();
        l.ref->stop();
    }
    // The rest as the scheduler places it, as before the round trips.
    for (pid_t pid : {ref.pid, sim.pid, getpid()})
        place(pid, anywhere);

    std::vector<double> c_extra;
    {
        int s = connect_retry(sim_port, 5s);
        for (int i = 0; i < 30 && s >= 0; ++i) {
            auto start = Clock::now();
            if (!round_trip(s, "C"))
                break;
            c_extra.push_back(us_since(start) / 1000 - 100);
        }
        if (s >= 0)
            close(s);
    }

    // Idle CPU, side by side over the same seconds, on one shared core (wake-up
    // costs drift by tens of percent with the core a process lands on). The
    // processes sleep 100 ms a pass and keep the order in which they wake for
    // minutes, and that order moves what a pass costs (with one pair the
    // window-mode ratio moved between 1.2 and 2.0 over tens of seconds); so
    // each window starts the sleep loop and the window mode afresh, at random
    // points of the headless simulator's pass, and the median of the windows
    // is taken.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> within_pass(0, 99);
    pin(sim.pid, core);
    double sim_idle = 0, loop_idle = 0, win_idle = 0;
    long win_rss = 0;
    std::vector<double> idle_ratio, window_ratio;
    for (int w = 0; w < kIdleWindows; ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(within_pass(random)));
        Process loop({sleep_loop}, home);
        std::unique_ptr<Process> window;
        if (!display.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(within_pass(random)));
            window = std::make_unique<Process>(std::vector<std::string>{vornsim, "-x", display, "-p", "0"}, home);
        }
        std::this_thread::sleep_for(2s);  // past start-up and the first exposure
        pin(loop.pid, core);
        if (window)
            pin(window->pid, core);
        double sim0 = cpu_ns(sim.pid), loop0 = cpu_ns(loop.pid), win0 = window ? cpu_ns(window->pid) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_seconds * 1000 / kIdleWindows));
        double s = cpu_ns(sim.pid) - sim0, l = cpu_ns(loop.pid) - loop0;
        double v = window ? cpu_ns(window->pid) - win0 : 0;
        sim_idle += s;
        loop_idle += l;
        win_idle += v;
        idle_ratio.push_back(s / l);
        window_ratio.push_back(v / s);
        if (window)
            win_rss = resident_kb(window->pid);
    }
    long rss = resident_kb(sim.pid);

    std::vector<std::string> missed;
    auto miss = [&](bool missed_it, const char *what) {
        if (missed_it)
            missed.push_back(what);
    };
    std::printf("Machine: %s\n\n", machine().c_str());
    std::printf("| measure | vornsim -X | reference | ratio (median) | ratio IQR | target |\n|---|---|---|---|---|---|\n");
    miss(batch_row("\"version\" round trip, kept connection", keep, 1.15), "kept connection");
    miss(batch_row("connect, \"version\", close", conn, 1.15), "connect");
    for (Logged &l : logged) {
        std::string measure = "\"version\" round trip, kept connection, vs. an echo server logging each request in "
                              "one write, standard error to " + l.sink->name;
        miss(batch_row(measure, l.keep, 1.05), measure.c_str());
    }
    char measure[160];
    std::snprintf(measure, sizeof measure,
                  "\"version\" round trip, kept connection, `-c` and a control client polling `get` every 10 ms "
                  "(%ld polls)",
                  polls);
    miss(batch_row(measure, keep_ctl, 1.15), "kept connection with control client");
    miss(batch_row("connect, \"version\", close, `-c` and a control client polling", conn_ctl, 1.15),
         "connect with control client");
    miss(batch_row("\"version\" round trip, kept connection, `-c` and `fault delay 0 always` queued", keep_fault, 1.2),
         "kept connection with a fault on every request");
    double c_median = median(c_extra);
    std::printf("| \"C\" reply beyond its 100 ms delay (median of %zu) | %.3f ms | | | %.3f-%.3f ms | < 0.3 ms |\n",
                c_extra.size(), c_median, quantile(c_extra, 0.25), quantile(c_extra, 0.75));
    miss(c_extra.empty() || c_median >= 0.3, "C reply");
    std::string idle = "idle CPU over " + std::to_string(idle_seconds) + " s";
    std::string windows = std::to_string(kIdleWindows) + " windows";
    miss(ratio_row(idle + ", headless vs. bare 100 ms sleep loop (" + windows + ", same core)",
                   text("%.2f ms", sim_idle / 1e6), text("%.2f ms", loop_idle / 1e6), idle_ratio, 1.2),
         "idle CPU");
    if (!display.empty())
        miss(ratio_row(idle + ", window mode vs. headless (same " + windows + ")", text("%.2f ms", win_idle / 1e6),
                       text("%.2f ms", sim_idle / 1e6), window_ratio, 1.5),
             "idle CPU, window mode");
    std::printf("| resident memory, headless | %.1f MB | | | | <= 4 MB |\n", rss / 1024.0);
    miss(rss < 0 || rss > 4096, "resident memory");
    if (!display.empty())
        std::printf("| resident memory, window mode | %.1f MB | | | | |\n", win_rss / 1024.0);
    std::printf("| start to first answered \"version\" (median of %zu) | %.1f ms | | | %.1f-%.1f ms | |\n",
                startup_ms.size(), median(startup_ms), quantile(startup_ms, 0.25), quantile(startup_ms, 0.75));
    // Start and stop: waits in the program and its libraries, not work.
    auto lifecycle_row = [&](const char *measure, const std::vector<double> &ms, const char *what) {
        double m = median(ms);
        std::printf("| %s (median of %zu) | %.1f ms | | | %.1f-%.1f ms | <= 30 ms |\n", measure, ms.size(), m,
                    quantile(ms, 0.25), quantile(ms, 0.75));
        miss(ms.empty() || m > 30, what);
    };
    lifecycle_row("start to VORNSIM_READY_FILE", ready_ms, "start to ready file");
    lifecycle_row("SIGTERM to exit, no client", term_ms, "SIGTERM to exit");
    lifecycle_row("\"Quit\" sent to exit, the client closing on the reply", quit_ms, "Quit to exit");
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0)
        return 1;
    for (const auto &what : missed)
        std::fprintf(stderr, "vornbench: target missed: %s\n", what.c_str());
    if (missed.empty())
        std::fprintf(stderr, "vornbench: every target met\n");
    return check && !missed.empty() ? 1 : 0;
}
