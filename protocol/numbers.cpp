// Numbers checked as a whole, for the control channel and vornctl alike.
#include "protocol/numbers.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Length of the run of decimal digits at text[at...].
size_t digits_at(std::string_view text, size_t at)
{
    size_t n = 0;
    while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9')
        ++n;
    return n;
}

size_t sign_at(std::string_view text, size_t at)
{
    return at < text.size() && (text[at] == '-' || text[at] == '+') ? 1 : 0;
}

}  // namespace

bool vorn_parse_whole(std::string_view text, long low, long high, long *value)
{
    // The whole text, every byte of it: no blanks around, nothing after a NUL.
    size_t sign = sign_at(text, 0);
    size_t digits = digits_at(text, sign);
    if (digits == 0 || sign + digits != text.size())
        return false;
    std::string copy(text);
    errno = 0;
    long n = std::strtol(copy.c_str(), nullptr, 10);
    if (errno != 0 || n < low || n > high)
        return false;
    *value = n;
    return true;
}

bool vorn_parse_decimal(std::string_view text, double *value)
{
    // Digits with an optional fraction and exponent, and nothing else: no
    // hexadecimal, inf or nan, which strtod would take too.
    size_t at = sign_at(text, 0);
    size_t whole = digits_at(text, at);
    at += whole;
    size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        fraction = digits_at(text, at + 1);
        at += 1 + fraction;
    }
    if (whole + fraction == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        size_t sign = sign_at(text, at + 1);
        size_t exponent = digits_at(text, at + 1 + sign);
        if (exponent == 0)
            return false;
        at += 1 + sign + exponent;
    }
    if (at != text.size())
        return false;
    std::string copy(text);
    errno = 0;
    double n = std::strtod(copy.c_str(), nullptr);
    if (errno != 0)
        return false;
    *value = n;
    return true;
}

bool vorn_parse_host_port(std::string_view text, std::string_view *host, long *port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view digits = text.substr(colon + 1);
    if (digits_at(digits, 0) != digits.size() || !vorn_parse_whole(digits, 1, 65535, port))
        return false;
    *host = text.substr(0, colon);
    return true;
}
