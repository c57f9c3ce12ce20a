// Measures vornsim -X side by side with a reference server and a bare sleep
// loop in one run and prints the figures as a Markdown table. Round trips are
// measured in many short batches that alternate between the servers, with
// client and servers on one core, and reported as the median of the
// per-batch ratios with their interquartile range, since a shared machine
// shifts absolute times from one moment to the next. With --check, a missed
// target gives exit status 1.
#include <arpa/inet.h>
#include <dirent.h>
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

uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct Process {
    pid_t pid = -1;
    Process(const std::vector<std::string> &argv, const std::string &home)
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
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

int connect_to(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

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

int connect_retry(uint16_t port, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        int s = connect_to(port);
        if (s >= 0)
            return s;
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

// The value at fraction p (0..1) of the sorted values, nearest rank.
double quantile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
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

// The thread ids of a process, from /proc/<pid>/task.
std::vector<pid_t> tasks(pid_t pid)
{
    std::vector<pid_t> ids;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
        closedir(d);
    }
    return ids;
}

// CPU time of a process in nanoseconds, from the scheduler's own accounting,
// summed over its threads.
double cpu_ns(pid_t pid)
{
    double total = 0;
    for (pid_t tid : tasks(pid)) {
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
    for (pid_t tid : tasks(pid))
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

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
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
    std::vector<double> startup_ms, quit_ms;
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
        auto gone = Clock::now();
        close(s);
        if (sim.wait_exit(10s))
            quit_ms.push_back(us_since(gone) / 1000);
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
    // Each server serves one client at a time: probe, then let go at once.
    for (uint16_t port : {ref_port, sim_port, ctl_sim_port}) {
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
    for (pid_t pid : {ref.pid, sim.pid, ctl_sim.pid, getpid()})
        pin(pid, core);

    std::atomic<bool> polling{false}, polled{false};
    long polls = 0;
    std::thread poller(poll_control, ctl_port, std::cref(polling), std::cref(polled), std::ref(polls));
    constexpr int kKeptBatch = 200, kConnectBatch = 40;
    auto kept = [](uint16_t port) { return keep_alive_batch(port, kKeptBatch); };
    auto connects = [](uint16_t port) { return connect_batch(port, kConnectBatch); };
    Ratios keep, conn, keep_ctl, conn_ctl;
    for (int r = 0; r < rounds; ++r) {
        // Short batches, each beside one of the reference server, the side
        // that goes first alternating: drift hits both alike.
        auto pair = [&](auto measure, uint16_t port, Ratios &out) {
            std::vector<double> mine, theirs;
            if (r % 2) {
                mine = measure(port);
                theirs = measure(ref_port);
            } else {
                theirs = measure(ref_port);
                mine = measure(port);
            }
            out.add(mine, theirs);
        };
        pair(kept, sim_port, keep);
        pair(connects, sim_port, conn);
        polling.store(true);
        pair(kept, ctl_sim_port, keep_ctl);
        pair(connects, ctl_sim_port, conn_ctl);
        polling.store(false);
    }
    polled.store(true);
    poller.join();
    ctl_sim.stop();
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
            win_rss = rss_kb(window->pid);
    }
    long rss = rss_kb(sim.pid);

    std::vector<std::string> missed;
    auto miss = [&](bool missed_it, const char *what) {
        if (missed_it)
            missed.push_back(what);
    };
    std::printf("Machine: %s\n\n", machine().c_str());
    std::printf("| measure | vornsim -X | reference | ratio (median) | ratio IQR | target |\n|---|---|---|---|---|---|\n");
    miss(batch_row("\"version\" round trip, kept connection", keep, 1.15), "kept connection");
    miss(batch_row("connect, \"version\", close", conn, 1.15), "connect");
    char measure[160];
    std::snprintf(measure, sizeof measure,
                  "\"version\" round trip, kept connection, `-c` and a control client polling `get` every 10 ms "
                  "(%ld polls)",
                  polls);
    miss(batch_row(measure, keep_ctl, 1.15), "kept connection with control client");
    miss(batch_row("connect, \"version\", close, `-c` and a control client polling", conn_ctl, 1.15),
         "connect with control client");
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
    std::printf("| client disconnect after \"Quit\" to exit (median of %zu) | %.1f ms | | | %.1f-%.1f ms | |\n",
                quit_ms.size(), median(quit_ms), quantile(quit_ms, 0.25), quantile(quit_ms, 0.75));
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0)
        return 1;
    for (const auto &what : missed)
        std::fprintf(stderr, "vornbench: target missed: %s\n", what.c_str());
    if (missed.empty())
        std::fprintf(stderr, "vornbench: every target met\n");
    return check && !missed.empty() ? 1 : 0;
}
