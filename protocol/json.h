// Text helpers shared by the control channel and vornctl.
#ifndef VORNSIM_PROTOCOL_JSON_H
#define VORNSIM_PROTOCOL_JSON_H

#include <string>
#include <string_view>

// Appends bytes as a JSON string: quotes and backslashes escaped, control and
// non-ASCII bytes as \u00XX (so each byte maps to one code point).
void vorn_json_string(std::string &out, std::string_view bytes);
// A whole decimal number within low..high: an optional sign and digits make
// up all of text (no blanks around, nothing after a NUL).
bool vorn_parse_whole(std::string_view text, long low, long high, long *value);
// A decimal number (digits, an optional fraction and exponent) that makes up
// all of text; false for anything else, hexadecimal, inf and nan included.
bool vorn_parse_decimal(std::string_view text, double *value);

#endif
