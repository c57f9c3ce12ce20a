// The control channel's commands: one request line in, one JSON reply out.
#include "simulator/control/control.h"
#include "util/command_line.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Words = std::vector<std::string>;

constexpr long kMostSteps = 100000;
constexpr const char *kOk = "{\"ok\":true}";

std::string error_reply(std::string_view what)
{
    std::string out = "{\"error\":";
    vorn_json_string(out, what);
    out += '}';
    return out;
}

// A word of the request quoted in an error, cut to a sensible length.
std::string quoted(std::string_view word)
{
    std::string out = "'";
    out.append(word.substr(0, 64));
    out.append(word.size() > 64 ? "...'" : "'");
    return out;
}

VornControlReply do_get(const Words &w)
{
    std::string out = "{";
    if (w.size() == 1)
        vorn_state_json_all(out);
    else if (!vorn_state_json(out, w[1]))
        return error_reply("unknown name " + quoted(w[1]));
    out += '}';
    return out;
}

VornControlReply do_set(const Words &w)
{
    if (!vorn_state_known(w[1]))
        return error_reply("unknown name " + quoted(w[1]));
    std::string why = vorn_state_set(w[1], w[2]);
    return why.empty() ? kOk : error_reply(why);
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
        return error_reply("step takes a number of passes in 1..100000");
    vorn_clock_step(static_cast<int32_t>(n));
    update_decker(0);
    update_prism(0);
    return kOk;
}

VornControlReply do_fault(const Words &w)
{
    std::string why = vorn_fault_add(w[1], w.size() > 2 ? w[2] : "", w.size() > 2);
    return why.empty() ? kOk : error_reply(why);
}

VornControlReply do_faults(const Words &)
{
    std::string out;
    vorn_faults_json(out);
    return out;
}

VornControlReply do_time(const Words &w)
{
    double factor = 0;
    if (!vorn_parse_decimal(w[1], &factor) || !vorn_clock_set_scale(factor))
        return error_reply("time takes a factor from 0.001 to 1000");
    return kOk;
}

VornControlReply do_history(const Words &w)
{
    long n = 20;
    if (w.size() > 1 && !vorn_parse_whole(w[1], 0, kVornHistoryKept, &n))
        return error_reply("history takes a count in 0..1000");
    // Formatted a piece at a time as the client takes it: one reply can run to megabytes.
    auto reader = std::make_shared<VornHistoryReader>(static_cast<int>(n));
    VornControlReply reply;
    reply.rest = [reader](std::string &out, size_t bytes) { return reader->read(out, bytes); };
    return reply;
}

VornControlReply do_reset(const Words &w)
{
    std::optional<long> seed;
    long given = 0;
    // The rule of VORNSIM_SEED: a whole decimal number that fits a long.
    if (w.size() > 1 && !vorn_parse_whole(w[1], LONG_MIN, LONG_MAX, &given))
        return error_reply("reset takes a seed, a whole decimal number");
    if (w.size() > 1)
        seed = given;
    vorn_clock_freeze(false);
    vorn_clock_set_scale(1);
    vorn_state_reset();
    // Once the motion has stopped: no pass draws from the new states.
    vorn_reseed(seed);
    vorn_fault_clear();
    vorn_records_clear();
    return kOk;
}

struct Command {
    const char *name;
    size_t least, most;  // words after the command
    const char *usage;
    VornControlReply (*run)(const Words &);
};

const Command kCommands[] = {
    {"get", 0, 1, "get [NAME]", do_get},
    {"set", 2, 2, "set NAME VALUE", do_set},
    {"freeze", 0, 0, "freeze", do_freeze},
    {"run", 0, 0, "run", do_run},
    {"step", 1, 1, "step N", do_step},
    {"fault", 1, 2, "fault KIND [ARG]", do_fault},
    {"faults", 0, 0, "faults", do_faults},
    {"time", 1, 1, "time FACTOR", do_time},
    {"history", 0, 1, "history [N]", do_history},
    {"reset", 0, 1, "reset [SEED]", do_reset},
};

} // namespace

VornControlReply vorn_control_reply(std::string_view line)
{
    Words words = utils_internal::split_words(std::string(line));
    if (words.empty())
        return error_reply("empty request");
    for (const auto &c : kCommands) {
        if (words[0] != c.name)
            continue;
        if (words.size() - 1 < c.least || words.size() - 1 > c.most)
            return error_reply(std::string("usage: ") + c.usage);
        return c.run(words);
    }
    return error_reply("unknown command " + quoted(words[0]) +
                       " (get, set, freeze, run, step, fault, faults, time, history, reset)");
}

std::string vorn_control_command(std::string_view line)
{
    VornControlReply reply = vorn_control_reply(line);
    while (reply.rest && reply.rest(reply.text, SIZE_MAX)) {
    }
    return reply.text;
}
