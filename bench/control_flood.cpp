// Measures what control clients that ask for long replies and never read do
// to everyone else: a well-behaved control client's "get decker" latency and
// the simulator's resident memory while N such clients hold on. The history
// is first filled with 1000 requests of 255 escaped bytes, so that each
// "history 1000" reply runs to about 3 MB. Prints a Markdown table.
#include "bench/bench_util.h"
#include "tests/support/simulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using bench::connect_retry;
using bench::quantile;
using testsupport::resident_kb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool send_all(int s, const std::string &text)
{
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the received text ends with `end`; false on failure or after 120 s.
bool read_until(int s, const char *end)
{
    std::string got;
    size_t end_size = std::strlen(end);
    auto limit = Clock::now() + 120s;
    while (got.size() < end_size || got.compare(got.size() - end_size, end_size, end) != 0) {
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0 || Clock::now() > limit)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

struct Outcome {
    std::vector<double> latency_ms;
    long rss_before_kb = 0, rss_peak_kb = 0;
    bool ok = false;
};

Outcome flood(const std::string &vornsim, int hostile, int samples)
{
    Outcome o;
    testsupport::TempDir home;
    base::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    testsupport::Launch launch{vornsim, home.path()};
    launch.control_port = true;
    launch.stdout_fd = launch.stderr_fd = null.get();
    testsupport::Simulator sim(launch);
    const pid_t pid = sim.pid();
    const uint16_t port = sim.port(), control = sim.control_port();
    std::vector<int> sockets;
    int command = connect_retry(port, 10s);
    std::string binary;
    for (int i = 0; i < 255; ++i)
        binary += static_cast<char>(128 + i % 127);
    for (int i = 0; command >= 0 && i < 1000; ++i)
        if (!send_all(command, binary) || !read_until(command, "\r\n"))
            break;
    close(command);
    // The well-behaved client connects first, so the cap on clients cannot shut it out.
    int good = connect_retry(control, 10s);
    if (good >= 0 && send_all(good, "get decker\n") && read_until(good, "\n")) {
        o.rss_before_kb = resident_kb(pid);
        o.rss_peak_kb = o.rss_before_kb;
        std::string asks;
        for (int i = 0; i < 20; ++i)
            asks += "history 1000\n";
        for (int i = 0; i < hostile; ++i) {
            int s = connect_retry(control, 10s, 4096);
            if (s >= 0 && send_all(s, asks))
                sockets.push_back(s);
        }
        o.ok = true;
        for (int i = 0; i < samples && o.ok; ++i) {
            std::this_thread::sleep_for(50ms);
            auto start = Clock::now();
            o.ok = send_all(good, "get decker\n") && read_until(good, "\n");
            o.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            o.rss_peak_kb = std::max(o.rss_peak_kb, resident_kb(pid));
        }
    }
    if (good >= 0)
        close(good);
    for (int s : sockets)
        close(s);
    sim.kill_now();
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: control_flood VORNSIM [HOSTILE_CLIENTS...]\n");
        return 1;
    }
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {20, 127};
    std::printf("| hostile control clients (20 `history 1000` each, never read) | `get decker` median | max | "
                "VmRSS before | VmRSS peak |\n|---|---|---|---|---|\n");
    for (int n : counts) {
        Outcome o = flood(argv[1], n, 40);
        if (!o.ok) {
            std::fprintf(stderr, "control_flood: the well-behaved client got no answer with %d hostile clients\n", n);
            return 1;
        }
        std::printf("| %d | %.2f ms | %.2f ms | %.1f MB | %.1f MB |\n", n, quantile(o.latency_ms, 0.5),
                    quantile(o.latency_ms, 1), o.rss_before_kb / 1024.0, o.rss_peak_kb / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
