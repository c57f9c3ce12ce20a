// The control channel's commands: one request line in, one JSON reply out.
#include "simulator/control/commands.h"

#include "protocol/control_channel.h"
#include "protocol/numbers.h"
#include "simulator/control/faults.h"
#include "simulator/control/history.h"
#include "simulator/control/power.h"
#include "simulator/control/state_by_name.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "simulator/proxy/proxy.h"
#include "simulator/record/recording.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace {

using Words = std::vector<std::string_view>;

constexpr long kMostSteps = 100000;
constexpr const char *kOk = "{\"ok\":true}";
constexpr const char *kPowerUsage = "power on | power off [MS]";
constexpr const char *kRecordUsage = "record FILE | record off";
// Why a command on the simulated state is refused in proxy mode.
constexpr const char *kNotInProxyMode = "not available in proxy mode, the unit's state is its own";

// The words of a request line, separated by blanks and tabs.
Words split_words(std::string_view line)
{
    // The words are views into the request line, not copies, so nothing that outlives the request
    // may keep one; the channel erases the line from its buffer once it is answered.
    Words words;
    for (size_t at = 0; (at = line.find_first_not_of(" \t", at)) != std::string_view::npos;) {
        // The last word has no blank after it: find_first_of gives npos, and min turns that into
        // the line's end. For "step  5" the words are [0,4) and [6,7); the next search starts at 7
        // and finds nothing, which ends the loop.
        size_t end = std::min(line.find_first_of(" \t", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// A word of the request quoted in an error, cut to a sensible length.
std::string quoted(std::string_view word)
{
    // At most 69 bytes come back: a 70-byte word gives the opening quote, its first 64 bytes and
    // "...'".
    std::string out = "'";
    out.append(word.substr(0, 64));
    out.append(word.size() > 64 ? "...'" : "'");
    return out;
}

VornControlReply do_get(const Words &w)
{
    std::string reply = vorn_state_get(w.size() > 1 ? w[1] : "");
    if (reply.empty())
        return vorn_control_error("unknown name " + quoted(w[1]));
    return reply;
}

VornControlReply do_set(const Words &w)
{
    if (!vorn_state_known(w[1]))
        return vorn_control_error("unknown name " + quoted(w[1]));
    // The name is already known here, so a refusal is about the value or the setting of it. A
    // value is a single word, as the table admits exactly two.
    std::string why = vorn_state_set(w[1], w[2]);
    return why.empty() ? kOk : vorn_control_error(why);
}

VornControlReply do_freeze(const Words &)
{
    vorn_clock_freeze(true);
    return kOk;
}

VornControlReply do_run(const Words &)
{
    vorn_clock_freeze(false);
    return kOk;
}

VornControlReply do_step(const Words &w)
{
    long n = 0;
    if (!vorn_parse_whole(w[1], 1, kMostSteps, &n))
        return vorn_control_error("step takes a number of passes in 1.." + std::to_string(kMostSteps));
    vorn_clock_step(static_cast<int32_t>(n));
    vorn_show(VornPart::decker, false);
    vorn_show(VornPart::prism, false);
    return kOk;
}

VornControlReply do_fault(const Words &w)
{
    // Passes on the words after "fault" itself; the table guarantees at least one. Kinds, ranges
    // and "clear" are judged there.
    std::string why = vorn_fault_add(std::span(w).subspan(1));
    return why.empty() ? kOk : vorn_control_error(why);
}

VornControlReply do_faults(const Words &) { return vorn_faults_json(); }

VornControlReply do_time(const Words &w)
{
    double factor = 0;
    // The scale is only touched when the word parses as a number; both failures get the same range
    // message.
    if (!vorn_parse_decimal(w[1], &factor) || !vorn_clock_set_scale(factor)) {
        char why[64];
        std::snprintf(why, sizeof why, "time takes a factor from %g to %g", kVornLeastScale, kVornMostScale);
        return vorn_control_error(why);
    }
    return kOk;
}

VornControlReply do_history(const Words &w)
{
    long n = 20;
    if (w.size() > 1 && !vorn_parse_whole(w[1], 0, kVornHistoryKept, &n))
        return vorn_control_error("history takes a count in 0.." + std::to_string(kVornHistoryKept));
    // Formatted a piece at a time as the client takes it: one reply can run to megabytes.
    auto reader = std::make_shared<VornHistoryReader>(static_cast<int>(n));
    VornControlReply reply;
    // The reader keeps its place between calls and must outlive this function, so the closure
    // shares ownership of it. It is freed when the channel drops the finished reply or the client.
    reply.rest = [reader](std::string &out, size_t bytes) { return reader->read(out, bytes); };
    return reply;
}

VornControlReply do_reset(const Words &w)
{
    std::optional<long> seed;
    long given = 0;
    // The rule of VORNSIM_SEED: a whole decimal number that fits a long.
    if (w.size() > 1 && !vorn_parse_whole(w[1], LONG_MIN, LONG_MAX, &given))
        return vorn_control_error("reset takes a seed, a whole decimal number");
    if (w.size() > 1)
        seed = given;
    if (vorn_proxy_on()) {
        // The unit's state is its own: only the proxy's own parts start
        // afresh, the faults' draws from the seed among them.
        vorn_reseed(seed);
        vorn_fault_clear();
        vorn_records_clear();
        return "{\"ok\":true,\"reset\":\"faults, history and counters; the unit's state is its own\"}";
    }
    // A fresh start is on; one that cannot come on changes nothing.
    if (std::string why = vorn_power_on(); !why.empty())
        return vorn_control_error(why);
    vorn_clock_freeze(false);
    vorn_clock_set_scale(1);
    vorn_state_restore_start();
    // Once the motion has stopped: no pass draws from the new states.
    vorn_reseed(seed);
    vorn_fault_clear();
    vorn_records_clear();
    return kOk;
}

VornControlReply do_power(const Words &w)
{
    if (w[1] == "on" && w.size() == 2) {
        std::string why = vorn_power_on();
        return why.empty() ? kOk : vorn_control_error(why);
    }
    if (w[1] != "off")
        return vorn_control_error(std::string("usage: ") + kPowerUsage);
    long ms = 0;
    if (w.size() > 2 && !vorn_parse_whole(w[2], 1, kVornLongestPowerOffMs, &ms))
        return vorn_control_error("power off takes milliseconds in 1.." + std::to_string(kVornLongestPowerOffMs));
    vorn_power_off(static_cast<int32_t>(ms));
    return kOk;
}

// A new session file, the one before ended, or none. The path is the
// simulator's, not the client's: one relative to another working folder
// would land where the client does not look.
VornControlReply do_record(const Words &w)
{
    if (w[1] == "off") {
        vorn_recording_stop();
        return kOk;
    }
    std::string path(w[1]);
    if (path.front() != '/')
        return vorn_control_error("record takes an absolute path, not " + quoted(w[1]) +
                                  ": the simulator's working folder is not the client's");
    std::string why = vorn_recording_start(path.c_str(), false);
    return why.empty() ? kOk : vorn_control_error("record " + quoted(w[1]) + ": " + why);
}

struct Command {
    const char *name;
    size_t least, most;  // words after the command
    const char *usage;
    VornControlReply (*run)(const Words &);
    bool changes;    // it may change the simulated state: recorded in a session, refused or not
    bool simulated;  // it acts on the simulated state alone: refused in proxy mode
};

const Command kCommands[] = {
    {"get", 0, 1, "get [NAME]", do_get, false, false},
    {"set", 2, 2, "set NAME VALUE", do_set, true, true},
    {"freeze", 0, 0, "freeze", do_freeze, true, true},
    {"run", 0, 0, "run", do_run, true, true},
    {"step", 1, 1, "step N", do_step, true, true},
    {"fault", 1, SIZE_MAX, kVornFaultUsage, do_fault, true, false},
    {"faults", 0, 0, "faults", do_faults, false, false},
    {"time", 1, 1, "time FACTOR", do_time, true, true},
    {"history", 0, 1, "history [N]", do_history, false, false},
    {"reset", 0, 1, "reset [SEED]", do_reset, true, false},
    {"power", 1, 2, kPowerUsage, do_power, true, false},
    {"record", 1, 1, kRecordUsage, do_record, false, false},
};

}  // namespace

VornControlReply vorn_control_reply(std::string_view line)
{
    Words words = split_words(line);
    if (words.empty())
        return vorn_control_error("empty request");
    for (const auto &c : kCommands) {
        if (words[0] != c.name)
            continue;
        VornControlReply reply;
        if (c.simulated && vorn_proxy_on())
            reply = vorn_control_error(std::string(c.name) + ": " + kNotInProxyMode);
        else if (words.size() - 1 < c.least || words.size() - 1 > c.most)
            reply = vorn_control_error(std::string("usage: ") + c.usage);
        else
            reply = c.run(words);
        // What a replay needs to do it again: the line as sent, and its reply.
        if (c.changes)
            vorn_recording_control(line, reply.text);
        return reply;
    }
    std::string names;
    for (const auto &c : kCommands)
        names += std::string(names.empty() ? "" : ", ") + c.name;
    return vorn_control_error("unknown command " + quoted(words[0]) + " (" + names + ")");
}

std::string vorn_control_command(std::string_view line)
{
    VornControlReply reply = vorn_control_reply(line);
    // Short replies have no rest and skip the loop. Otherwise each call appends to the text until
    // one returns false, which marks the reply complete.
    while (reply.rest && reply.rest(reply.text, SIZE_MAX)) {
    }
    return reply.text;
}
