// The simulated instrument's state: the words that the command handler, the
// motion model, the panel and the control channel share, the one table that
// names them, and the hook through which the panel shows them.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_STATE_H
#define VORNSIM_SIMULATOR_INSTRUMENT_STATE_H

#include <atomic>
#include <cstdint>
#include <string_view>

// ---- The words -------------------------------------------------------------------
// Shared by the threads without a lock (docs/ARCHITECTURE.md says which
// thread writes which): each word is read and written whole, relaxed atomics.

using VornWord = std::atomic<int32_t>;

// Positions run from 0 to this many steps.
inline constexpr int32_t kVornLargestPosition = 1023;

extern VornWord decker, decker_plus, decker_minus;  // position and motion flags
extern VornWord prism, prism_plus, prism_minus;
extern VornWord shutter_open, shutter_closed;  // independent indicators
extern VornWord lamp_hc, lamp_neon, lamp_hear;
extern VornWord error_rate;   // divisor of the error injection, at least 1
extern VornWord error_count;  // simulated errors replied in a row since the last good reply
extern VornWord power;        // 1 while the control unit is on; 0 while it is dark
extern VornWord done;         // the program is to end
extern VornWord useX;         // window mode
extern VornWord PXh;          // panel font height in pixels

// Reads one word whole (read_state(decker)); writes one whole (write_state(done, 1)).
inline int32_t read_state(const VornWord &w) { return w.load(std::memory_order_relaxed); }
inline void write_state(VornWord &w, int32_t v) { w.store(v, std::memory_order_relaxed); }

// ---- Showing the state: the panel's hook -----------------------------------------

// The parts of the panel that are redrawn together.
// power: every button, greyed out while the unit is dark.
enum class VornPart { none, decker, prism, shutter, lamps, power };

// Redraws a part of the panel; with full, an axis's motion buttons besides
// its position field (the other parts are always drawn whole).
using VornShowHook = void (*)(VornPart part, bool full);
// Set by the panel once it is built. Without a panel showing does nothing.
void vorn_show_through(VornShowHook hook);
void vorn_show(VornPart part, bool full = true);

// ---- The table of fields ---------------------------------------------------------

enum class VornKind {
    position,  // shown in a display field; written only through the clock (clock.h)
    flag,      // 0 or 1, shown by a check-box button
    setting,   // not shown on the panel
};

// One word of the state as the panel and the control channel know it.
struct VornField {
    const char *name;  // its name on the control channel ("get", "set")
    VornWord *word;
    VornKind kind;
    int32_t low, high;  // what "set" may write; nothing when high < low
    VornPart part;      // the part of the panel that shows it
    const char *label;  // the label of its button (flags)
    int column, row;    // its place on the panel: column 1..3, row 1..4 (settings: 0)
};

// Every field, in the order "get" lists them and the panel creates their
// widgets: the positions, then the flags in the order of the panel's button
// list, then the settings.
// clang-format off
inline constexpr VornField kVornFields[] = {
    // name            word             kind                settable                 part               label    column, row
    {"decker",         &decker,         VornKind::position, 0, kVornLargestPosition, VornPart::decker,  nullptr, 1, 1},
    {"prism",          &prism,          VornKind::position, 0, kVornLargestPosition, VornPart::prism,   nullptr, 1, 2},
    {"decker_plus",    &decker_plus,    VornKind::flag,     0, 1,                    VornPart::decker,  "+",     3, 1},
    {"decker_minus",   &decker_minus,   VornKind::flag,     0, 1,                    VornPart::decker,  "-",     2, 1},
    {"prism_plus",     &prism_plus,     VornKind::flag,     0, 1,                    VornPart::prism,   "+",     3, 2},
    {"prism_minus",    &prism_minus,    VornKind::flag,     0, 1,                    VornPart::prism,   "-",     2, 2},
    {"shutter_open",   &shutter_open,   VornKind::flag,     0, 1,                    VornPart::shutter, "O",     2, 3},
    {"shutter_closed", &shutter_closed, VornKind::flag,     0, 1,                    VornPart::shutter, "C",     3, 3},
    {"lamp_hc",        &lamp_hc,        VornKind::flag,     0, 1,                    VornPart::lamps,   "H-C",   1, 4},
    {"lamp_neon",      &lamp_neon,      VornKind::flag,     0, 1,                    VornPart::lamps,   "Neon",  2, 4},
    {"lamp_hear",      &lamp_hear,      VornKind::flag,     0, 1,                    VornPart::lamps,   "HeAr",  3, 4},
    {"error_rate",     &error_rate,     VornKind::setting,  1, INT32_MAX,            VornPart::none,    nullptr, 0, 0},
    {"error_count",    &error_count,    VornKind::setting,  0, -1,                   VornPart::none,    nullptr, 0, 0},
    {"power",          &power,          VornKind::setting,  0, -1,                   VornPart::power,   nullptr, 0, 0},
};
// clang-format on

// The field of that name, or null.
constexpr const VornField *vorn_field(std::string_view name)
{
    for (const auto &f : kVornFields)
        if (name == f.name)
            return &f;
    return nullptr;
}

#endif
