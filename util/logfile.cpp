// Weekly log files shared between processes, and links to them.
#include "base/stderr_writer.h"
#include "util/file_util.h"
#include "util/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using utils_internal::copy_out;
using utils_internal::open_locked;
using utils_internal::write_all;

void append_logfile(const char *path, const char *name, const char *text)
{
    if (path == nullptr || path[0] == '\0')
        return;
    // The lock lasts until the descriptor is closed below.
    base::UniqueFd fd = open_locked(path, O_WRONLY | O_CREAT | O_APPEND, 0666, F_WRLCK, false);
    if (!fd.valid()) {
        base::diagnostic("cannot open file '%s'\n", path);
        return;
    }
    fchmod(fd.get(), 0666);
    bool ok = false;
    try {
        char date[32];
        get_local_datestr(date, cor_time(0));
        std::string line = std::string(date).append(" - ").append(name ? name : "").append(": ");
        line.append(text ? text : "").append(1, '\n');
        // A regular file gets the line in one write call: one that does not
        // fit (full file system, file-size limit) is cut back to where it
        // began, never left torn for the next line to glue onto. A second
        // write at a file-size limit would raise SIGXFSZ, which may end the
        // process before the cut. No other writer moves the end while the
        // lock is held.
        struct stat st {};
        bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
        ssize_t n;
        do
            n = write(fd.get(), line.data(), line.size());
        while (n < 0 && errno == EINTR);
        const auto done = static_cast<size_t>(n < 0 ? 0 : n);
        if (regular) {
            ok = done == line.size();
            if (!ok && done > 0) {
                [[maybe_unused]] int ignored = ftruncate(fd.get(), st.st_size);
            }
        } else {
            // A pipe or terminal takes the rest as it can.
            ok = n >= 0 && write_all(fd.get(), line.data() + done, line.size() - done);
        }
    } catch (...) {
        // Out of memory: nothing was written.
    }
    ok = fd.close() == 0 && ok;
    if (!ok)
        base::diagnostic("cannot write logfile(%s)\n", path);
}

char *log_path(char *buf, const char *envname, const char *base)
{
    std::string dir = genv2(envname, "/tmp");
    std::string name = base ? base : "";
    if (name.find(".log") != std::string::npos)
        return copy_out(buf, dir + "/" + name);
    char week[32] = "";
    time_t now = time(nullptr);
    struct tm parts {};
    if (localtime_r(&now, &parts) == nullptr || std::strftime(week, sizeof week, "%Y_%W", &parts) == 0)
        week[0] = '\0';
    return copy_out(buf, dir + "/" + name + week + ".log");
}

namespace {

// Whether "$HOME/.<name>" stays below $HOME, read as written: a ".." that
// climbs above it would let the link remove and replace any file the
// process may write. Folders below $HOME are the caller's to name.
bool stays_home(const std::string &name)
{
    std::string below = "." + name;
    long depth = 0;
    for (size_t at = 0; at <= below.size();) {
        size_t end = below.find('/', at);
        if (end == std::string::npos)
            end = below.size();
        std::string part = below.substr(at, end - at);
        if (part == "..")
            --depth;
        else if (!part.empty() && part != ".")
            ++depth;
        if (depth < 0)
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

int lnk_logfile(const char *target, const char *name)
{
    if (name && !stays_home(name)) {
        base::diagnostic("%s: %s(%s,%s): invalid name\n", "utils", "lnk_logfile", target ? target : "", name);
        errno = EINVAL;
        return -1;
    }
    char link[256];
    int n = std::snprintf(link, sizeof link, "%s/.%s", genv2("HOME", "."), name ? name : "");
    // A cut path would remove and replace some other file: refuse instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(link);
    return symlink(target ? target : "", link);
}
