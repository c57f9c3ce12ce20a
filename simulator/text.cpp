// Text shared by the control channel and vornctl: JSON strings, whole numbers.
#include "simulator/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

void vorn_json_string(std::string &out, std::string_view bytes)
{
    out += '"';
    for (unsigned char c : bytes) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

bool vorn_parse_whole(std::string_view text, long low, long high, long *value)
{
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || errno != 0 || *end != '\0' || n < low || n > high)
        return false;
    *value = n;
    return true;
}
