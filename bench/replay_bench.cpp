// Measures "vornctl replay" against a local vornsim -X: a session of N
// "version" exchanges on one kept connection, written by the session
// writers, replayed whole (the file read and checked, every reply compared)
// five times; the median rate in exchanges a second. Also the session
// reader alone on that file, in this process. Prints a Markdown table; with
// --check, a missed target gives exit status 1.
#include "bench/bench_util.h"
#include "protocol/session.h"
#include "tests/support/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using bench::quantile;
using testsupport::Child;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr long kDefaultExchanges = 50000;
constexpr int kRuns = 5;
constexpr double kLeastRate = 20000;  // exchanges a second

// Every request line is the same string, built once: the loop appends copies that share connection
// 1 and the time 0.002, between one open and one close record. The reply recorded is this
// program's own VORNSIM_VERSION plus CR LF, so the simulator under test must answer with that same
// version or the replay reports differences.
std::string session_text(long exchanges)
{
    VornSessionHeader header;
    header.options = {"-X"};
    header.start = vorn_session_time(std::chrono::system_clock::now());
    std::string text = vorn_session_header(header) + vorn_session_open(0.001, 1, 40000);
    const std::string line = vorn_session_request(0.002, 1, "version", std::string(VORNSIM_VERSION) + "\r\n");
    // Room for the whole session at once, so that the loop does not regrow a string of many
    // copies.
    text.reserve(text.size() + line.size() * static_cast<size_t>(exchanges) + 64);
    for (long i = 0; i < exchanges; ++i)
        text += line;
    return text + vorn_session_close(0.003, 1);
}

}  // namespace

int main(int argc, char **argv)
{
    // What is left once --check is taken out, wherever it stood: the simulator, vornctl, then the
    // optional count.
    std::vector<std::string> args;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else
            args.push_back(argv[i]);
    }
    // atol gives 0 for text that is no number, which the check below refuses along with negative
    // counts.
    long exchanges = args.size() > 2 ? std::atol(args[2].c_str()) : kDefaultExchanges;
    if (args.size() < 2 || args.size() > 3 || exchanges < 1) {
        std::fprintf(stderr, "usage: replay_bench [--check] VORNSIM VORNCTL [EXCHANGES]\n(EXCHANGES defaults to %ld)\n",
                     kDefaultExchanges);
        return 1;
    }
    testsupport::TempDir folder;
    const std::string home = folder.path(), session = folder.file("session.jsonl");
    {
        // The block closes the stream, and so flushes it, before the file is loaded below.
        std::ofstream file(session);
        file << session_text(exchanges);
    }

    std::vector<double> read_ms;
    for (int run = 0; run < kRuns; ++run) {
        // A fresh session for each run, made before the clock starts and destroyed after it is
        // read, so only the load is timed.
        VornSession s;
        std::string why;
        auto start = Clock::now();
        bool read = vorn_session_load(session.c_str(), &s, &why);
        read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!read) {
            std::fprintf(stderr, "replay_bench: %s\n", why.c_str());
            return 1;
        }
    }

    // Started as the tests start it, by the one launcher.
    testsupport::Launch launch{args[0], home};
    launch.stdout_fd = launch.stderr_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    testsupport::Simulator sim(launch);
    if (!sim.ready()) {
        std::fprintf(stderr, "replay_bench: the simulator did not get ready\n");
        return 1;
    }
    std::vector<double> rates;
    // Compared with the whole output, so a wrong count fails a run just as a differing reply does;
    // by default it is "50000 exchanges, 0 differ".
    const std::string expected = std::to_string(exchanges) + " exchanges, 0 differ\n";
    for (int run = 0; run < kRuns; ++run) {
        // The time runs from before the child is made until its wait returns, so process start and
        // exit count too: 50000 exchanges in 2 s give 25000 a second.
        auto start = Clock::now();
        Child replay({args[1], "replay", "-p", std::to_string(sim.port()), session}, testsupport::program_env(home),
                     home);
        int status = replay.wait(5min);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0 || replay.out() != expected) {
            std::fprintf(stderr, "replay_bench: vornctl replay gave status %d and %s", status, replay.out().c_str());
            return 1;
        }
        rates.push_back(static_cast<double>(exchanges) / seconds);
    }
    // With five runs quantile picks measured values, not averages: 0.5 * 4 + 0.5 is cut to index
    // 2, the third of the sorted rates, and the quartiles are indexes 1 and 3.
    double rate = quantile(rates, 0.5);
    std::printf("| measure | median | IQR | target |\n|---|---|---|---|\n");
    std::printf("| `vornctl replay`, %ld \"version\" exchanges on one kept connection, vornsim -X local (%d runs, "
                "reading the file included) | %.0f exchanges/s | %.0f-%.0f | >= %.0f |\n",
                exchanges, kRuns, rate, quantile(rates, 0.25), quantile(rates, 0.75), kLeastRate);
    std::printf("| the session reader alone on that file (%d runs) | %.1f ms | %.1f-%.1f ms | |\n", kRuns,
                quantile(read_ms, 0.5), quantile(read_ms, 0.25), quantile(read_ms, 0.75));
    // A rate of exactly kLeastRate still meets the target.
    bool missed = rate < kLeastRate;
    std::fprintf(stderr, missed ? "replay_bench: target missed: replay rate\n" : "replay_bench: every target met\n");
    // Without --check a missed target is only reported; a failed load, start or replay has already
    // returned 1 either way.
    return check && missed ? 1 : 0;
}
