// Log files shared between processes, weekly names and links.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Group 1 is the writer, group 2 the text. The writer is a run without blanks that must be
// followed by ": ", so "other: second: text" splits into "other" and "second: text": later colons
// stay in the text. The day takes two digits. std::regex recurses on long input, so whole lines go
// through this only where they are short.
const std::regex kLogLine("[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d - (\\S+): (.*)");

// Two calls must give exactly two lines, in call order, in a file that the first call creates. The
// strict umask is in force only while the file is made and written.
TEST(LogFile, AppendsDatedLinesWithSharedRights)
{
    TempDir dir;
    std::string path = dir.file("night.log");
    // Under this mask a file created with 0666 would end up as 0600. The rights checked at the end
    // therefore show that the call sets them itself.
    mode_t old = umask(077);
    append_logfile(path.c_str(), "writer", "first text");
    append_logfile(path.c_str(), "other", "second: text");
    umask(old);
    std::istringstream lines(read_file(path));
    std::string line;
    std::smatch m;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    EXPECT_EQ(m[1], "writer");
    EXPECT_EQ(m[2], "first text");
    // The matches in m point into line, so they have to be checked before the next getline
    // overwrites it.
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    EXPECT_EQ(m[2], "second: text");
    // A third read has to fail: neither an extra line nor a blank one was written.
    EXPECT_FALSE(std::getline(lines, line));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// No path at all, null or empty, means no logging and no message. A path that is given but cannot
// be opened costs one line on stderr, and the call still returns to its caller.
TEST(LogFile, NoPathDoesNothingAndUnopenableFileIsReported)
{
    testing::internal::CaptureStderr();
    append_logfile(nullptr, "w", "t");
    append_logfile("", "w", "t");
    // One capture covers both calls. It has to end here, since gtest allows one stderr capture at
    // a time and the next part starts another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    TempDir dir;
    // The folder "missing" is never created, and opening a file for appending does not create its
    // parents.
    std::string path = dir.file("missing/dir.log");
    testing::internal::CaptureStderr();
    append_logfile(path.c_str(), "w", "t");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot open file '" + path + "'\n");
}

TEST(LogFile, LineThatDoesNotFitIsReportedAndLeavesNoPartBehind)
{
    // A full file system, as a file-size limit shows it. With SIGXFSZ at its
    // default action a write that starts at the limit ends the writer, so a
    // second write of a line crossing it would leave that line torn.
    struct {
        // Shown by SCOPED_TRACE with each failure, as the checks below are shared by the three
        // cases.
        const char *what;
        // When set, the child puts SIGXFSZ back to its default action. Otherwise it keeps what
        // limit_file_size() left in place.
        bool default_action;
        size_t room;  // bytes the limit leaves after the first line
        // What run_forked() returns: the child's exit code, or 128 plus the signal number when a
        // signal ended it.
        int status;
        // How many of the child's three lines are refused with a message. A child ended by the
        // signal gets to write none.
        int reports;
        // "writer: text" of the lines expected in the end, including the two that this process
        // writes before and after the child.
        std::vector<std::string> texts;
    } cases[] = {
        {"ignored, room for one short line", false, 40, 0, 2, {"before: the limit", "child: fits", "after: the limit"}},
        {"default, room for one short line", true, 40, 0, 2, {"before: the limit", "child: fits", "after: the limit"}},
        {"default, no room at all", true, 0, 128 + SIGXFSZ, 0, {"before: the limit", "after: the limit"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("full.log");
        append_logfile(path.c_str(), "before", "the limit");
        // The limit is measured from the real size of the first line, here 18 bytes of date, 17 of
        // "before: the limit" and the newline: 36. With room for 40 the child may fill the file up
        // to byte 76.
        const size_t limit = read_file(path).size() + c.room;
        std::string err;
        int status = testsupport::run_forked(
            [&] {
                // 2 is neither of the expected results, so a limit that could not be set shows up
                // as a wrong status.
                if (!testsupport::limit_file_size(limit))
                    return 2;
                if (c.default_action)
                    signal(SIGXFSZ, SIG_DFL);
                // This line takes 18 + 7 + 200 + 1 = 226 bytes and crosses the limit. With no room
                // at all the write starts at the limit, and under the default action the child
                // ends here.
                append_logfile(path.c_str(), "child", std::string(200, 'x').c_str());
                // 18 + 7 + 4 + 1 = 30 bytes, which fit into the 40 only if the refused line before
                // has left nothing in the file.
                append_logfile(path.c_str(), "child", "fits");
                // 56 bytes against the 10 still free, so this is the second refusal. It must not
                // damage the short line just written.
                append_logfile(path.c_str(), "child", std::string(30, 'y').c_str());
                return 0;
            },
            20000, err);
        EXPECT_EQ(status, c.status);
        std::string reports;
        for (int i = 0; i < c.reports; ++i)
            reports += "cannot write logfile(" + path + ")\n";
        EXPECT_EQ(err, reports);
        const std::string left = read_file(path);
        // The first line is there in each case, so the text is not empty and back() is valid.
        EXPECT_EQ(left.back(), '\n') << "torn line: " << left.size() << " bytes";
        // Written by this process, which has no limit. Had the child left part of a line, this
        // text would be joined to it and the pattern below would not give the expected list.
        append_logfile(path.c_str(), "after", "the limit");
        std::istringstream lines(read_file(path));
        std::vector<std::string> texts;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
            texts.push_back(std::string(m[1]) + ": " + std::string(m[2]));
        }
        EXPECT_EQ(texts, c.texts);
    }
}

// Four processes append numbered lines to one file. The parent reads it back when they have all
// ended, and checks that each line is whole, that each writer's numbers run on without a gap, and
// that the total is right.
TEST(LogFile, LinesOfSeveralProcessesNeverInterleave)
{
    // Short lines, and lines longer than a stream's buffer, which only the
    // lock keeps whole.
    struct {
        // Length of the filler in one line; the head with date, writer and number comes on top.
        size_t length;
        int lines;
    } cases[] = {{300, 150}, {9000, 60}};
    for (auto c : cases) {
        TempDir dir;
        std::string path = dir.file("shared.log");
        const int kProcesses = 4;
        std::string filler(c.length, 'x');
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            // The child leaves by _exit() inside this block. Returning instead would let it go on
            // with the rest of the test program as a second copy of the parent.
            if (pid == 0) {
                std::string name = "proc" + std::to_string(p);
                for (int i = 0; i < c.lines; ++i)
                    append_logfile(path.c_str(), name.c_str(), (std::to_string(i) + " " + filler).c_str());
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            // The file may be read only after each child has been waited for; before that, lines
            // could still be on their way.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::istringstream lines(read_file(path));
        std::string line;
        // The number expected next from each writer. A new name starts at 0, because operator[]
        // creates the entry with that value.
        std::map<std::string, int> next;
        int total = 0, torn = 0;
        while (std::getline(lines, line)) {
            // "<date> - procN: <i> <filler>"; only the head goes through the
            // regex, which would recurse too deep on a long line.
            static const std::regex head_form("[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d - (proc\\d): (\\d+) ");
            // The longest head is 18 characters of date, 7 of "proc0: ", 3 digits and a blank, 29
            // in all. 40 characters therefore hold it whole, plus the start of the filler.
            std::string head = line.substr(0, 40);
            std::smatch m;
            // match_continuous ties the match to the start of the line. The number is compared
            // only when the head has matched, and the counter then moves on even if it differed.
            // After a lost line, the later lines of that writer are counted as torn too.
            if (!std::regex_search(head, m, head_form, std::regex_constants::match_continuous) ||
                m[2] != std::to_string(next[m[1]]++) || line.substr(static_cast<size_t>(m.length(0))) != filler)
                ++torn;
            ++total;
        }
        // Each writer's lines arrive whole and in its own order.
        EXPECT_EQ(torn, 0) << c.length;
        // Lines lost at the end of a writer's run leave no gap in its numbers; only the total
        // shows them.
        EXPECT_EQ(total, kProcesses * c.lines) << c.length;
    }
}

// A name that already holds ".log" is used as it stands, also when more follows, as in
// "a.logbook". Other names get year, week and ".log" added, so "night" becomes a name like
// "night2016_37.log".
TEST(LogFile, WeeklyPaths)
{
    char week[32];
    time_t now = time(nullptr);
    struct tm parts {};
    localtime_r(&now, &parts);
    // %W counts weeks from the first Monday of the year, with two digits. The local date is used.
    strftime(week, sizeof week, "%Y_%W", &parts);

    // Without the variable the folder is /tmp.
    unsetenv("VORNSIM_T_LOGDIR");
    char buf[256];
    EXPECT_STREQ(log_path(buf, "VORNSIM_T_LOGDIR", "night.log"), "/tmp/night.log");
    EXPECT_EQ(std::string(log_path(buf, "VORNSIM_T_LOGDIR", "night")), std::string("/tmp/night") + week + ".log");
    setenv("VORNSIM_T_LOGDIR", "/data/logs", 1);
    EXPECT_STREQ(log_path(buf, "VORNSIM_T_LOGDIR", "a.logbook"), "/data/logs/a.logbook");
    EXPECT_EQ(std::string(log_path(buf, "VORNSIM_T_LOGDIR", "run")), std::string("/data/logs/run") + week + ".log");
    unsetenv("VORNSIM_T_LOGDIR");
}

// HOME is pointed at a temporary folder, so the links "$HOME/.<name>" are made there and not in
// the real home directory.
TEST(LogFile, LinkInHomeIsReplaced)
{
    TempDir home;
    const char *saved = std::getenv("HOME");
    // Later setenv() calls may overwrite the text that getenv() points to, hence the copy. After
    // this, saved only tells whether HOME was set at all.
    std::string saved_home = saved ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    char target[256];
    EXPECT_EQ(lnk_logfile("/tmp/night2016_37.log", "night"), 0);
    // readlink() does not terminate the text, so the string is built from the returned length.
    ssize_t n = readlink(home.file(".night").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/tmp/night2016_37.log");
    // The link exists by now, and symlink() fails on a name that is taken. The old link has to
    // give way for the new target to show.
    EXPECT_EQ(lnk_logfile("/tmp/night2016_38.log", "night"), 0);
    n = readlink(home.file(".night").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/tmp/night2016_38.log");

    // A name whose link path would not fit is refused, not cut.
    std::string name(300, 'n');
    // Cleared first, so that an error code left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(lnk_logfile("/x", name.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A missing home directory: the link cannot be made.
    setenv("HOME", home.file("gone").c_str(), 1);
    EXPECT_EQ(lnk_logfile("/x", "night"), -1);
    if (saved)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
}

// The home directory lies one level down in the temporary folder, with "victim" beside it. A name
// that climbs out of $HOME by one step would reach that file, whose content and type are checked
// at the end.
TEST(LogFile, LinkNameLeavingHomeIsRefused)
{
    TempDir dir;
    std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    // The folders that the names below pass through do exist. A refusal therefore comes from the
    // name itself and not from a missing folder, which would give another error code.
    for (const char *sub : {"/.sub", "/.a", "/..."})
        ASSERT_EQ(mkdir((home + sub).c_str(), 0700), 0) << sub;
    testsupport::write_file(dir.file("victim"), "keep");
    const char *saved = std::getenv("HOME");
    std::string saved_home = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);
    // The link is "$HOME/.<name>": only a ".." that climbs above $HOME is
    // refused; folders below it are the caller's to name.
    for (const char *name : {"/../victim", "./victim", "/..", "sub/../../victim", "a/../../x/../victim"}) {
        testing::internal::CaptureStderr();
        errno = 0;
        // The dot put before the name counts: "./victim" becomes "$HOME/../victim".
        // "sub/../../victim" goes one folder down and two up. "a/../../x/../victim" is above $HOME
        // after its second "..", whatever follows.
        EXPECT_EQ(lnk_logfile("/tmp/night.log", name), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("utils: lnk_logfile(/tmp/night.log,") + name + "): invalid name\n");
    }
    struct {
        // The name given, and where below $HOME the link is expected. "a/../night" gives
        // "$HOME/.a/../night", which is "$HOME/night": the dot belongs to the folder that was left
        // again.
        const char *name, *link;
    } made[] = {
        {"sub/night", "/.sub/night"},
        {"../victim", "/.../victim"},  // ".../victim": a folder named "...", below $HOME
        {"a/../night", "/night"},
        {"sub//./deeper", "/.sub/deeper"},
    };
    for (const auto &m : made) {
        EXPECT_EQ(lnk_logfile("/tmp/night.log", m.name), 0) << m.name << ": " << std::strerror(errno);
        char target[256];
        ssize_t n = readlink((home + m.link).c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0) << m.link;
        EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/tmp/night.log") << m.link;
    }
    if (saved)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
    struct stat st {};
    // lstat() does not follow links. read_file() would not notice a link put in place of the file
    // if its target held the same text.
    EXPECT_EQ(lstat(dir.file("victim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
