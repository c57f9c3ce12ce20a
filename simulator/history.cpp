// The last requests on the command port and the replies they got.
#include "simulator/control.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Never changed once made: readers share an entry with the ring, and with
// each other, for as long as they need it.
struct VornHistoryEntry {
    double t = 0;
    std::string request, reply;
    const char *fault = nullptr;  // a static name, or none
};

namespace {

const auto kStart = std::chrono::steady_clock::now();

// A ring of kVornHistoryKept entries, made on first use (only the control
// channel keeps a history).
std::mutex history_lock;
std::vector<std::shared_ptr<const VornHistoryEntry>> ring;
size_t first = 0, used = 0;

void append_entry(std::string &out, const VornHistoryEntry &e, bool first_in_array)
{
    char t[48];
    std::snprintf(t, sizeof t, "%s{\"t\":%.3f,\"request\":", first_in_array ? "" : ",", e.t);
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

} // namespace

double vorn_uptime(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

void vorn_history_add(double t, const char *request, const char *reply, const char *fault)
{
    // Made outside the lock: a reader copying the ring never waits for it.
    auto e = std::make_shared<VornHistoryEntry>();
    e->t = t;
    e->request.assign(request);
    e->reply.assign(reply);
    e->fault = fault;
    std::lock_guard<std::mutex> guard(history_lock);
    if (ring.empty())
        ring.resize(kVornHistoryKept);
    ring[(first + used) % ring.size()] = std::move(e);
    if (used < ring.size())
        ++used;
    else
        first = (first + 1) % ring.size();
}

VornHistoryReader::VornHistoryReader(int n)
{
    std::lock_guard<std::mutex> guard(history_lock);
    size_t count = n < 0 ? 0 : static_cast<size_t>(n) < used ? static_cast<size_t>(n) : used;
    entries_.reserve(count);
    for (size_t i = used - count; i < used; ++i)
        entries_.push_back(ring[(first + i) % ring.size()]);
}

VornHistoryReader::~VornHistoryReader() = default;

bool VornHistoryReader::read(std::string &out, size_t bytes)
{
    size_t start = out.size();
    if (!opened_) {
        out += '[';
        opened_ = true;
    }
    while (next_ < entries_.size() && out.size() - start < bytes) {
        append_entry(out, *entries_[next_], next_ == 0);
        entries_[next_++].reset();  // let go of what has been written
    }
    if (next_ < entries_.size())
        return true;
    out += ']';
    return false;
}

void vorn_history_json(std::string &out, int n)
{
    VornHistoryReader reader(n);
    while (reader.read(out, SIZE_MAX)) {
    }
}

void vorn_history_clear(void)
{
    std::lock_guard<std::mutex> guard(history_lock);
    for (auto &e : ring)
        e.reset();
    first = used = 0;
}
