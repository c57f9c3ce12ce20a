// Readiness for test harnesses and service managers: once clients can
// connect, VORNSIM_READY_FILE appears whole (by rename), then one line on
// standard error says so; the file goes away at exit.
#include "simulator/program.h"

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "protocol/version.h"
#include "simulator/instrument/stderr_lines.h"
#include "util/utils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using base::UniqueFd;
using base::write_all;

namespace {

char ready_path[4096];
char ready_text[128];  // what this run wrote into it
size_t ready_size = 0;
std::atomic<bool> ready_written{false};

// Why the ready file at path could not be written: call failed with errno.
VornStart refused(const char *path, const char *call)
{
    return {.refused = VornRefused::ready_file, .text = path, .call = call, .error = errno};
}

void remove_at_exit() { vorn_ready_remove(); }

// The folder that path names a file in, opened to create and rename files
// in it; its last component in *name.
UniqueFd open_folder(const char *path, const char **name)
{
    const char *slash = std::strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
    return UniqueFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Creates a temporary file in folder, its name in name (size bytes): a short
// one, so that it fits wherever the ready file's own name fits. Made afresh
// under a name nobody can foresee: O_EXCL refuses whatever lies there, a
// planted link above all, and a name taken is given up for another. The
// mode is 0644 less the umask, as for any new file of the program.
UniqueFd create_temporary(int folder, char *name, size_t size)
{
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        unsigned long long nonce = 0;
        if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            nonce = static_cast<unsigned long long>(now.tv_nsec) * 16 + attempt;
        }
        std::snprintf(name, size, ".vornsim.%d.%016llx.tmp", static_cast<int>(getpid()), nonce);
        UniqueFd fd(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return UniqueFd();  // errno tells: EEXIST
}

// VORNSIM_READY_FILE, if set, written whole in one rename; or why not.
VornStart write_ready_file(int32_t port, int32_t control_port)
{
    const char *path = genv2("VORNSIM_READY_FILE", "");
    if (*path == '\0')
        return {};
    if (std::strlen(path) >= sizeof ready_path) {
        errno = ENAMETOOLONG;
        return refused(path, "open");
    }
    int length = std::snprintf(ready_text, sizeof ready_text, "port=%d\ncontrol_port=%d\npid=%d\n", port, control_port,
                               static_cast<int>(getpid()));
    ready_size = static_cast<size_t>(length);
    const char *name = nullptr;
    UniqueFd folder = open_folder(path, &name);
    if (!folder.valid())
        return refused(path, "open");
    char temporary[64];
    {
        UniqueFd fd = create_temporary(folder.get(), temporary, sizeof temporary);
        if (fd.get() < 0)
            return refused(path, "open");
        if (!write_all(fd.get(), ready_text, ready_size)) {
            int e = errno;
            unlinkat(folder.get(), temporary, 0);
            errno = e;
            return refused(path, "write");
        }
    }
    // Known before the rename, so that a signal from now on removes the file,
    // and so does the end of the program from elsewhere (as on a lost X
    // connection).
    std::snprintf(ready_path, sizeof ready_path, "%s", path);
    ready_written.store(true);
    std::atexit(remove_at_exit);
    if (renameat(folder.get(), temporary, folder.get(), name) != 0) {
        int e = errno;
        ready_written.store(false);
        unlinkat(folder.get(), temporary, 0);
        errno = e;
        return refused(path, "rename");
    }
    return {};
}

}  // namespace

void vorn_ready_forget(void)
{
    const char *path = genv2("VORNSIM_READY_FILE", "");
    if (*path)
        unlink(path);
}

VornStart vorn_ready(int32_t port, int32_t control_port)
{
    char line[128];
    int n = port != 0 ? std::snprintf(line, sizeof line, "listening on port %d", port)
                      : std::snprintf(line, sizeof line, "running without a command port");
    if (control_port != 0)
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", control port %d", control_port);
    char shown[160];
    int size = std::snprintf(shown, sizeof shown, "%s: %s\n", VORNSIM_NAME, line);
    // The file first: a run that cannot write it ends without having said
    // that it listens. The line, made ready, follows the file at once.
    if (VornStart written = write_ready_file(port, control_port); !written.ok())
        return written;
    // Through the echo's writer: it never waits for standard error either.
    vorn_stderr(shown, static_cast<size_t>(size));
    return {};
}

void vorn_ready_remove(void)
{
    if (!ready_written.exchange(false))
        return;
    // Only while it is still this run's file: another simulator started with
    // the same name may have put its own there since.
    int saved = errno;  // a handler must leave errno as it found it
    int fd = open(ready_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char seen[sizeof ready_text + 1];
        size_t size = 0;
        ssize_t n;
        while (size < sizeof seen && ((n = read(fd, seen + size, sizeof seen - size)) > 0 || (n < 0 && errno == EINTR)))
            size += n > 0 ? static_cast<size_t>(n) : 0;
        close(fd);
        if (size == ready_size && std::memcmp(seen, ready_text, size) == 0)
            unlink(ready_path);
    }
    errno = saved;
}
