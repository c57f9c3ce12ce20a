// Faults queued by the control channel for the next requests on the command
// port: one fires per request, in the order they were queued.
#include "simulator/control/faults.h"

#include "protocol/json.h"
#include "protocol/numbers.h"

#include <deque>
#include <mutex>

namespace {

constexpr size_t kMostQueued = 1000;
constexpr long kLongestDelayMs = 60000;

struct KindName {
    VornFaultKind kind;
    const char *name;
};
const KindName kKinds[] = {{VornFaultKind::error, "error"}, {VornFaultKind::silence, "silence"},
                           {VornFaultKind::delay, "delay"}, {VornFaultKind::drop, "drop"},
                           {VornFaultKind::garble, "garble"}};

// Taken alone (docs/ARCHITECTURE.md has every lock in its order).
std::mutex fault_lock;
std::deque<VornFault> queue;
// Grows with every clear, so a fault taken before a clear is not put back after it.
uint64_t generation = 0;

// The words of the "fault" command, as its refusal lists them.
std::string kinds_text()
{
    std::string text;
    for (const auto &k : kKinds)
        text += std::string(text.empty() ? "" : ", ") + k.name + (k.kind == VornFaultKind::delay ? " MS" : "");
    return text + ", clear";
}

// error and garble change a "C" reply: until one comes, they (and all after them) wait.
bool needs_c_command(VornFaultKind kind) { return kind == VornFaultKind::error || kind == VornFaultKind::garble; }

} // namespace

const char *vorn_fault_name(VornFaultKind kind)
{
    for (const auto &k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "none";
}

std::string vorn_fault_add(std::string_view word, std::string_view arg, bool has_arg)
{
    if (word == "clear") {
        if (has_arg)
            return "fault clear takes no argument";
        vorn_fault_clear();
        return "";
    }
    VornFault fault;
    for (const auto &k : kKinds)
        if (word == k.name)
            fault.kind = k.kind;
    if (fault.kind == VornFaultKind::none)
        return "unknown fault '" + std::string(word.substr(0, 64)) + "' (" + kinds_text() + ")";
    if (fault.kind == VornFaultKind::delay) {
        long ms = 0;
        if (!has_arg || !vorn_parse_whole(arg, 0, kLongestDelayMs, &ms))
            return "fault delay takes milliseconds in 0.." + std::to_string(kLongestDelayMs);
        fault.ms = static_cast<int32_t>(ms);
    } else if (has_arg) {
        return "fault " + std::string(word) + " takes no argument";
    }
    std::lock_guard<std::mutex> guard(fault_lock);
    if (queue.size() >= kMostQueued)
        return "fault queue full (" + std::to_string(kMostQueued) + " faults)";
    queue.push_back(fault);
    return "";
}

void vorn_fault_clear(void)
{
    std::lock_guard<std::mutex> guard(fault_lock);
    queue.clear();
    ++generation;
}

std::string vorn_faults_json(void)
{
    std::string out;
    VornJson json(out);
    json.open_array();
    std::lock_guard<std::mutex> guard(fault_lock);
    for (const auto &f : queue)
        json.string(f.kind == VornFaultKind::delay ? "delay " + std::to_string(f.ms) : vorn_fault_name(f.kind));
    json.close_array();
    return out;
}

VornFault vorn_fault_take(bool c_command)
{
    std::lock_guard<std::mutex> guard(fault_lock);
    if (queue.empty() || (needs_c_command(queue.front().kind) && !c_command))
        return VornFault{};
    VornFault fault = queue.front();
    queue.pop_front();
    fault.generation = generation;
    return fault;
}

void vorn_fault_put_back(const VornFault &fault)
{
    std::lock_guard<std::mutex> guard(fault_lock);
    if (fault.generation == generation)
        queue.push_front(fault);
}
