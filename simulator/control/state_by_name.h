// The instrument's fields by name, for the control channel's "get" and "set":
// the words of the instrument's table, and the clock and counters besides;
// and the start state that "reset" puts back.
#ifndef VORNSIM_SIMULATOR_CONTROL_STATE_BY_NAME_H
#define VORNSIM_SIMULATOR_CONTROL_STATE_BY_NAME_H

#include <string>
#include <string_view>

// True for the names that "get" knows.
bool vorn_state_known(std::string_view name);
// The reply to "get NAME" (to "get" with an empty name: every field), or an
// empty string when nothing goes by that name. In proxy mode the fields are
// what the unit's last status frame said, null where it says nothing, and
// "proxy" names the unit.
std::string vorn_state_get(std::string_view name);
// Sets one field from text and shows it on the panel. Empty on success, else
// why not (an unknown name included).
std::string vorn_state_set(std::string_view name, std::string_view value);

// Keeps the fields as they are now: the start state after the options.
void vorn_state_remember_start(void);
// Puts them back (the positions last, through the clock, so that no motion
// pass moves them again) and shows every part of the panel. The power is
// left to the power switch (power.h).
void vorn_state_restore_start(void);
// What a reboot of the control unit gives: every flag as at start (lamps
// off, motion stopped, the shutter indicators as they were) and the error
// count 0; the positions and the error rate stay. Shows the panel.
void vorn_state_reboot(void);

#endif
