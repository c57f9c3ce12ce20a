// Text helpers shared by the control channel and vornctl.
#ifndef VORNSIM_SIMULATOR_TEXT_H
#define VORNSIM_SIMULATOR_TEXT_H

#include <string>
#include <string_view>

// Appends bytes as a JSON string: quotes and backslashes escaped, control and
// non-ASCII bytes as \u00XX (so each byte maps to one code point).
void vorn_json_string(std::string &out, std::string_view bytes);
// A whole decimal number within low..high (nothing else in text).
bool vorn_parse_whole(std::string_view text, long low, long high, long *value);

#endif
