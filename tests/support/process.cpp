/*
 * Starts child processes, collects their output and exit statuses, and gives tests small helpers
 * for files, pipes, limits and mounts. Child runs another program with its output sent to files,
 * while Forked runs a function in a copy of this process. Both hold a pid and a status that starts
 * at -1, and both end in reap, which stores the status once the child is collected. Entering
 * private mounts changes a process for good, so private_mounts_missing tries it in a Forked probe
 * and gets the reason back through a pipe.
 */
#include "tests/support/process.h"

#include "base/errno_text.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Exit status of pid (128 + signal when it was killed), stored in status; -1
// while it still runs after limit. The wait wakes as the child ends (on a
// descriptor for the process where the system has one), so the benchmarks
// can time an exit to the fraction of a millisecond.
int reap(pid_t pid, int &status, std::chrono::milliseconds limit)
{
    // A stored status means the pid was collected already, and the kernel may since have given
    // that number to another process. A pid of 0 or less, as after a failed fork, must not reach
    // waitpid, which would take it for a group of children.
    if (status >= 0 || pid <= 0)
        return status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // With a limit of zero the loop looks just once, so no descriptor is opened. Where the system
    // call is not available it gives -1, and the loop falls back to sleeps of 1 ms.
    base::UniqueFd ended(limit.count() > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1);
    for (;;) {
        int raw = 0;
        // Looking comes before the check of the time left, so a child that has ended is collected
        // even with a limit of zero.
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            // An exit with 3 gives 3 and a death by SIGKILL (9) gives 137. Both are 0 or more,
            // which marks the child as collected.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (r < 0 || left.count() <= 0)
            return -1;
        if (ended.valid()) {
            pollfd p{ended.get(), POLLIN, 0};
            // The descriptor turns readable when the process ends. The cap of 1000 ms a round also
            // keeps a long limit within poll's int.
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));  // EINTR: look again
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vornsim-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the pattern is a writable string and holds the real
    // name only after the call.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The overload with an error code reports file errors there instead of throwing, as an
    // exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so a caller can poll for one that
    // does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

Child::Child(const std::vector<std::string> &argv, const Env &env, const std::string &workdir, int stderr_fd,
             int stdout_fd)
{
    // Children may be started from several threads at once: each needs files of its own.
    static std::atomic<int> serial{0};
    // The pid keeps apart the files of test processes that share a workdir, the serial those of
    // children started by this one.
    std::string stem = workdir + "/child" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    // Everything the child needs is prepared before fork. A relative path
    // of the program is taken from here, not from workdir.
    const std::string program = argv.empty() || argv[0].find('/') == std::string::npos
                                    ? std::string()
                                    : std::filesystem::absolute(argv[0]).string();
    // The pointers refer to the strings in argv, which must stay unchanged until the fork. The
    // list ends with a null pointer because execv finds its end that way.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        for (const auto &[name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The files are opened before chdir: their paths begin with workdir, and a relative one
        // would otherwise be applied twice.
        int out = stdout_fd >= 0 ? stdout_fd : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = stderr_fd >= 0 ? stderr_fd : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(workdir.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A name without a slash is used as it stands. execv does not search PATH, so the name is
        // looked up in workdir, the current folder by now.
        execv(program.empty() ? args[0] : program.c_str(), args.data());
        _exit(127);
    }
}

Child::~Child()
{
    if (pid_ > 0 && status_ < 0) {
        kill_now();
    }
}

int Child::wait(std::chrono::milliseconds limit) { return reap(pid_, status_, limit); }

// Asking also collects a child that has ended; its status stays stored for a later wait.
bool Child::running() { return wait(std::chrono::milliseconds(0)) < 0; }

void Child::kill_now()
{
    // No signal may go out once the status is stored, since the pid may belong to another process
    // by then. A pid of -1 would make kill address every process it may signal.
    if (status_ >= 0 || pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    // The wait collects the killed child, so that it does not stay behind as a zombie.
    wait(std::chrono::seconds(10));
}

int run_to_end(const std::vector<std::string> &argv, const Child::Env &env, const std::string &workdir,
               std::string &out, std::string &err, std::chrono::milliseconds limit)
{
    Child child(argv, env, workdir);
    // When the limit passes, status is -1, out and err get what was written so far, and the
    // destructor of child kills the program on return.
    int status = child.wait(limit);
    out = child.out();
    err = child.err();
    return status;
}

Forked::Forked(const std::function<int()> &fn)
{
    pid_ = fork();
    if (pid_ == 0) {
        // The child never returns into the test program's own code.
        int status = 125;
        try {
            status = fn();
        } catch (...) {
        }
        // If fn throws, status is still 125. _exit runs no atexit handlers or static destructors
        // and does not write out the stdio buffers copied from the parent.
        _exit(status);
    }
}

Forked::~Forked()
{
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_, status_, std::chrono::seconds(10));
    }
}

int Forked::wait(int limit_ms) { return reap(pid_, status_, std::chrono::milliseconds(limit_ms)); }

// A failed fork also makes wait give -1, so the pid tells it apart from a child that still runs.
bool Forked::running() { return wait(0) < 0 && pid_ > 0; }

int run_forked(const std::function<int()> &fn, int limit_ms, std::string &err)
{
    err.clear();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    Forked child([&] {
        dup2(pipe_fds[1], STDERR_FILENO);
        return fn();
    });
    // The parent's own write end has to go, or the loop would never see end of file after the
    // child has ended.
    close(pipe_fds[1]);
    // Read while the child runs, so a long message cannot block it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipe_fds[0], POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        err.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waiting gets what the reading left of the limit: of 5000 ms with 1200 spent, 3800 remain. On
    // -1 the destructor of child kills the process.
    return child.wait(static_cast<int>(std::max<int64_t>(left.count(), 0)));
}

namespace {

bool write_proc(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text goes out in one piece because the kernel accepts an id map only as a single write.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

bool limit_file_size(size_t bytes)
{
    // Ignoring the signal is what lets a write past the limit return EFBIG; by default it ends the
    // process. Setting the hard limit too keeps an unprivileged child from raising it again.
    signal(SIGXFSZ, SIG_IGN);
    rlimit fsize{bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &fsize) == 0;
}

namespace {

std::string call_failed(const char *call)
{
    char buf[128];
    return std::string(call) + ": " + base::errno_text(errno, buf, sizeof buf);
}

// Whether "/" is a mount point: in a chroot of a plain folder it is not, and
// /proc/self/mountinfo (fifth field) then lists no mount on "/".
bool root_is_a_mount_point()
{
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // A line starting "25 1 8:1 / / rw" gives the root "/" as fourth field and the mount point
        // "/" as fifth, so it counts.
        if (fields >> id >> parent >> device >> root >> point && point == "/")
            return true;
    }
    return false;
}

// enter_private_mounts with the reason of a failure ("" on success).
std::string private_mounts()
{
    // Both ids are read before unshare, because the maps need the ids as seen outside and an
    // unmapped user namespace no longer shows them.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // The reason is kept now, since the second unshare may overwrite errno.
        std::string why = call_failed("unshare(CLONE_NEWNS)");
        // Not privileged: become root of a user namespace of its own first.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "no mount namespace of its own: " + why + "; " + call_failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // The order matters: without privilege, gid_map can be written only after setgroups is
        // denied. For uid 1000 the map is "0 1000 1", so root inside is that one user outside.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "no user namespace of its own: " + call_failed("writing /proc/self/setgroups, uid_map or gid_map");
    }
    // Mount changes stay inside; a mount shared with the machine's own
    // namespace would carry them out.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    if (errno == EINVAL && !root_is_a_mount_point())
        return "the root directory is no mount point (a chroot of a plain folder), so the mounts below it "
               "cannot be made private and a bind mount would show outside";
    return "mounts not made private: " + call_failed("mount(\"/\", MS_REC | MS_PRIVATE)");
}

}  // namespace

bool enter_private_mounts() { return private_mounts().empty(); }

std::string private_mounts_missing()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return call_failed("pipe2");
    Forked probe([&] {
        close(fds[0]);
        std::string why = private_mounts();
        return write(fds[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1;
    });
    close(fds[1]);
    std::string why;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        why.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // An empty reason means success, so a probe that crashed or hung before writing one needs a
    // text of its own.
    if (probe.wait(20000) != 0 && why.empty())
        return "the probe for a mount namespace of its own did not end well";
    return why;
}

int outcome_in_child(const std::function<bool()> &check, std::chrono::milliseconds limit)
{
    // The child gets a copy of unwritten stdio buffers; without this flush, a check that flushes
    // would print the parent's text a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(check() ? 0 : 1);
    int raw = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid)
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string failing_in_children(const std::vector<NamedCheck> &checks)
{
    std::string failed;
    // The checks run one after another, each in a new process. If "a" returns false and "b" dies
    // of signal 11, the result is "a (1) b (139) ".
    for (const NamedCheck &c : checks)
        if (int outcome = outcome_in_child(c.check); outcome != 0)
            failed += std::string(c.name) + " (" + std::to_string(outcome) + ") ";
    return failed;
}

int fill_pipe(int reader, size_t *filled)
{
    int filler = open(("/proc/self/fd/" + std::to_string(reader)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string block(4096, 'f');
    size_t total = 0;
    ssize_t n;
    // A full pipe makes the non-blocking write fail, which ends the loop. An empty pipe of 65536
    // bytes takes 16 blocks; the count of rounds stops the filling at 16 MiB.
    for (int i = 0; filler >= 0 && i < 4096 && (n = write(filler, block.data(), block.size())) > 0; ++i)
        total += static_cast<size_t>(n);
    if (filled)
        *filled = total;
    return filler;
}

std::string read_available(int fd)
{
    // The flag belongs to the open file description, so it stays set after the return and holds
    // for duplicates of fd too.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buf[8192];
    // Three quiet rounds in a row end the reading, about 90 ms on an open but empty pipe, and new
    // bytes restart the count. Once the writers are gone, POLLHUP makes the rounds count without
    // the wait.
    for (int idle = 0; idle < 3;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            idle = 0;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30) <= 0 || (p.revents & (POLLHUP | POLLERR)))
            ++idle;
    }
    return text;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        // One last call after the deadline catches a condition that came true since the previous
        // look, so done() may run twice even with a limit of zero.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testsupport
