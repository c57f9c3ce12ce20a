// The last requests on the command port and the replies they got.
#include "simulator/control.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

const auto kStart = std::chrono::steady_clock::now();

struct Entry {
    double t = 0;
    std::string request, reply;
    const char *fault = nullptr;  // a static name, or none
};

// A ring of kVornHistoryKept entries, made on first use (only the control
// channel keeps a history); assigning into kept strings keeps the request
// path free of allocations once the ring has gone round.
std::mutex history_lock;
std::vector<Entry> ring;
size_t first = 0, used = 0;

} // namespace

double vorn_uptime(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

void vorn_history_add(double t, const char *request, const char *reply, const char *fault)
{
    std::lock_guard<std::mutex> guard(history_lock);
    if (ring.empty())
        ring.resize(kVornHistoryKept);
    Entry &e = ring[(first + used) % ring.size()];
    if (used < ring.size())
        ++used;
    else
        first = (first + 1) % ring.size();
    e.t = t;
    e.request.assign(request);
    e.reply.assign(reply);
    e.fault = fault;
}

void vorn_history_json(std::string &out, int n)
{
    std::vector<Entry> last;
    {
        std::lock_guard<std::mutex> guard(history_lock);
        size_t count = n < 0 ? 0 : static_cast<size_t>(n) < used ? static_cast<size_t>(n) : used;
        for (size_t i = used - count; i < used; ++i)
            last.push_back(ring[(first + i) % ring.size()]);
    }
    out += '[';
    for (const auto &e : last) {
        char t[48];
        std::snprintf(t, sizeof t, "%s{\"t\":%.3f,\"request\":", out.back() == '[' ? "" : ",", e.t);
        out += t;
        vorn_json_string(out, e.request);
        out += ",\"reply\":";
        vorn_json_string(out, e.reply);
        if (e.fault) {
            out += ",\"fault\":";
            vorn_json_string(out, e.fault);
        }
        out += '}';
    }
    out += ']';
}

void vorn_history_clear(void)
{
    std::lock_guard<std::mutex> guard(history_lock);
    first = used = 0;
}
