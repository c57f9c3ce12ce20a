// The debug trace: record forms, file location, long home paths, and a
// standard error that takes nothing.
#include "base/stderr_writer.h"
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *home = std::getenv("HOME");
        saved_ = home ? std::optional<std::string>(home) : std::nullopt;
        setenv("HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(Trace, RecordFormsInFileAndOnStandardError)
{
    testing::internal::CaptureStderr();
    adebug("tag", "plain text");
    tdebug("Vorn-Simulator", "pid=42");
    std::string err = testing::internal::GetCapturedStderr();
    std::string file = read_file(dir_.file("debug.log"));
    EXPECT_EQ(err, file);
    std::regex form("\t\\(tag\\) plain text\n"
                    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
                    "\t\\(Vorn-Simulator\\) pid=42\n");
    EXPECT_TRUE(std::regex_match(file, form)) << file;
}

TEST_F(Trace, AppendsAndKeepsEarlierRecords)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        adebug("n", std::to_string(i).c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir_.file("debug.log")), "\t(n) 0\n\t(n) 1\n\t(n) 2\n");
}

TEST_F(Trace, UnsetHomeUsesCurrentDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    unsetenv("HOME");
    testing::internal::CaptureStderr();
    adebug("cwd", "here");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(read_file(dir_.file("debug.log")), "\t(cwd) here\n");
}

TEST_F(Trace, EmptyHomeGivesTheRootDirectory)
{
    // "/debug.log" of a private root: the temporary directory, by chroot
    // (as root directly, else as root of a user namespace of its own); the
    // working directory is elsewhere, so "./debug.log" would show.
    const bool root_user = geteuid() == 0;
    if (!root_user) {
        if (std::string why = testsupport::private_mounts_missing(); !why.empty())
            GTEST_SKIP() << "no chroot without root here: " << why;
    }
    std::string root = dir_.path();
    ASSERT_EQ(mkdir(dir_.file("work").c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    testsupport::Forked child([&] {
        if ((!root_user && !testsupport::enter_private_mounts()) || chroot(root.c_str()) != 0 || chdir("/work") != 0)
            return 2;
        setenv("HOME", "", 1);
        adebug("empty", "home");
        return 0;
    });
    int status = child.wait(20000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "\t(empty) home\n");
    EXPECT_EQ(read_file(dir_.file("debug.log")), "\t(empty) home\n");
}

TEST_F(Trace, VeryLongHomePathIsNotCut)
{
    // Deeper than any fixed 256-byte path buffer.
    std::string deep = dir_.path();
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    setenv("HOME", deep.c_str(), 1);
    testing::internal::CaptureStderr();
    adebug("deep", "ok");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(deep + "/debug.log"), "\t(deep) ok\n");
}

TEST_F(Trace, UnwritableDirectoryLeavesRecordOnStandardErrorOnly)
{
    setenv("HOME", dir_.file("missing/dir").c_str(), 1);
    testing::internal::CaptureStderr();
    tdebug("gone", "still shown");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\t(gone) still shown\n"), std::string::npos);
}

// A pipe that another writer has filled through a file description of its
// own (so that the one a child makes its standard error stays blocking).
struct FullPipe {
    int reader = -1, writer = -1;
    size_t filled = 0;
};

FullPipe full_pipe()
{
    FullPipe pipe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return pipe;
    pipe.reader = fds[0];
    pipe.writer = fds[1];
    close(testsupport::fill_pipe(fds[0], &pipe.filled));
    return pipe;
}

// What the pipe held after the filler's bytes, read to its end.
std::string after_the_filling(const FullPipe &pipe)
{
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(pipe.reader, buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(pipe.reader);
    return err.size() >= pipe.filled ? err.substr(pipe.filled) : "short: " + err;
}

// Standard error is a pipe that another writer has filled. By default a
// record (or a library's diagnostic line) waits there for the reader, and
// nothing is lost; in a program that has switched on the giving-way writer,
// the copy is dropped and counted, and a record still reaches the file.
TEST_F(Trace, FullStandardErrorIsWaitedForUnlessTheProgramGivesWay)
{
    struct {
        const char *what;
        void (*write)();
        const char *shown;  // what reaches standard error once read
        long lines;
        const char *in_file;
    } cases[] = {
        {"a trace record", [] { tdebug("full", "pipe"); }, "[^\n]+\n\t\\(full\\) pipe\n", 2, "\t(full) pipe\n"},
        {"a library's diagnostic", [] { lnk_logfile("target", "/../a"); },
         "utils: lnk_logfile\\(target,/\\.\\./a\\): invalid name\n", 1, nullptr},
    };
    for (auto &c : cases) {
        for (bool give_way : {false, true}) {
            FullPipe pipe = full_pipe();
            ASSERT_GT(pipe.filled, 0u);
            testsupport::Forked child([&] {
                dup2(pipe.writer, STDERR_FILENO);
                if (give_way)
                    base::stderr_writer.give_way();
                c.write();
                return give_way && base::stderr_writer.take_dropped() != c.lines ? 1 : 0;
            });
            close(pipe.writer);
            if (give_way) {
                EXPECT_EQ(child.wait(20000), 0) << c.what << " waited for standard error";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_TRUE(child.running()) << c.what << " did not wait for standard error";
            }
            // Now read: what waited comes through whole after what was there.
            std::string shown = after_the_filling(pipe);
            EXPECT_EQ(child.wait(20000), 0) << c.what;
            if (give_way)
                EXPECT_EQ(shown, "") << c.what;
            else
                EXPECT_TRUE(std::regex_match(shown, std::regex(c.shown))) << c.what << ": " << shown;
            if (c.in_file) {
                std::string file = read_file(dir_.file("debug.log"));
                EXPECT_NE(file.find(c.in_file), std::string::npos) << give_way;
                ASSERT_EQ(unlink(dir_.file("debug.log").c_str()), 0);
            }
        }
    }
}

TEST_F(Trace, OnlyARegularFileIsWritten)
{
    // A FIFO in the file's place: with no reader an ordinary open would wait
    // for one for ever; with a reader the records would go down the pipe.
    std::string fifo = dir_.file("debug.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    testsupport::Forked alone([] {
        adebug("fifo", "no reader");
        return 0;
    });
    EXPECT_EQ(alone.wait(20000), 0) << "the trace blocked on a FIFO";
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    tdebug("fifo", "with reader");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\t(fifo) no reader\n"), std::string::npos);
    EXPECT_NE(err.find("\t(fifo) with reader\n"), std::string::npos);
    char c;
    EXPECT_LE(read(reader, &c, 1), 0) << "a record went into the FIFO";
    close(reader);

    // A link in a private home is still followed to a regular file.
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(symlink("elsewhere.log", fifo.c_str()), 0);
    testing::internal::CaptureStderr();
    adebug("link", "followed");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir_.file("elsewhere.log")), "\t(link) followed\n");
}

}  // namespace
