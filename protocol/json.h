// JSON as the control channel writes its replies and vornctl its -j lines:
// compact (no blanks), members in the order written, every byte of a string
// kept (vorn_json_string).
#ifndef VORNSIM_PROTOCOL_JSON_H
#define VORNSIM_PROTOCOL_JSON_H

#include <string>
#include <string_view>

// Appends bytes as a JSON string: quotes and backslashes escaped, control and
// non-ASCII bytes as \u00XX (so each byte maps to one code point).
void vorn_json_string(std::string &out, std::string_view bytes);

// Writes one JSON value onto the end of a string, commas and colons
// included: open an object or array, write members (key, then value) or
// values, nest as deep as needed, close.
class VornJson {
public:
    explicit VornJson(std::string &out) : out_(&out) {}
    // Writes nowhere until write_to names a string.
    VornJson() = default;
    // Goes on writing onto the end of out: a value built a piece at a time.
    void write_to(std::string &out) { out_ = &out; }

    VornJson &open_object() { return open('{'); }
    VornJson &close_object() { return close('}'); }
    VornJson &open_array() { return open('['); }
    VornJson &close_array() { return close(']'); }
    // The name of the next member of an object.
    VornJson &key(std::string_view name);
    VornJson &string(std::string_view bytes);
    VornJson &integer(long long value);
    // A number as printf writes it with format ("%.3f", "%.9g").
    VornJson &number(double value, const char *format);
    VornJson &boolean(bool value);
    // A value that is JSON text already.
    VornJson &raw(std::string_view json);

private:
    VornJson &open(char bracket);
    VornJson &close(char bracket);
    void begin_value();
    std::string *out_ = nullptr;
    bool follows_value_ = false;  // a comma goes before the next value or key
};

#endif
