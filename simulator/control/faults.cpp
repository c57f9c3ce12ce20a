// Faults queued by the control channel for the next requests on the command
// port: tried in the order they were queued, one fires per request.
#include "simulator/control/faults.h"

#include "net/tcpip.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/numbers.h"
#include "simulator/instrument/motion.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kMostQueued = 1000;
constexpr long kMostTimes = 1000000;
constexpr long kLongestDelayMs = 60000;  // for MS and for J alike
constexpr long kLongestGapMs = 10000;
constexpr long kMostPieces = 1000;
// A reply fills at most the command server's buffer, its NUL included.
constexpr long kMostBytes = TCPIP_REPLY_SIZE - 1;
constexpr std::string_view kRepetitionForm = "[times N | always | chance P]";
// The words after a kind's own: whom it is aimed at, then how often it fires.
constexpr std::string_view kAimedForm = "[on C] [after N] [times N | always | chance P]";
static_assert(std::string_view(kVornFaultUsage).ends_with(kAimedForm) && kAimedForm.ends_with(kRepetitionForm));

// A number a kind takes: what it is, its range, and where it goes.
struct Param {
    const char *what;  // as the refusal names it: "fault delay takes WHAT in LOW..HIGH"
    long low, high;
    int32_t VornFault::*field;
};

// Each kind with its words: `positional` numbers (the first `required` of
// them needed, the rest with their defaults) and, for delay, "jitter J".
struct Kind {
    VornFaultKind kind;
    const char *name;
    const char *form;  // its arguments as the usage shows them
    size_t required, positional;
    Param params[2];
    int32_t defaults[2];
    bool jitter;
    bool needs_c;  // changes a "C" reply: until one comes, it (and all after it) waits
};

constexpr Param kJitter = {"jitter milliseconds", 0, kLongestDelayMs, &VornFault::jitter};

const Kind kKinds[] = {
    {VornFaultKind::error, "error", "", 0, 0, {}, {}, false, true},
    {VornFaultKind::silence, "silence", "", 0, 0, {}, {}, false, false},
    {VornFaultKind::delay,
     "delay",
     " MS [jitter J]",
     1,
     1,
     {{"milliseconds", 0, kLongestDelayMs, &VornFault::ms}},
     {},
     true,
     false},
    {VornFaultKind::drop, "drop", "", 0, 0, {}, {}, false, false},
    {VornFaultKind::garble, "garble", "", 0, 0, {}, {}, false, true},
    {VornFaultKind::split,
     "split",
     " N [GAP_MS]",
     1,
     2,
     {{"pieces", 2, kMostPieces, &VornFault::pieces}, {"gap milliseconds", 0, kLongestGapMs, &VornFault::gap_ms}},
     {0, 20},
     false,
     false},
    {VornFaultKind::truncate, "truncate", " K", 1, 1, {{"bytes", 0, kMostBytes, &VornFault::bytes}}, {}, false, false},
    {VornFaultKind::reset, "reset", "", 0, 0, {}, {}, false, false},
};

// Taken alone, or before the random lock, which a scan takes at its first
// chance draw (docs/ARCHITECTURE.md has every lock in its order).
std::mutex fault_lock;
std::deque<VornFault> queue;
// What a scan reads of each entry, apart from the rest of it and in the
// queue's order (aims[i] is queue[i]'s): a scan of a thousand entries reads
// 16 KB, not every entry whole.
struct Aim {
    double chance;    // its probability when it fires by chance, else 0
    int32_t passing;  // requests it applies to still to let pass
    bool only_c;
};
std::vector<Aim> aims;
// Grows with every clear, so a fault taken before a clear is not put back after it.
uint64_t generation = 0;
uint64_t last_id = 0;

// The words of the "fault" command, as its refusal lists them.
std::string kinds_text()
{
    std::string text;
    for (const auto &k : kKinds)
        text += std::string(text.empty() ? "" : ", ") + k.name + k.form;
    return text + ", clear";
}

std::string usage(const Kind &k)
{
    return std::string("usage: fault ") + k.name + k.form + " " + std::string(kAimedForm);
}

std::string range(const Kind &k, const Param &p)
{
    return std::string("fault ") + k.name + " takes " + p.what + " in " + std::to_string(p.low) + ".." +
           std::to_string(p.high);
}

bool is_repetition(std::string_view word) { return word == "times" || word == "always" || word == "chance"; }
bool is_aim(std::string_view word) { return word == "on" || word == "after"; }

// "on C" and "after N", in either order, each at most once, from words[at]
// on; at is left at the first word after them. Their text follows the
// kind's in the form's order.
std::string parse_aim(const Kind &k, std::span<const std::string_view> words, size_t &at, VornFault &f)
{
    bool on_c = false, after = false;
    for (; at < words.size() && is_aim(words[at]); at += 2) {
        bool on = words[at] == "on";
        if (on ? on_c : after)
            return usage(k);
        if (on && (at + 1 >= words.size() || words[at + 1] != "C"))
            return "on takes C";
        if (!on && (at + 1 >= words.size() || !vorn_parse_whole(words[at + 1], 0, kMostTimes, &f.after)))
            return "after takes a count in 0.." + std::to_string(kMostTimes);
        (on ? on_c : after) = true;
    }
    f.only_c = k.needs_c || on_c;
    if (on_c)
        f.text += " on C";
    if (after)
        f.text.append(" after ").append(std::to_string(f.after));
    return "";
}

// The repetition words (times N, always, chance P), if any: the last words.
std::string parse_repetition(const Kind &k, std::span<const std::string_view> words, VornFault &f)
{
    if (words.empty())
        return "";
    if (!is_repetition(words[0]))
        return usage(k);
    for (size_t i = 1; i < words.size(); ++i)
        if (is_repetition(words[i]))
            return "fault takes one repetition: " + std::string(kRepetitionForm);
    if (words[0] == "always") {
        f.repeat = VornRepeat::always;
        return words.size() == 1 ? "" : usage(k);
    }
    if (words[0] == "times") {
        f.repeat = VornRepeat::times;
        if (words.size() < 2 || !vorn_parse_whole(words[1], 1, kMostTimes, &f.left))
            return "times takes a count in 1.." + std::to_string(kMostTimes);
    } else {
        f.repeat = VornRepeat::chance;
        if (words.size() < 2 || !vorn_parse_decimal(words[1], &f.chance) || !(f.chance > 0 && f.chance <= 1))
            return "chance takes a probability above 0 and at most 1";
    }
    return words.size() == 2 ? "" : usage(k);
}

// The kind's own arguments, and its text as queued.
std::string parse_arguments(const Kind &k, std::span<const std::string_view> words, VornFault &f)
{
    if (k.positional == 0 && !words.empty())
        return std::string("fault ") + k.name + " takes no argument";
    f.text = k.name;
    size_t at = 0;
    for (size_t i = 0; i < k.positional; ++i) {
        const Param &p = k.params[i];
        long value = k.defaults[i];
        bool present = at < words.size() && words[at] != "jitter";
        if ((present || i < k.required) && (!present || !vorn_parse_whole(words[at], p.low, p.high, &value)))
            return range(k, p);
        at += present;
        f.*p.field = static_cast<int32_t>(value);
        f.text.append(" ").append(std::to_string(value));
    }
    bool jitter = k.jitter && at < words.size() && words[at] == "jitter";
    if (jitter) {
        long value = 0;
        if (at + 1 >= words.size() || !vorn_parse_whole(words[at + 1], kJitter.low, kJitter.high, &value))
            return range(k, kJitter);
        f.jitter = static_cast<int32_t>(value);
        f.text.append(" jitter ").append(std::to_string(value));
        at += 2;
    }
    if (at != words.size())
        return usage(k);
    return "";
}

bool counted(const VornFault &f) { return f.repeat == VornRepeat::once || f.repeat == VornRepeat::times; }

}  // namespace

std::string vorn_fault_add(std::span<const std::string_view> words)
{
    if (words.empty())
        return std::string("usage: ") + kVornFaultUsage;
    if (words[0] == "clear") {
        if (words.size() > 1)
            return "fault clear takes no argument";
        vorn_fault_clear();
        return "";
    }
    const Kind *k = nullptr;
    for (const auto &candidate : kKinds)
        if (words[0] == candidate.name)
            k = &candidate;
    if (k == nullptr)
        return "unknown fault '" + std::string(words[0].substr(0, 64)) + "' (" + kinds_text() + ")";
    VornFault f;
    f.kind = k->kind;
    size_t at = 1;
    while (at < words.size() && !is_aim(words[at]) && !is_repetition(words[at]))
        ++at;
    std::string why = parse_arguments(*k, words.subspan(1, at - 1), f);
    if (why.empty())
        why = parse_aim(*k, words, at, f);
    if (why.empty())
        why = parse_repetition(*k, words.subspan(at), f);
    if (!why.empty())
        return why;
    // Nothing but "delay MS", once: no jitter, no aim.
    f.short_name = f.kind == VornFaultKind::delay && f.repeat == VornRepeat::once &&
                   f.text == "delay " + std::to_string(f.ms);
    std::lock_guard<std::mutex> guard(fault_lock);
    if (queue.size() >= kMostQueued)
        return "fault queue full (" + std::to_string(kMostQueued) + " faults)";
    f.id = ++last_id;
    aims.push_back({f.repeat == VornRepeat::chance ? f.chance : 0, static_cast<int32_t>(f.after), f.only_c});
    queue.push_back(std::move(f));
    return "";
}

void vorn_fault_clear(void)
{
    std::lock_guard<std::mutex> guard(fault_lock);
    queue.clear();
    aims.clear();
    ++generation;
}

std::string vorn_faults_json(void)
{
    std::string out;
    VornJson json(out);
    json.open_array();
    std::lock_guard<std::mutex> guard(fault_lock);
    for (const auto &f : queue) {
        if (f.repeat == VornRepeat::once) {
            json.string(f.text);
            continue;
        }
        json.open_object().key("fault").string(f.text);
        if (f.repeat == VornRepeat::times)
            json.key("times").integer(f.left);
        else if (f.repeat == VornRepeat::always)
            json.key("times").string("always");
        else
            json.key("chance").number(f.chance, "%.9g");
        json.close_object();
    }
    json.close_array();
    return out;
}

VornFault vorn_fault_take(std::string_view request)
{
    bool c_command = vorn_frame_requested(request);
    std::lock_guard<std::mutex> guard(fault_lock);
    // The random lock, taken at the first draw, is held to the end of the
    // scan: one lock for a thousand chance entries, not one each.
    VornFaultDraws draws;
    for (auto a = aims.begin(), end = aims.end(); a != end; ++a) {
        // A request it does not apply to, or one it lets pass, passes
        // untouched: the entries behind it wait.
        if (a->only_c && !c_command)
            break;
        if (a->passing > 0) {
            --a->passing;
            break;
        }
        if (a->chance > 0 && !draws.chance(a->chance))
            continue;
        size_t i = static_cast<size_t>(a - aims.begin());
        VornFault &f = queue[i];
        VornFault fired = f;
        fired.generation = generation;
        fired.index = i;
        if (counted(f) && --f.left == 0) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
            aims.erase(aims.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return fired;
    }
    return VornFault{};
}

void vorn_fault_put_back(const VornFault &fault)
{
    std::lock_guard<std::mutex> guard(fault_lock);
    // No fault fired (kind none): nothing to give back.
    if (fault.kind == VornFaultKind::none || fault.generation != generation || !counted(fault))
        return;
    for (auto &f : queue)
        if (f.id == fault.id) {
            ++f.left;
            return;
        }
    // Its last firing: back in its place, which only entries queued later
    // (behind it) can have changed.
    VornFault back = fault;
    back.left = 1;
    auto at = static_cast<std::ptrdiff_t>(std::min(fault.index, queue.size()));
    aims.insert(aims.begin() + at, {0, 0, back.only_c});  // counted, and past its "after"
    queue.insert(queue.begin() + at, std::move(back));
}
