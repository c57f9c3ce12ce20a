// Small helpers the benchmark programs share.
#ifndef VORNSIM_BENCH_BENCH_UTIL_H
#define VORNSIM_BENCH_BENCH_UTIL_H

// The ports and /proc counts the tests use too (header-only, no GoogleTest).
#include "tests/support/free_port.h"
#include "tests/support/proc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A connection to 127.0.0.1:port, or -1; receive_buffer > 0 shrinks the
// receive buffer before the connect.
inline int connect_to(uint16_t port, int receive_buffer = 0)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a = testsupport::loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The same, tried again every millisecond until the limit: the server may
// still be starting.
inline int connect_retry(uint16_t port, std::chrono::milliseconds limit, int receive_buffer = 0)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int s = connect_to(port, receive_buffer);
        if (s >= 0)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// The value at fraction p (0..1) of the sorted values, nearest rank.
inline double quantile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// A field of /proc/<pid>/smaps_rollup in kB ("Rss", "Private_Dirty"), -1
// when it cannot be read.
inline long smaps_kb(pid_t pid, const std::string &field) { return testsupport::proc_kb(pid, "smaps_rollup", field); }

// The memory that is the process's own: its pages that no other process
// maps (a file's pages count only while no other process maps that file).
inline long private_kb(pid_t pid)
{
    long clean = smaps_kb(pid, "Private_Clean"), dirty = smaps_kb(pid, "Private_Dirty");
    return clean < 0 || dirty < 0 ? -1 : clean + dirty;
}

}  // namespace bench

#endif
