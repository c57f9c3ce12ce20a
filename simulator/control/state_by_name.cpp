// The instrument's fields by name, for the control channel: the words of the
// instrument's table, read and written checked and shown on the panel, and
// the clock and the counters besides, which can only be read.
#include "simulator/control/state_by_name.h"

#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/numbers.h"
#include "simulator/control/history.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/state.h"
#include "simulator/proxy/proxy.h"

#include <iterator>
#include <string>

namespace {

// Which mode a readable name beside the table's belongs to.
enum class Mode { both, simulated, proxy };

// A readable name beside the table's: writes its value from the clock, from
// one reading of the counters or from the proxy. In proxy mode the clock is
// the unit's, and its names are not known (null).
struct Other {
    const char *name;
    Mode mode;
    void (*write)(VornJson &json, const VornCounters &counts);
};

const Other kOthers[] = {
    {"frozen", Mode::simulated, [](VornJson &json, const VornCounters &) { json.boolean(vorn_clock_frozen()); }},
    {"time_scale", Mode::simulated,
     [](VornJson &json, const VornCounters &) { json.number(vorn_clock_scale(), "%.9g"); }},
    {"connections", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.connections); }},
    {"requests", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.requests); }},
    {"c_commands", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.c_commands); }},
    {"simulated_errors", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.simulated_errors); }},
    {"faults_fired", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.faults_fired); }},
    {"quits", Mode::both, [](VornJson &json, const VornCounters &c) { json.integer(c.quits); }},
    {"proxy", Mode::proxy, [](VornJson &json, const VornCounters &) { json.string(vorn_proxy_target()); }},
};

// The fields' values at start, by their index in the table.
int32_t start_values[std::size(kVornFields)];

bool known_now(const Other &o) { return o.mode != Mode::proxy || vorn_proxy_on(); }

const Other *find_other(std::string_view name)
{
    for (const auto &o : kOthers)
        if (name == o.name && known_now(o))
            return &o;
    return nullptr;
}

// In proxy mode, a field as the unit's last status frame gave it: the
// positions and the indicators of the status byte. What the protocol does
// not report (the motion flags, the error rate and count), and everything
// before the first frame, is not known: null. The power is the line's own.
void write_proxied(VornJson &json, const VornField &f, const VornFrame *frame)
{
    if (f.word == &power) {
        json.integer(read_state(power));
        return;
    }
    if (frame != nullptr && f.word == &decker) {
        json.integer(frame->decker);
        return;
    }
    if (frame != nullptr && f.word == &prism) {
        json.integer(frame->prism);
        return;
    }
    for (const auto &bit : kVornFrameBits) {
        if (frame != nullptr && std::string_view(f.name) == bit.name) {
            json.integer(frame->*bit.indicator);
            return;
        }
    }
    json.raw("null");
}

}  // namespace

bool vorn_state_known(std::string_view name) { return vorn_field(name) != nullptr || find_other(name) != nullptr; }

std::string vorn_state_get(std::string_view name)
{
    bool all = name.empty();
    const VornField *field = vorn_field(name);
    const Other *other = find_other(name);
    if (!all && field == nullptr && other == nullptr)
        return "";
    const bool proxied = vorn_proxy_on();
    VornFrame frame;
    const VornFrame *seen = proxied && vorn_proxy_last_frame(&frame) ? &frame : nullptr;
    std::string out;
    VornJson json(out);
    json.open_object();
    for (const auto &f : kVornFields) {
        if (!all && &f != field)
            continue;
        if (proxied)
            write_proxied(json.key(f.name), f, seen);
        else
            json.key(f.name).integer(read_state(*f.word));
    }
    if (all || other != nullptr) {
        VornCounters counts = vorn_counters();  // one reading for all of them
        for (const auto &o : kOthers) {
            if ((!all && &o != other) || !known_now(o))
                continue;
            if (proxied && o.mode == Mode::simulated)
                json.key(o.name).raw("null");
            else
                o.write(json.key(o.name), counts);
        }
    }
    json.close_object();
    return out;
}

std::string vorn_state_set(std::string_view name, std::string_view text)
{
    const VornField *f = vorn_field(name);
    if (f == nullptr || f->high < f->low)
        return std::string(name) + " cannot be set";
    long value = 0;
    if (!vorn_parse_whole(text, f->low, f->high, &value))
        return std::string(f->name) + " takes a whole number in " + std::to_string(f->low) + ".." +
               std::to_string(f->high);
    if (f->kind == VornKind::position)
        vorn_clock_set_position(*f->word, static_cast<int32_t>(value));
    else
        write_state(*f->word, static_cast<int32_t>(value));
    if (f->part != VornPart::none)
        vorn_show(f->part);
    return "";
}

void vorn_state_remember_start(void)
{
    for (size_t i = 0; i < std::size(kVornFields); ++i)
        start_values[i] = read_state(*kVornFields[i].word);
}

namespace {

// Every part of the panel that shows a field.
void show_all()
{
    for (VornPart part : {VornPart::decker, VornPart::prism, VornPart::shutter, VornPart::lamps})
        vorn_show(part);
}

}  // namespace

void vorn_state_restore_start(void)
{
    // Positions last: their writes wait for a motion pass in progress, and
    // with the flags off no later pass moves (or draws) any more.
    for (size_t i = 0; i < std::size(kVornFields); ++i)
        if (kVornFields[i].kind != VornKind::position && kVornFields[i].word != &power)
            write_state(*kVornFields[i].word, start_values[i]);
    for (size_t i = 0; i < std::size(kVornFields); ++i)
        if (kVornFields[i].kind == VornKind::position)
            vorn_clock_set_position(*kVornFields[i].word, start_values[i]);
    show_all();
}

void vorn_state_reboot(void)
{
    for (size_t i = 0; i < std::size(kVornFields); ++i)
        if (kVornFields[i].kind == VornKind::flag)
            write_state(*kVornFields[i].word, start_values[i]);
    write_state(error_count, 0);
    show_all();
}
