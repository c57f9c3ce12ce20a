// Measures vornsim -X side by side with a reference server and a bare sleep
// loop in one run, alternating batches so drift hits both sides alike, and
// prints the figures as a Markdown table.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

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

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void keep_alive_batch(uint16_t port, int count, std::vector<double> &samples)
{
    int s = connect_retry(port, 5s);
    for (int i = 0; i < count && s >= 0; ++i) {
        auto start = Clock::now();
        if (!round_trip(s, "version"))
            break;
        samples.push_back(us_since(start));
    }
    if (s >= 0)
        close(s);
}

void connect_batch(uint16_t port, int count, std::vector<double> &samples)
{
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

// CPU time of a process in nanoseconds, from the scheduler's own accounting.
double cpu_ns(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    // Threads are counted in the process total only through their tasks.
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
    double total = 0;
    for (int tid = pid; tid < pid + 64; ++tid) {
        std::ifstream t(task_dir + std::to_string(tid) + "/schedstat");
        double v = 0;
        if (t >> v)
            total += v;
    }
    return total > 0 ? total : ns;
}

// Moves every thread of a process to one CPU.
void pin(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
    for (int tid = pid; tid < pid + 64; ++tid)
        if (access((task_dir + std::to_string(tid)).c_str(), F_OK) == 0)
            sched_setaffinity(tid, sizeof set, &set);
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: vornbench VORNSIM REFERENCE_SERVER SLEEP_LOOP [ROUNDS] [IDLE_SECONDS] [DISPLAY]\n");
        return 1;
    }
    std::string vornsim = argv[1], reference = argv[2], sleep_loop = argv[3];
    int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
    int idle_seconds = argc > 5 ? std::atoi(argv[5]) : 10;
    // With a display, the window mode is measured beside the headless one.
    std::string display = argc > 6 ? argv[6] : "";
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

    std::atomic<bool> polling{false}, polled{false};
    long polls = 0;
    std::thread poller(poll_control, ctl_port, std::cref(polling), std::cref(polled), std::ref(polls));
    std::vector<double> keep_ref, keep_sim, conn_ref, conn_sim, keep_ctl, conn_ctl;
    for (int r = 0; r < rounds; ++r) {
        keep_alive_batch(ref_port, 500, keep_ref);
        keep_alive_batch(sim_port, 500, keep_sim);
        connect_batch(ref_port, 100, conn_ref);
        connect_batch(sim_port, 100, conn_sim);
        polling.store(true);
        keep_alive_batch(ctl_sim_port, 500, keep_ctl);
        connect_batch(ctl_sim_port, 100, conn_ctl);
        polling.store(false);
    }
    polled.store(true);
    poller.join();
    ctl_sim.stop();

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

    // Idle CPU, all side by side over the same seconds.
    Process loop({sleep_loop}, home);
    std::unique_ptr<Process> window;
    if (!display.empty())
        window = std::make_unique<Process>(std::vector<std::string>{vornsim, "-x", display, "-p", "0"}, home);
    std::this_thread::sleep_for(2s);  // past start-up and the first exposure
    // Wake-up costs drift by tens of percent with the core a process lands on:
    // the idle processes share one core, and five windows give a median ratio.
    int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    pin(sim.pid, core);
    pin(loop.pid, core);
    if (window)
        pin(window->pid, core);
    double sim_idle = 0, loop_idle = 0, win_idle = 0;
    std::vector<double> idle_ratio, window_ratio;
    for (int w = 0; w < 5; ++w) {
        double sim0 = cpu_ns(sim.pid), loop0 = cpu_ns(loop.pid), win0 = window ? cpu_ns(window->pid) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_seconds * 200));
        double s = cpu_ns(sim.pid) - sim0, l = cpu_ns(loop.pid) - loop0;
        double v = window ? cpu_ns(window->pid) - win0 : 0;
        sim_idle += s;
        loop_idle += l;
        win_idle += v;
        idle_ratio.push_back(s / l);
        window_ratio.push_back(v / s);
    }
    long rss = rss_kb(sim.pid);
    long win_rss = window ? rss_kb(window->pid) : 0;

    double mk_ref = median(keep_ref), mk_sim = median(keep_sim);
    double mc_ref = median(conn_ref), mc_sim = median(conn_sim);
    std::printf("Machine: %s\n\n", machine().c_str());
    std::printf("| measure | vornsim -X | reference | ratio | target |\n|---|---|---|---|---|\n");
    std::printf("| \"version\" round trip, kept connection (median of %zu) | %.1f us | %.1f us | %.2f | <= 1.15 |\n",
                keep_sim.size(), mk_sim, mk_ref, mk_sim / mk_ref);
    std::printf("| connect, \"version\", close (median of %zu) | %.1f us | %.1f us | %.2f | <= 1.15 |\n",
                conn_sim.size(), mc_sim, mc_ref, mc_sim / mc_ref);
    double mk_ctl = median(keep_ctl), mc_ctl = median(conn_ctl);
    std::printf("| \"version\" round trip, kept connection, control client polling `get` every 10 ms (median of %zu; "
                "%ld polls) | %.1f us | %.1f us | %.2f | <= 1.15 |\n",
                keep_ctl.size(), polls, mk_ctl, mk_ref, mk_ctl / mk_ref);
    std::printf("| connect, \"version\", close, control client polling `get` every 10 ms (median of %zu) | %.1f us | "
                "%.1f us | %.2f | <= 1.15 |\n",
                conn_ctl.size(), mc_ctl, mc_ref, mc_ctl / mc_ref);
    std::printf("| \"C\" reply beyond its 100 ms delay (median of %zu) | %.3f ms | | | < 0.3 ms |\n", c_extra.size(),
                median(c_extra));
    std::printf("| idle CPU over %d s (vs. bare 100 ms sleep loop; median of 5 windows) | %.2f ms | %.2f ms | %.2f | <= 1.2 |\n",
                idle_seconds, sim_idle / 1e6, loop_idle / 1e6, median(idle_ratio));
    if (window)
        std::printf("| idle CPU over %d s, window mode (vs. headless; median of 5 windows) | %.2f ms | %.2f ms | %.2f | <= 2 |\n",
                    idle_seconds, win_idle / 1e6, sim_idle / 1e6, median(window_ratio));
    std::printf("| resident memory, headless | %.1f MB | | | <= 4 MB |\n", rss / 1024.0);
    if (window)
        std::printf("| resident memory, window mode | %.1f MB | | | |\n", win_rss / 1024.0);
    std::printf("| start to first answered \"version\" (median of %zu) | %.1f ms | | | |\n", startup_ms.size(),
                median(startup_ms));
    std::printf("| client disconnect after \"Quit\" to exit (median of %zu) | %.1f ms | | | |\n", quit_ms.size(),
                median(quit_ms));
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0)
        return 1;
    return 0;
}
