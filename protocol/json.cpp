// JSON for the control channel and vornctl alike.
#include "protocol/json.h"

#include <cstdio>
#include <string>

// Appends JSON text directly to the caller's string, escaping string bytes on the way. Keys and
// values first pass through begin_value, which places any comma according to follows_value_, a
// flag carried between calls. Opening brackets and keys clear it; closing brackets set it. Nesting
// isn't tracked, so callers must balance brackets and name a string before writing.
void vorn_json_string(std::string &out, std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run of bytes that go out as they are
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned keeps bytes from 0x80 up positive, so c >> 4 stays a valid index into kHex.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            continue;
        // In a"b the quote at index 1 flushes a and moves plain to 2; the final append writes b.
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

void VornJson::begin_value()
{
    if (follows_value_)
        *out_ += ',';
    follows_value_ = true;
}

VornJson &VornJson::open(char bracket)
{
    begin_value();
    *out_ += bracket;
    follows_value_ = false;
    return *this;
}

VornJson &VornJson::close(char bracket)
{
    *out_ += bracket;
    // Matters after an empty object too: in [{},1] open cleared the flag, yet 1 needs its comma.
    follows_value_ = true;
    return *this;
}

VornJson &VornJson::key(std::string_view name)
{
    begin_value();
    vorn_json_string(*out_, name);
    *out_ += ':';
    follows_value_ = false;  // its value comes without a comma
    return *this;
}

VornJson &VornJson::string(std::string_view bytes)
{
    begin_value();
    vorn_json_string(*out_, bytes);
    return *this;
}

VornJson &VornJson::integer(long long value)
{
    begin_value();
    *out_ += std::to_string(value);
    return *this;
}

VornJson &VornJson::number(double value, const char *format)
{
    begin_value();
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    *out_ += text;
    return *this;
}

VornJson &VornJson::boolean(bool value)
{
    begin_value();
    *out_ += value ? "true" : "false";
    return *this;
}

VornJson &VornJson::raw(std::string_view json)
{
    begin_value();
    out_->append(json);
    return *this;
}
