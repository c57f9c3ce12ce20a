// Test and benchmark helpers: what /proc tells of a process (its descriptors,
// threads and memory). Header-only and free of GoogleTest, so the benchmark
// programs use it too.
#ifndef VORNSIM_TESTS_SUPPORT_PROC_H
#define VORNSIM_TESTS_SUPPORT_PROC_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The names in /proc/<pid>/<folder> ("fd", "task"), without "." and "..";
// with link_prefix only those whose link target starts with it ("socket:").
// Empty when the folder cannot be read.
inline std::vector<std::string> proc_entries(pid_t pid, const char *folder, const char *link_prefix = nullptr)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/" + folder;
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return names;
    while (const dirent *e = readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        if (link_prefix && (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0 ||
                            std::string(target).rfind(link_prefix, 0) != 0))
            continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

// Open descriptors of a process (this one by default); reading them takes
// one more of this process's own while it lasts, the same every time.
inline int open_fd_count(pid_t pid = getpid()) { return static_cast<int>(proc_entries(pid, "fd").size()); }

// Open sockets of a process.
inline int socket_count(pid_t pid) { return static_cast<int>(proc_entries(pid, "fd", "socket:").size()); }

// The ids of a process's threads.
inline std::vector<pid_t> thread_ids(pid_t pid)
{
    std::vector<pid_t> ids;
    for (const std::string &name : proc_entries(pid, "task"))
        ids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    return ids;
}

inline int thread_count(pid_t pid) { return static_cast<int>(proc_entries(pid, "task").size()); }

// A size in kB from /proc/<pid>/<file>, whose lines are "Field: N kB"
// ("status", "smaps_rollup"); -1 when it cannot be read.
inline long proc_kb(pid_t pid, const char *file, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    const std::string head = field + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0)
            return std::atol(line.c_str() + head.size());
    return -1;
}

// A size in kB from /proc/<pid>/status ("VmRSS", "VmSize"), -1 when it
// cannot be read.
inline long status_kb(pid_t pid, const std::string &field) { return proc_kb(pid, "status", field); }

// Resident memory of a process in kB.
inline long resident_kb(pid_t pid) { return status_kb(pid, "VmRSS"); }

// Address space of a process in kB.
inline long address_space_kb(pid_t pid) { return status_kb(pid, "VmSize"); }

}  // namespace testsupport

#endif
