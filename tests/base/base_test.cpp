// The private base layer: descriptor and stream owners, the mutex guard that
// lets go and takes again, error texts, thread start and timed join, the
// standard error writer that never waits. Its sleep is in sleep_test.cpp, beside the public
// functions that are it.
#include "base/errno_text.h"
#include "base/mutex_guard.h"
#include "base/sleep.h"
#include "base/stderr_writer.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsAndNothingElse)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        base::UniqueFd first(a);
        base::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        second = base::UniqueFd(b);  // a is closed as b moves in
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(second.release(), b);
    }
    EXPECT_TRUE(is_open(b));  // released: the caller's now
    base::UniqueFd again(b);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(again.close(), 0);  // nothing held any more
}

TEST(UniqueFd, CloseReportsFailure)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);  // gone behind the owner's back
    base::UniqueFd stale(fd);
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFile, ClosesTheStream)
{
    int fd;
    {
        base::UniqueFile file(std::fopen("/dev/null", "re"));
        ASSERT_TRUE(file);
        fd = fileno(file.get());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(MutexGuard, LetsGoAndTakesAgain)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    auto taken_elsewhere = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = pthread_mutex_trylock(&mutex) == 0;
            if (taken)
                pthread_mutex_unlock(&mutex);
        });
        other.join();
        return taken;
    };
    {
        base::MutexGuard guard(mutex);
        EXPECT_FALSE(taken_elsewhere());
        guard.unlock();
        EXPECT_TRUE(taken_elsewhere());
        guard.lock();
        EXPECT_FALSE(taken_elsewhere());
    }
    EXPECT_TRUE(taken_elsewhere());
    {
        base::MutexGuard guard(mutex);
        guard.unlock();  // released early: the end of the scope leaves it alone
    }
    EXPECT_TRUE(taken_elsewhere());
    {
        base::MutexGuard none(nullptr);  // guards nothing, and says so
        EXPECT_FALSE(none.held());
        none.lock();
        none.unlock();
        EXPECT_FALSE(none.held());
    }
    pthread_mutex_destroy(&mutex);
}

TEST(ErrnoText, TheSystemsText)
{
    char buf[128];
    EXPECT_STREQ(base::errno_text(ENOENT, buf, sizeof buf), "No such file or directory");
    EXPECT_STREQ(base::errno_text(EBADF, buf, sizeof buf), std::strerror(EBADF));
    EXPECT_NE(base::errno_text(99999, buf, sizeof buf), nullptr);
}

void *record_scope(void *arg)
{
    auto *scope = static_cast<std::atomic<int> *>(arg);
    pthread_attr_t attr;
    int value = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int detached = 0;
        pthread_attr_getdetachstate(&attr, &detached);
        value = detached == PTHREAD_CREATE_DETACHED ? 2 : 1;
        pthread_attr_destroy(&attr);
    }
    scope->store(value);
    return arg;
}

TEST(StartThread, JoinableOrDetached)
{
    std::atomic<int> seen{0};
    pthread_t thread;
    ASSERT_EQ(base::start_thread(record_scope, &seen, &thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen.load(), 1);

    static std::atomic<int> detached_seen{0};
    ASSERT_EQ(base::start_thread(record_scope, &detached_seen, nullptr, true), 0);
    for (int i = 0; i < 500 && detached_seen.load() == 0; ++i)
        base::sleep_ms(10);
    EXPECT_EQ(detached_seen.load(), 2);
}

// Ends once a byte can be read from the descriptor it is given.
void *wait_for_byte(void *arg)
{
    char byte;
    [[maybe_unused]] ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(arg)), &byte, 1);
    return arg;
}

// A timed join joins a thread that ends within its time, with its result,
// and leaves one that does not running: whatever the time (0, a time whose
// deadline carries into the next second) and however long ago it ended.
TEST(JoinWithin, JoinsOnlyAThreadThatEndsInTime)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    base::UniqueFd reader(fds[0]), writer(fds[1]);
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(reader.get()));
    pthread_t thread;
    ASSERT_EQ(base::start_thread(wait_for_byte, arg, &thread), 0);
    EXPECT_FALSE(base::join_within(thread, 0));
    EXPECT_FALSE(base::join_within(thread, -5));
    std::thread late([&] {
        base::sleep_ms(1500);
        ASSERT_EQ(write(writer.get(), "x", 1), 1);
    });
    // A deadline whose nanoseconds carry into the next second, passed well
    // before the thread ends.
    EXPECT_FALSE(base::join_within(thread, 999));
    void *result = nullptr;
    EXPECT_TRUE(base::join_within(thread, 10000, &result));
    late.join();
    EXPECT_EQ(result, arg);

    ASSERT_EQ(write(writer.get(), "x", 1), 1);  // ends at once
    ASSERT_EQ(base::start_thread(wait_for_byte, arg, &thread), 0);
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
        base::sleep_ms(10);
        joined = base::join_within(thread, 0);
    }
    EXPECT_TRUE(joined);
}

// Whatever standard error is, the writer never waits for it. Each case runs
// in a child of its own, which changes its standard error at will; the limit
// of outcome_in_child catches a writer that waits.

// Writes 4 KiB lines until one is refused (that one's line then counted);
// false when every one of many went out.
bool fills_up(base::StderrWriter &writer)
{
    std::string line(4095, 'x');
    line += '\n';
    for (int i = 0; i < 100000; ++i)
        if (!writer.write(line.data(), line.size()))
            return writer.take_dropped() == 1;
    return false;
}

bool blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Makes fd (closed here) standard error, ignoring SIGPIPE as the simulator
// does, and runs check on a writer switched on there.
bool on_stderr(int fd, const std::function<bool(base::StderrWriter &)> &check)
{
    signal(SIGPIPE, SIG_IGN);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
        return false;
    if (fd != STDERR_FILENO)
        close(fd);
    base::StderrWriter writer;
    writer.give_way();
    return check(writer);
}

// A pipe's write end for standard error; its read end in *reader.
int pipe_end(int *reader)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    *reader = fds[0];
    return fds[1];
}

TEST(StderrWriter, NeverWaitsWhateverStandardErrorIs)
{
    testsupport::TempDir dir;
    std::string file = dir.file("err");
    int reader = -1;
    std::string failed = testsupport::failing_in_children({
        {"regular file, written at the offset it shares",
         [&] {
             int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             return write(fd, "before\n", 7) == 7 && on_stderr(fd, [&](base::StderrWriter &writer) {
                        return writer.write("after\n", 6) && write(STDERR_FILENO, "end\n", 4) == 4 &&
                               testsupport::read_file(file) == "before\nafter\nend\n";
                    });
         }},
        {"/dev/null",
         [] {
             return on_stderr(open("/dev/null", O_WRONLY | O_CLOEXEC), [](base::StderrWriter &writer) {
                 return !fills_up(writer) && writer.take_dropped() == 0;
             });
         }},
        {"pipe drained, its shared description left blocking",
         [&] {
             return on_stderr(pipe_end(&reader), [&](base::StderrWriter &writer) {
                 char got[16] = {};
                 return writer.write("line\n", 5) && read(reader, got, sizeof got) == 5 &&
                        std::strcmp(got, "line\n") == 0 && blocking(STDERR_FILENO);
             });
         }},
        {"pipe nobody reads",
         [&] {
             return on_stderr(pipe_end(&reader),
                              [](base::StderrWriter &writer) { return fills_up(writer) && blocking(STDERR_FILENO); });
         }},
        {"pipe whose reader has gone",
         [&] {
             return on_stderr(pipe_end(&reader), [&](base::StderrWriter &writer) {
                 close(reader);
                 return !writer.write("gone\n", 5) && writer.take_dropped() == 1;
             });
         }},
        {"socket nobody reads",
         [] {
             int fds[2];
             return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 &&
                    on_stderr(fds[1],
                              [](base::StderrWriter &writer) { return fills_up(writer) && blocking(STDERR_FILENO); });
         }},
        {"terminal nobody reads",
         [] {
             int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             return master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                    on_stderr(open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC),
                              [](base::StderrWriter &writer) { return fills_up(writer) && blocking(STDERR_FILENO); });
         }},
        {"closed",
         [] {
             close(STDERR_FILENO);
             base::StderrWriter writer;
             writer.give_way();
             // An unfinished last line counts as one.
             return !writer.write("no\nwhere", 8) && writer.take_dropped() == 2 && writer.take_dropped() == 0;
         }},
        {"socket that another writer has filled",
         [] {
             int fds[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                 return false;
             int reader = fds[0];
             return on_stderr(fds[1], [&](base::StderrWriter &writer) {
                 for (size_t chunk : {4096, 64, 1})
                     while (send(STDERR_FILENO, std::string(chunk, 'f').data(), chunk, MSG_DONTWAIT) > 0) {
                     }
                 std::string line(4095, 'x');
                 line += '\n';
                 // Refused whole and at once, and counted: it is not sent later either.
                 bool refused = !writer.write(line.data(), line.size()) && writer.take_dropped() == 1;
                 std::string got = testsupport::read_available(reader);
                 return refused && got.find('x') == std::string::npos && writer.write("after\n", 6) &&
                        testsupport::read_available(reader) == "after\n";
             });
         }},
        {"pipe nobody reads, writer not switched on",
         [&] {
             int fd = pipe_end(&reader);
             base::StderrWriter writer;
             return dup2(fd, STDERR_FILENO) == STDERR_FILENO && fills_up(writer) && !writer.giving_way();
         }},
    });
    EXPECT_EQ(failed, "");
}

// A TCP connection or a terminal nobody reads takes part of a line and then
// nothing. The rest of that line goes before anything else once the reader
// has drained what was there, so every line arrives whole (one too long to
// keep the rest of ends with a mark of the cut instead); meanwhile later
// lines are dropped, and the count of dropped lines is exact in the end.
bool cut_lines_arrive_whole(int writer_fd, int reader, size_t length)
{
    return on_stderr(writer_fd, [&](base::StderrWriter &writer) {
        std::string line(length - 1, 'x');
        line += '\n';
        long taken = 0;
        while (taken < 10000 && writer.write(line.data(), line.size()))
            ++taken;
        if (taken == 10000)
            return false;
        // A terminal moves bytes on by itself, so room may have come since
        // the refusal; then the rest goes first and this line after it.
        bool room_came = writer.write("dropped\n", 8);
        std::string got = testsupport::read_available(reader);
        long refused = 2;  // the line that did not fit, and "dropped"
        while (!writer.write("last\n", 5) && refused < 1000) {
            ++refused;
            got += testsupport::read_available(reader);
        }
        got += testsupport::read_available(reader);
        long dropped = writer.take_dropped();
        if (got.size() < 5 || got.compare(got.size() - 5, 5, "last\n") != 0)
            return false;
        got.resize(got.size() - 5);
        const std::string mark = " [cut]\n";
        long whole = 0, marked = 0;
        for (size_t at = 0; at < got.size();) {
            size_t end = got.find('\n', at);
            if (end == std::string::npos)
                return false;
            std::string seen = got.substr(at, end + 1 - at);
            if (seen == line || (room_came && seen == "dropped\n"))
                ++whole;
            else if (seen.size() < line.size() && seen.size() > mark.size() &&
                     seen.find_first_not_of('x') == seen.size() - mark.size() &&
                     seen.compare(seen.size() - mark.size(), mark.size(), mark) == 0)
                ++marked;
            else
                return false;
            at = end + 1;
        }
        return marked <= (length > 8192 ? 1 : 0) && whole + dropped == taken + refused;
    });
}

// A TCP connection on loopback, the writer's end in *writer, the reader's
// returned; -1 when it cannot be made.
int tcp_pair(int *writer)
{
    base::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = testsupport::loopback(0);
    socklen_t size = sizeof address;
    auto *named = reinterpret_cast<sockaddr *>(&address);
    *writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener.get(), named, size) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), named, &size) != 0 || connect(*writer, named, size) != 0)
        return -1;
    return accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(StderrWriter, LineCutShortIsFinishedBeforeTheNextOne)
{
    std::string failed = testsupport::failing_in_children({
        {"TCP connection, near full once a line is refused",
         [] {
             int writer = -1, reader = tcp_pair(&writer);
             return reader >= 0 && cut_lines_arrive_whole(writer, reader, 4096);
         }},
        {"TCP connection, lines longer than the rest kept",
         [] {
             int writer = -1, reader = tcp_pair(&writer);
             return reader >= 0 && cut_lines_arrive_whole(writer, reader, 65536);
         }},
        {"terminal",
         [] {
             int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                 return false;
             int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
             termios raw{};
             if (terminal < 0 || tcgetattr(terminal, &raw) != 0)
                 return false;
             cfmakeraw(&raw);  // the bytes as written
             return tcsetattr(terminal, TCSANOW, &raw) == 0 && cut_lines_arrive_whole(terminal, master, 4096);
         }},
    });
    EXPECT_EQ(failed, "");
}

}  // namespace
