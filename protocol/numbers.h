// Numbers in requests, control commands and command lines, each checked as a
// whole: what is not all number is refused, never read in part.
#ifndef VORNSIM_PROTOCOL_NUMBERS_H
#define VORNSIM_PROTOCOL_NUMBERS_H

#include <string_view>

// A whole decimal number within low..high: an optional sign and digits make
// up all of text (no blanks around, nothing after a NUL).
bool vorn_parse_whole(std::string_view text, long low, long high, long *value);
// A decimal number (digits, an optional fraction and exponent) that makes up
// all of text; false for anything else, hexadecimal, inf and nan included.
bool vorn_parse_decimal(std::string_view text, double *value);
// "HOST:PORT": a HOST of at least one byte, then after the last colon a PORT
// of digits alone in 1..65535 (so "[::1]:10001" too). The HOST is not looked
// at further; false for anything else.
bool vorn_parse_host_port(std::string_view text, std::string_view *host, long *port);

#endif
