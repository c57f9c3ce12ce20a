// Test and benchmark helpers: child processes with captured output and
// private homes. Free of GoogleTest, so the benchmark programs use it too.
#ifndef VORNSIM_TESTS_SUPPORT_PROCESS_H
#define VORNSIM_TESTS_SUPPORT_PROCESS_H

#include "tests/support/proc.h"  // open_fd_count, resident_kb and the other /proc counts

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

// A child process; standard output and error go to files. Environment entries
// with an empty optional are removed from the child's environment. With
// stderr_fd (stdout_fd) the child's standard error (output) is that
// descriptor instead, and err() (out()) is then empty; the caller keeps and
// closes its own copy. (The simulator is started through Simulator, in
// tests/support/simulator.h, which clears the variables it reads.)
class Child {
public:
    using Env = std::map<std::string, std::optional<std::string>>;
    Child(const std::vector<std::string> &argv, const Env &env, const std::string &workdir, int stderr_fd = -1,
          int stdout_fd = -1);
    virtual ~Child();  // kills the child if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Exit status, or -1 if it did not end within the limit (it keeps running).
    // A child ended by a signal gives 128 + the signal number.
    int wait(std::chrono::milliseconds limit);
    bool running();
    void kill_now();
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// Runs a program to its end, waiting at most limit: its exit status as
// Child::wait gives it, its output in out and err.
int run_to_end(const std::vector<std::string> &argv, const Child::Env &env, const std::string &workdir,
               std::string &out, std::string &err, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A forked copy of this process running fn; fn's result is the exit status
// (125 when fn throws).
class Forked {
public:
    explicit Forked(const std::function<int()> &fn);
    ~Forked();  // kills the child if it still runs
    Forked(const Forked &) = delete;
    Forked &operator=(const Forked &) = delete;
    pid_t pid() const { return pid_; }
    // Exit status, 128 + signal, or -1 if it has not ended within limit_ms.
    int wait(int limit_ms);
    bool running();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs fn in a forked child whose standard error goes through a pipe (which
// no file-size limit of the child cuts) into err. The exit status, or -1 if
// the child has not ended within limit_ms (it is then killed).
int run_forked(const std::function<int()> &fn, int limit_ms, std::string &err);

// For a forked child: files may grow to `bytes` at most, as on a full file
// system (writes beyond fail with EFBIG instead of raising SIGXFSZ). False
// when the limit cannot be set.
bool limit_file_size(size_t bytes);

// For a forked, single-threaded child: gives it mounts of its own (inside a
// user namespace of its own when it is not root), so that it may bind-mount
// and chroot without changing anything for the rest of the machine. False
// when the system does not allow it.
bool enter_private_mounts();

// Why enter_private_mounts fails here, for a test's skip message ("" when it
// works): tried in a probe child, since entering changes a process for good.
std::string private_mounts_missing();

// Runs check() in a child process of its own and gives its outcome: 0 when it
// returned true, 1 when false, 128 + the signal when it crashed, -1 when it
// took longer than the limit. Lets a table of cases report every crash.
int outcome_in_child(const std::function<bool()> &check, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A table of such checks: the names of those that did not return true, each
// with its outcome, or "" when all did.
struct NamedCheck {
    const char *name;
    std::function<bool()> check;
};
std::string failing_in_children(const std::vector<NamedCheck> &checks);

// Fills the pipe whose read end is reader through a file description of its
// own, so that the one another process writes to keeps its blocking mode.
// Returns that writer (the caller closes it), or -1; the bytes in *filled.
int fill_pipe(int reader, size_t *filled = nullptr);

// What fd holds, read without waiting until it has stayed empty for a while.
std::string read_available(int fd);

// Polls until done() is true or the limit passes; returns done()'s last value.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport

#endif
