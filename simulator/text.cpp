// Text shared by the control channel and vornctl: JSON strings, whole numbers.
#include "simulator/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// Bytes needing no escape are copied in runs, and out is only appended to, so earlier content
// stays.
void vorn_json_string(std::string &out, std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run of bytes that go out as they are
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            continue;
        // Flushes the run before this byte and restarts it just past the byte, whose escape the
        // switch writes.
        out.append(bytes.data() + plain, i - plain);
        plain = i + 1;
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
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out.append(bytes.data() + plain, bytes.size() - plain);
    out += '"';
}

// On failure *value keeps what it held.
bool vorn_parse_whole(std::string_view text, long low, long high, long *value)
{
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(copy.c_str(), &end, 10);
    // Overflow shows in errno, and "12x" leaves end at the x. Empty text needs its own test, since
    // end then sits on the terminator.
    if (copy.empty() || errno != 0 || *end != '\0' || n < low || n > high)
        return false;
    *value = n;
    return true;
}
