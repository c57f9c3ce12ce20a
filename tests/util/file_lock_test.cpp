// Exclusion between writers of parameter files, log files and the trace:
// several processes, several threads of one process, readers that open the
// same file meanwhile, and record locks taken by other programs.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using testsupport::Forked;

// Hang guard for the children below.
constexpr int kChildLimitMs = 100000;

// For children whose diagnostics would only clutter the test's output.
void discard_stderr()
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDERR_FILENO);
}

std::string key_name(char group, int i) { return std::string(1, group).append(std::to_string(i)); }

// Writes group<i>=i for i below count; the number of failed writes.
int write_keys(const std::string &file, char group, int count)
{
    int failures = 0;
    for (int i = 0; i < count; ++i)
        failures += put_long(file.c_str(), key_name(group, i).c_str(), i) != 0;
    return failures;
}

// Keys of the groups that do not read back with their value.
int missing_keys(const std::string &file, const std::string &groups, int count)
{
    int missing = 0;
    for (char g : groups)
        for (int i = 0; i < count; ++i)
            missing += get_long(file.c_str(), key_name(g, i).c_str(), -1) != i;
    return missing;
}

// A first entry and long comment lines: each rewrite takes a while and many
// writes, which widens any gap in the exclusion. Returns the text written.
std::string long_comments(const std::string &file)
{
    std::string text = "first=1\n";
    for (int i = 0; i < 20; ++i)
        text.append("; ").append(8000, 'c').append("\n");
    write_file(file, text);
    return text;
}

TEST(FileLocks, ParameterWritersOfSeveralProcessesWhileReaderThreadsOpenTheFile)
{
    TempDir dir;
    std::string file = dir.file("shared.ini");
    std::string comments = long_comments(file);
    const int kKeys = 60;
    // One process writes while two of its threads keep reading the same file;
    // each reader closes its own descriptor of that file again and again,
    // pausing a moment between reads so that writers are not starved.
    Forked a([&] {
        discard_stderr();
        std::atomic<bool> done{false};
        auto read_on = [&] {
            char buf[128];
            while (!done.load()) {
                get_string(file.c_str(), "first", buf, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        };
        std::vector<std::thread> readers;
        for (int i = 0; i < 2; ++i)
            readers.emplace_back(read_on);
        int failures = write_keys(file, 'a', kKeys);
        done = true;
        for (auto &r : readers)
            r.join();
        return failures == 0 ? 0 : 1;
    });
    Forked b([&] { return write_keys(file, 'b', kKeys) == 0 ? 0 : 1; });
    Forked c([&] { return write_keys(file, 'c', kKeys) == 0 ? 0 : 1; });
    for (Forked *child : {&a, &b, &c})
        EXPECT_EQ(child->wait(kChildLimitMs), 0);
    EXPECT_EQ(missing_keys(file, "abc", kKeys), 0);
    EXPECT_EQ(read_file(file).substr(0, comments.size()), comments);
}

TEST(FileLocks, ParameterWritersInThreadsOfOneProcess)
{
    TempDir dir;
    std::string file = dir.file("threads.ini");
    std::string comments = long_comments(file);
    const std::string groups = "abcd";
    const int kKeys = 50;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0}, ready{0};
    for (char g : groups)
        writers.emplace_back([&, g] {
            // All writers start together.
            ++ready;
            while (ready.load() < static_cast<int>(groups.size()))
                std::this_thread::yield();
            failures += write_keys(file, g, kKeys);
        });
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(missing_keys(file, groups, kKeys), 0);
    EXPECT_EQ(read_file(file).substr(0, comments.size()), comments);
}

// A line split into its writer and its text; false when it has not the form.
using LineForm = bool (*)(const std::string &line, std::string &writer, std::string &text);

// "Mmm dd hh:mm:ss - <writer>: <text>" (long lines are too deep for std::regex).
bool log_line(const std::string &line, std::string &writer, std::string &text)
{
    static const std::regex date("[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d - ");
    size_t colon = line.find(": ");
    if (line.size() < 18 || !std::regex_match(line.substr(0, 18), date) || colon == std::string::npos)
        return false;
    writer = line.substr(18, colon - 18);
    text = line.substr(colon + 2);
    return true;
}

// "\t(<writer>) <text>"
bool trace_line(const std::string &line, std::string &writer, std::string &text)
{
    size_t close = line.find(") ");
    if (line.compare(0, 2, "\t(") != 0 || close == std::string::npos)
        return false;
    writer = line.substr(2, close - 2);
    text = line.substr(close + 2);
    return true;
}

// Lines "<n> <filler>" of several writers: each must be whole and each
// writer's lines in its own order. The number of lines that are not, plus
// the number missing or extra.
int torn_lines(const std::string &file, LineForm form, const std::string &filler, int expected_total)
{
    std::istringstream lines(file);
    std::map<std::string, int> next;
    int bad = 0, total = 0;
    std::string writer, text;
    for (std::string line; std::getline(lines, line); ++total)
        if (!form(line, writer, text) || text != std::to_string(next[writer]++).append(" ").append(filler))
            ++bad;
    return bad + std::abs(total - expected_total);
}

// Runs write(writer name, i) from kThreads threads in each of kProcesses processes.
void threads_in_processes(int processes, int threads, int lines,
                          const std::function<void(const std::string &, int)> &write)
{
    std::vector<std::unique_ptr<Forked>> children;
    for (int p = 0; p < processes; ++p)
        children.push_back(std::make_unique<Forked>([&, p] {
            discard_stderr();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    std::string name = std::string("p").append(std::to_string(p)).append("t").append(std::to_string(t));
                    for (int i = 0; i < lines; ++i)
                        write(name, i);
                });
            for (auto &w : workers)
                w.join();
            return 0;
        }));
    for (auto &child : children)
        EXPECT_EQ(child->wait(kChildLimitMs), 0);
}

TEST(FileLocks, LongLogLinesOfThreadsInSeveralProcessesStayWhole)
{
    TempDir dir;
    std::string path = dir.file("shared.log");
    const int kProcesses = 3, kThreads = 3, kLines = 150;
    const std::string filler(20000, 'x');
    threads_in_processes(kProcesses, kThreads, kLines, [&](const std::string &name, int i) {
        append_logfile(path.c_str(), name.c_str(), std::to_string(i).append(" ").append(filler).c_str());
    });
    EXPECT_EQ(torn_lines(read_file(path), log_line, filler, kProcesses * kThreads * kLines), 0);
}

TEST(FileLocks, LongTraceRecordsOfThreadsInSeveralProcessesStayWhole)
{
    TempDir dir;
    const char *home = std::getenv("HOME");
    std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", dir.path().c_str(), 1);
    const int kProcesses = 3, kThreads = 3, kLines = 150;
    const std::string filler(20000, 't');
    threads_in_processes(kProcesses, kThreads, kLines, [&](const std::string &name, int i) {
        adebug(name.c_str(), std::to_string(i).append(" ").append(filler).c_str());
    });
    if (saved)
        setenv("HOME", saved->c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(torn_lines(read_file(dir.file("debug.log")), trace_line, filler, kProcesses * kThreads * kLines), 0);
}

TEST(FileLocks, WritersAndReadersWaitForALockHeldElsewhere)
{
    struct {
        const char *what;
        std::function<int(const std::string &)> run;  // 0 when it did its job
        const char *after;                            // file text afterwards
    } cases[] = {
        {"put_string", [](const std::string &f) { return put_string(f.c_str(), "k", "new"); }, "k=new\n"},
        {"get_string",
         [](const std::string &f) {
             char buf[128];
             return get_string(f.c_str(), "k", buf, nullptr) != nullptr && std::string(buf) == "old" ? 0 : 1;
         },
         "k=old\n"},
        {"append_logfile",
         [](const std::string &f) {
             append_logfile(f.c_str(), "w", "line");
             return 0;
         },
         nullptr},
    };
    // The lock is a lockf lock of this process: the call runs in another
    // process (another program's lock), or in another thread of this one.
    // The six wait side by side, each on a file of its own: the processes
    // are forked first, before any thread is started.
    struct Waiter {
        std::string what;
        TempDir dir;
        std::string file;
        int fd = -1;
        std::atomic<int> thread_result{-1};
        std::optional<std::thread> thread;
        std::optional<Forked> child;
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (bool in_thread : {false, true})
        for (auto &c : cases) {
            auto w = std::make_unique<Waiter>();
            w->what = std::string(c.what) + (in_thread ? " in a thread" : " in a process");
            w->file = w->dir.file("locked");
            write_file(w->file, "k=old\n");
            w->fd = open(w->file.c_str(), O_RDWR);
            ASSERT_GE(w->fd, 0);
            ASSERT_EQ(lockf(w->fd, F_LOCK, 0), 0);
            waiters.push_back(std::move(w));
        }
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter &w = *waiters[i];
        auto &c = cases[i % std::size(cases)];
        if (i < std::size(cases))
            w.child.emplace([&] { return c.run(w.file); });
    }
    for (size_t i = std::size(cases); i < waiters.size(); ++i) {
        Waiter &w = *waiters[i];
        auto &c = cases[i % std::size(cases)];
        w.thread.emplace([&] { w.thread_result = c.run(w.file); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter &w = *waiters[i];
        auto &c = cases[i % std::size(cases)];
        EXPECT_TRUE(w.thread ? w.thread_result.load() == -1 : w.child->running()) << w.what << " did not wait";
        EXPECT_EQ(read_file(w.file), "k=old\n") << w.what;
        EXPECT_EQ(lockf(w.fd, F_ULOCK, 0), 0) << w.what;
        if (w.thread) {
            w.thread->join();
            EXPECT_EQ(w.thread_result.load(), 0) << w.what;
        } else {
            EXPECT_EQ(w.child->wait(kChildLimitMs), 0) << w.what;
        }
        close(w.fd);
        std::string text = read_file(w.file);
        if (c.after)
            EXPECT_EQ(text, c.after) << w.what;
        else
            EXPECT_NE(text.find(" - w: line\n"), std::string::npos) << text;
    }
}

}  // namespace
