// Right ascensions and declinations as sexagesimal text, and back.
#include "util/file_util.h"
#include "util/utils.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

struct Sexagesimal {
    double whole, minutes, seconds;
};

// Splits x into whole units, minutes and seconds. Seconds that would be shown
// as 60 (after rounding to `decimals`) are carried into the minutes, and 60
// minutes into the whole units.
Sexagesimal split(double x, int decimals)
{
    Sexagesimal s;
    s.whole = std::floor(x);
    s.minutes = std::floor((x - s.whole) * 60.0);
    s.seconds = (x - s.whole - s.minutes / 60.0) * 3600.0;
    double carry = decimals == 1 ? 59.95 : 60.0 - 0.5 * std::pow(10.0, -decimals);
    if (s.seconds >= carry) {
        s.seconds -= carry;
        s.minutes += 1.0;
    }
    // Rounding in the subtraction above may leave a tiny negative rest,
    // which would be shown as "-0.0".
    if (s.seconds < 0.0)
        s.seconds = 0.0;
    if (s.minutes >= 60.0) {
        s.minutes -= 60.0;
        s.whole += 1.0;
    }
    return s;
}

// Beyond 17 decimals a double has nothing more to show.
int clamp_decimals(int decimals) { return decimals < 0 ? 0 : decimals > 17 ? 17 : decimals; }

int seconds_width(int decimals) { return decimals > 0 ? decimals + 3 : 2; }

struct Fields {
    double a = 0.0, b = 0.0, c = 0.0;
};

// Three numbers separated by colons when the text has one, else by white
// space; missing or unreadable fields (infinities and not-a-number included)
// count as 0.
Fields read_fields(const char *text)
{
    Fields f;
    if (text == nullptr)
        return f;
    const char *format = std::strchr(text, ':') ? "%lf:%lf:%lf" : "%lf %lf %lf";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::sscanf(text, format, &f.a, &f.b, &f.c);
#pragma GCC diagnostic pop
    for (double *v : {&f.a, &f.b, &f.c})
        if (!std::isfinite(*v))
            *v = 0.0;
    return f;
}

}  // namespace

char *alpha_str3(char *buf, double ra, int decimals, char sep)
{
    if (buf == nullptr)
        return nullptr;
    decimals = clamp_decimals(decimals);
    Sexagesimal s = split(ra, decimals);
    if (s.whole >= 24.0)
        s.whole -= 24.0;
    return utils_internal::format_into(buf, " %02.0f%c%02.0f%c%0*.*f", s.whole, sep, s.minutes, sep,
                                       seconds_width(decimals), decimals, s.seconds);
}

char *alpha_str2(char *buf, double ra, int decimals) { return alpha_str3(buf, ra, decimals, ':'); }
char *alpha_str(char *buf, double ra) { return alpha_str2(buf, ra, 1); }

char *delta_str3(char *buf, double dec, int decimals, char sep)
{
    if (buf == nullptr)
        return nullptr;
    decimals = clamp_decimals(decimals);
    char sign = dec < 0.0 ? '-' : '+';
    Sexagesimal s = split(std::fabs(dec), decimals);
    return utils_internal::format_into(buf, "%c%02.0f%c%02.0f%c%0*.*f", sign, s.whole, sep, s.minutes, sep,
                                       seconds_width(decimals), decimals, s.seconds);
}

char *delta_str2(char *buf, double dec, int decimals) { return delta_str3(buf, dec, decimals, ':'); }
char *delta_str(char *buf, double dec) { return delta_str2(buf, dec, 1); }

double d_alpha(const char *text)
{
    Fields f = read_fields(text);
    return modulo(f.a + f.b / 60.0 + f.c / 3600.0, 0.0, 24.0);
}

double d_delta(const char *text)
{
    Fields f = read_fields(text);
    double value = std::fabs(f.a) + std::fabs(f.b) / 60.0 + std::fabs(f.c) / 3600.0;
    // Subtracting 90 while above 90, done in one step.
    if (value > 90.0) {
        value = std::fmod(value, 90.0);
        if (value == 0.0)
            value = 90.0;
    }
    bool negative = f.a < 0.0 || f.b < 0.0 || f.c < 0.0 || (text && std::strchr(text, '-'));
    return negative ? -value : value;
}
