// What the command port saw: the counters and the last requests with the
// replies they got, kept together so that they always agree.
#include "simulator/control/history.h"

#include "net/tcpip.h"
#include "simulator/instrument/clock.h"

#include <cstdint>
#include <mutex>

// Never changed once made: readers share an entry with the ring, and with
// each other, for as long as they need it.
struct VornHistoryEntry {
    double t = 0;
    std::string request, reply;
    std::string fault;            // the fault that fired, or empty
    const char *event = nullptr;  // a static name: an event, not a request
};

namespace {

// A ring of kVornHistoryKept entries, made on first use (only the control
// channel keeps a history), and the counters, all under one lock, taken
// alone (docs/ARCHITECTURE.md has every lock in its order).
std::mutex history_lock;
std::vector<std::shared_ptr<const VornHistoryEntry>> ring;
size_t first = 0, used = 0;
VornCounters counted{};
// The command server counts connections for the whole run; a reset starts from here.
uint32_t connections_before = 0;

void append_entry(VornJson &json, const VornHistoryEntry &e)
{
    json.open_object().key("t").number(e.t, "%.3f");
    if (e.event) {
        json.key("event").string(e.event).close_object();
        return;
    }
    json.key("request").string(e.request).key("reply").string(e.reply);
    if (!e.fault.empty())
        json.key("fault").string(e.fault);
    json.close_object();
}

// Appends to the ring; the caller holds history_lock.
void keep_locked(std::shared_ptr<const VornHistoryEntry> e)
{
    if (ring.empty())
        ring.resize(kVornHistoryKept);
    ring[(first + used) % ring.size()] = std::move(e);
    if (used < ring.size())
        ++used;
    else
        first = (first + 1) % ring.size();
}

}  // namespace

void vorn_record(const VornRecord &r)
{
    // Made outside the lock: a reader copying the ring never waits for it.
    auto e = std::make_shared<VornHistoryEntry>();
    e->t = r.t;
    e->request.assign(r.request);
    e->reply.assign(r.reply);
    if (r.fault)
        e->fault.assign(r.fault);
    std::lock_guard<std::mutex> guard(history_lock);
    ++counted.requests;
    counted.c_commands += r.c_command;
    counted.simulated_errors += r.simulated_error;
    counted.faults_fired += r.fault != nullptr;
    counted.quits += r.quit;
    keep_locked(std::move(e));
}

void vorn_record_event(const char *event)
{
    auto e = std::make_shared<VornHistoryEntry>();
    e->t = vorn_uptime();
    e->event = event;
    std::lock_guard<std::mutex> guard(history_lock);
    keep_locked(std::move(e));
}

void vorn_records_clear(void)
{
    std::lock_guard<std::mutex> guard(history_lock);
    for (auto &e : ring)
        e.reset();
    first = used = 0;
    counted = VornCounters{};
    connections_before = TCPIP_ConnectionCount();
}

VornCounters vorn_counters(void)
{
    std::lock_guard<std::mutex> guard(history_lock);
    VornCounters now = counted;
    now.connections = TCPIP_ConnectionCount() - connections_before;
    return now;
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
    json_.write_to(out);
    if (!opened_) {
        json_.open_array();
        opened_ = true;
    }
    while (next_ < entries_.size() && out.size() - start < bytes) {
        append_entry(json_, *entries_[next_]);
        entries_[next_++].reset();  // let go of what has been written
    }
    if (next_ < entries_.size())
        return true;
    json_.close_array();
    return false;
}
