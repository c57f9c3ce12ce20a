// Starting programs in the background, the mail hook, disk space and paths.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A final newline adds no empty last element, so a record that ends each argument with a newline
// gives exactly one element per argument.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits (bounded) for a file to appear; true when it did.
bool wait_for_file(const std::string &path, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto deadline = Clock::now() + limit;
    while (access(path.c_str(), F_OK) != 0) {
        // The deadline is looked at only after a failed check, so a file that is already there
        // gives true whatever the limit.
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Collects the children that sysback left behind, for at most the limit.
int reap_children(int expected, std::chrono::seconds limit = std::chrono::seconds(20))
{
    int reaped = 0;
    auto deadline = Clock::now() + limit;
    while (reaped < expected && Clock::now() < deadline) {
        int status = 0;
        // Takes any child of the test process, not a particular one. WNOHANG makes it return 0
        // while children are still running and -1 once there are none, which ends the loop early
        // with a count below expected.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            ++reaped;
        else if (pid < 0)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reaped;
}

// Gives each test its own directory with "prog" linked to the recording program. HOME and MYBIN
// both point there, so a bare "prog" resolves to the link and the arguments it receives come back
// through the record file.
class Sysback : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"HOME", "MYBIN", "VORNSIM_RECORD", "VORNSIM_RECORD_DIR"}) {
            const char *v = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // TearDown can unset it again.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("MYBIN", dir_.path().c_str(), 1);
        setenv("VORNSIM_RECORD", record_.c_str(), 1);
        unsetenv("VORNSIM_RECORD_DIR");
        ASSERT_EQ(symlink(RECORD_ARGS_BIN, dir_.file("prog").c_str()), 0);
    }
    void TearDown() override
    {
        for (auto &[name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // Runs a line and returns the arguments the started program received.
    std::vector<std::string> run(const std::string &line)
    {
        // A record from an earlier run would satisfy the wait at once and return old arguments.
        unlink(record_.c_str());
        if (sysback(line.c_str(), 0) != 0)
            return {"<refused>"};
        // The recorder renames its finished file into place, so once the name exists the content
        // is complete.
        bool seen = wait_for_file(record_);
        // Leaves no child behind, since a later waitpid(-1) in the same process would pick it up.
        reap_children(1);
        return seen ? lines_of(read_file(record_)) : std::vector<std::string>{"<not started>"};
    }
    TempDir dir_;
    // The initialiser calls dir_.file(), so dir_ must stay declared before this field.
    std::string record_ = dir_.file("record");
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

TEST_F(Sysback, SplitsWordsAndQuoteGroups)
{
    using V = std::vector<std::string>;
    // Quotes stay in the argument, and blanks inside a group shrink to one space. A group runs
    // from a word with a single quote to the next such word: in "prog it's a 'b c' d'" the word
    // it's opens, 'b closes, c' opens and d' closes. A group that never closes is dropped with all
    // its words, so "prog 'x' y" leaves only prog. Double quotes group nothing.
    struct {
        std::string line;
        V args;
    } cases[] = {
        {"prog 'a b' c", {"prog", "'a b'", "c"}},
        {"prog 'a", {"prog"}},
        {"  prog\tx   y  ", {"prog", "x", "y"}},
        {"prog 'a   b'", {"prog", "'a b'"}},
        // A word with two quotes opens a group like any word with a quote.
        {"prog 'x' b' c", {"prog", "'x' b'", "c"}},
        {"prog 'x' y", {"prog"}},
        {"prog it's a 'b c' d'", {"prog", "it's a 'b", "c' d'"}},
        {"prog --opt=\"q\" 'one two three' end", {"prog", "--opt=\"q\"", "'one two three'", "end"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(c.line), c.args) << c.line;
}

TEST_F(Sysback, ProgramPaths)
{
    // Absolute: MYBIN is not used.
    std::string abs = dir_.file("prog");
    EXPECT_EQ(run(abs + " one"), (std::vector<std::string>{abs, "one"}));
    // "~" marks a path to use as it is, without the mark.
    setenv("MYBIN", "/nonexistent", 1);
    EXPECT_EQ(run("~" + abs + " -v"), (std::vector<std::string>{abs, "-v"}));
    // Without MYBIN a bare name is relative to the working directory.
    unsetenv("MYBIN");
    // The working directory belongs to the whole process and is inherited by the child. run()
    // waits for the record, so the child has started before the old directory is restored.
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
    EXPECT_EQ(run("prog rel"), (std::vector<std::string>{"prog", "rel"}));
    std::filesystem::current_path(cwd);
}

TEST_F(Sysback, RefusesEmptyAndOversizedLines)
{
    // With the program word, 127 more words make 128 arguments, one above what is accepted.
    std::string many = "prog";
    for (int i = 0; i < 127; ++i)
        many += " a";
    // The group case has words of at most 71 characters, but joined they come to 145, so the limit
    // applies to the whole group.
    struct {
        std::string line;
        const char *why;
    } cases[] = {
        {"", "empty"},
        {"   \t ", "blank"},
        {"prog" + std::string(1100, ' ') + "x", "line over 1023"},
        {std::string(256, 'p'), "program word over 255"},
        {"prog " + std::string(128, 'a'), "argument over 127"},
        {"prog 'a " + std::string(70, 'b') + " " + std::string(70, 'c') + "'", "group over 127"},
        {many, "128 arguments"},
        {"~", "no program"},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysback(c.line.c_str(), 0), -1) << c.why;
    EXPECT_EQ(sysback(nullptr, 0), -1);
    setenv("MYBIN", std::string(400, 'd').c_str(), 1);
    // The word has 124 characters and passes its own limit; with the 400 of MYBIN and a slash the
    // path reaches 525.
    EXPECT_EQ(sysback(("prog" + std::string(120, 'q')).c_str(), 0), -1) << "program path over 511";
    int status = 0;
    // waitpid gives -1 only when no child exists; a running one would give 0. The refusals
    // therefore come before any fork.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was started";

    // At the limits, the program starts.
    setenv("MYBIN", dir_.path().c_str(), 1);
    // One program word, 125 short arguments and one of 127 characters make 127 in all, which meets
    // the count and length limits together.
    std::string at_limit = "prog";
    for (int i = 0; i < 125; ++i)
        at_limit += " a";
    at_limit.append(" ").append(127, 'z');
    std::vector<std::string> args = run(at_limit);
    ASSERT_EQ(args.size(), 127u);
    EXPECT_EQ(args.back(), std::string(127, 'z'));
}

TEST_F(Sysback, ReturnsAtOnceAndStartsAfterTheDelay)
{
    unlink(record_.c_str());
    auto start = Clock::now();
    ASSERT_EQ(sysback("prog late", 1500), 0);
    // The bound lies below the 1500 ms delay, so a call that waited out the delay itself would
    // fail here.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(wait_for_file(record_));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(lines_of(read_file(record_)), (std::vector<std::string>{"prog", "late"}));
    EXPECT_EQ(reap_children(1), 1);
}

TEST_F(Sysback, FailedStartIsTracedByTheChild)
{
    // POSIX reverses the sign, so this zone is 5 hours 30 minutes ahead of UT.
    setenv("TZ", "ABC-5:30", 1);  // a local time that is not UT
    tzset();
    testing::internal::CaptureStderr();
    ASSERT_EQ(sysback("/nonexistent/tool arg", 0), 0);
    // The child writes the trace, so it must have ended before stderr and debug.log are read.
    EXPECT_EQ(reap_children(1), 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string trace = read_file(dir_.file("debug.log"));
    EXPECT_EQ(err, trace);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(trace, m,
                                 std::regex("((Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\\d "
                                            "\\d\\d:\\d\\d:\\d\\d \\d{4})\n"
                                            "\t\\(utils: sysback\\(\\)-execv\\) fails \\(errno=2, "
                                            "No such file or directory\\)\n")))
        << trace;
    // The stamp is the local time of the failure.
    struct tm parts {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%a %b %d %H:%M:%S %Y", &parts), nullptr);
    // Lets mktime work out daylight saving time, which the parsed text does not tell.
    parts.tm_isdst = -1;
    time_t stamped = mktime(&parts);
    // A stamp in UT would be off by 19800 seconds, far beyond the 120 allowed for a slow run.
    EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr) - stamped)), 120);
    char check[26];
    time_t back = stamped;
    ctime_r(&back, check);
    // mktime ignores the parsed weekday, so formatting the time again is what catches a wrong day
    // name. ctime_r ends its text with a newline.
    EXPECT_EQ(m[1].str() + "\n", check);
}

// fork copies only the calling thread. A lock held by another thread at that moment stays locked
// in the child, which would hang if it then needed the allocator or stdio.
TEST_F(Sysback, ChildrenOfABusyThreadedParentAllStart)
{
    std::string records = dir_.file("records");
    ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
    // The recorder looks at this variable first; left set, all children would write to one file
    // instead of one per pid.
    unsetenv("VORNSIM_RECORD");
    setenv("VORNSIM_RECORD_DIR", records.c_str(), 1);
    // Other threads keep the allocator and stdio busy while the parent forks.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t)
        busy.emplace_back([&stop] {
            char buf[64];
            while (!stop.load()) {
                // 200 characters are too long for the string's internal buffer, so each pass
                // allocates and frees.
                std::string s(200, 'x');
                std::snprintf(buf, sizeof buf, "%s", s.c_str());
                std::fflush(stdout);
            }
        });
    const int kStarts = 20;
    int started = 0;
    for (int i = 0; i < kStarts; ++i)
        started += sysback(("prog n" + std::to_string(i)).c_str(), 0) == 0;
    stop = true;
    // Joined before any check, because destroying a thread that is still joinable ends the
    // process.
    for (auto &t : busy)
        t.join();
    EXPECT_EQ(started, kStarts);
    // Children rename their records before they exit, so after this the directory can be counted.
    EXPECT_EQ(reap_children(kStarts), kStarts);
    int recorded = 0;
    for (const auto &entry : std::filesystem::directory_iterator(records))
        recorded += entry.path().filename().string().rfind("args-", 0) == 0 && entry.path().extension() != ".part";
    EXPECT_EQ(recorded, kStarts);
}

TEST(MailFile, ReportsWhatItWouldSend)
{
    testing::internal::CaptureStderr();
    mail_file("report.txt", "nightly", "unused", 3);
    // A null subject leaves out the subject line altogether.
    mail_file("log", nullptr, nullptr, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils: ignore mail_file(report.txt,3)\n\tsubject='nightly'\n"
                                                      "utils: ignore mail_file(log,-1)\n");
}

TEST(Checkfs, FreeFraction)
{
    TempDir dir;
    float free = checkfs(dir.path().c_str());
    EXPECT_GT(free, 0.0f);
    EXPECT_LE(free, 1.0f);
    // Failure gives 0, the same value as a full disk.
    EXPECT_EQ(checkfs(dir.file("missing/x").c_str()), 0.0f);
    EXPECT_EQ(checkfs(nullptr), 0.0f);
    // /proc reports no blocks at all: 0, not the result of 0/0.
    EXPECT_EQ(checkfs("/proc"), 0.0f);
}

TEST(BinPath, FromVariableHomeOrBareName)
{
    const char *home = std::getenv("HOME");
    std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
    char buf[256];
    setenv("VORNSIM_T_BIN", "/opt/vorn/bin", 1);
    setenv("HOME", "/home/obs", 1);
    EXPECT_STREQ(bin_path(buf, "VORNSIM_T_BIN", "tool"), "/opt/vorn/bin/tool");
    unsetenv("VORNSIM_T_BIN");
    // HOME gets "/bin" added, while the directory from the variable is used as it is.
    EXPECT_STREQ(bin_path(buf, "VORNSIM_T_BIN", "tool"), "/home/obs/bin/tool");
    unsetenv("HOME");
    EXPECT_STREQ(bin_path(buf, "VORNSIM_T_BIN", "tool"), "tool");
    if (saved)
        setenv("HOME", saved->c_str(), 1);
}

}  // namespace
