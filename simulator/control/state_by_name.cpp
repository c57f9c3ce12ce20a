// The instrument state by name, for the control channel: reading, checked
// writing shown on the panel through the usual hooks, and the start state.
#include "simulator/control/control.h"

#include <climits>
#include <cstdio>

namespace {

void show_decker() { update_decker(1); }
void show_prism() { update_prism(1); }

// A state word, the values it may be set to (none when high < low) and the
// panel hook that shows it.
struct Field {
    const char *name;
    VornWord *word;
    int32_t low, high;
    void (*show)();
    bool position;
};

const Field kFields[] = {
    {"decker", &decker, 0, 1023, show_decker, true},
    {"prism", &prism, 0, 1023, show_prism, true},
    {"decker_plus", &decker_plus, 0, 1, show_decker, false},
    {"decker_minus", &decker_minus, 0, 1, show_decker, false},
    {"prism_plus", &prism_plus, 0, 1, show_prism, false},
    {"prism_minus", &prism_minus, 0, 1, show_prism, false},
    {"shutter_open", &shutter_open, 0, 1, update_shutter, false},
    {"shutter_closed", &shutter_closed, 0, 1, update_shutter, false},
    {"lamp_hc", &lamp_hc, 0, 1, update_lamps, false},
    {"lamp_neon", &lamp_neon, 0, 1, update_lamps, false},
    {"lamp_hear", &lamp_hear, 0, 1, update_lamps, false},
    {"error_rate", &error_rate, 1, INT32_MAX, nullptr, false},
    {"error_count", &error_count, 0, -1, nullptr, false},
};

// Readable, not settable: the clock and the counters.
const char *const kOthers[] = {"frozen", "time_scale", "connections", "requests",
                               "c_commands", "simulated_errors", "faults_fired"};

int32_t start_error_rate = 1;

const Field *find_field(std::string_view name)
{
    for (const auto &f : kFields)
        if (name == f.name)
            return &f;
    return nullptr;
}

// The readable-only name spelt as name, or null.
const char *find_other(std::string_view name)
{
    for (const char *other : kOthers)
        if (name == other)
            return other;
    return nullptr;
}

void append_number(std::string &out, const char *format, double value)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

void append_key(std::string &out, const char *name)
{
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
}

bool append_other(std::string &out, std::string_view name, const VornCounters &counts)
{
    const uint32_t *counter = name == "connections"        ? &counts.connections
                              : name == "requests"         ? &counts.requests
                              : name == "c_commands"       ? &counts.c_commands
                              : name == "simulated_errors" ? &counts.simulated_errors
                              : name == "faults_fired"     ? &counts.faults_fired
                                                           : nullptr;
    if (counter)
        append_number(out, "%.0f", *counter);
    else if (name == "frozen")
        out += vorn_clock_frozen() ? "true" : "false";
    else if (name == "time_scale")
        append_number(out, "%.9g", vorn_clock_scale());
    else
        return false;
    return true;
}

} // namespace

bool vorn_state_json(std::string &out, std::string_view name)
{
    if (const Field *f = find_field(name)) {
        append_key(out, f->name);
        append_number(out, "%.0f", read_state(*f->word));
        return true;
    }
    if (const char *other = find_other(name)) {
        append_key(out, other);
        return append_other(out, name, vorn_counters());
    }
    return false;
}

void vorn_state_json_all(std::string &out)
{
    for (const auto &f : kFields)
        vorn_state_json(out, f.name);
    VornCounters counts = vorn_counters();  // one reading for all of them
    for (const char *other : kOthers) {
        append_key(out, other);
        append_other(out, other, counts);
    }
}

bool vorn_state_known(std::string_view name) { return find_field(name) != nullptr || find_other(name) != nullptr; }

std::string vorn_state_set(std::string_view name, std::string_view text)
{
    const Field *f = find_field(name);
    if (f == nullptr || f->high < f->low)
        return std::string(name) + " cannot be set";
    long value = 0;
    if (!vorn_parse_whole(text, f->low, f->high, &value)) {
        char why[96];
        std::snprintf(why, sizeof why, "%s takes a whole number in %d..%d", f->name, f->low, f->high);
        return why;
    }
    if (f->position)
        vorn_clock_set_position(*f->word, static_cast<int32_t>(value));
    else
        write_state(*f->word, static_cast<int32_t>(value));
    if (f->show)
        f->show();
    return "";
}

void vorn_state_remember_start(void) { start_error_rate = read_state(error_rate); }

void vorn_state_reset(void)
{
    // Flags first: the position writes wait for a motion pass in progress,
    // and no later pass moves (or draws) any more.
    for (VornWord *flag : {&decker_plus, &decker_minus, &prism_plus, &prism_minus, &shutter_open, &lamp_hc,
                           &lamp_neon, &lamp_hear})
        write_state(*flag, 0);
    vorn_clock_set_position(decker, 0);
    vorn_clock_set_position(prism, 0);
    write_state(shutter_closed, 1);
    write_state(error_rate, start_error_rate);
    write_state(error_count, 0);
    update_decker(1);
    update_prism(1);
    update_shutter();
    update_lamps();
}
