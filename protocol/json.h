// JSON as the control channel writes its replies and vornctl its -j lines:
// compact (no blanks), members in the order written, every byte of a string
// kept (vorn_json_string). And JSON read back, as session files hold it.
#ifndef VORNSIM_PROTOCOL_JSON_H
#define VORNSIM_PROTOCOL_JSON_H

#include <string>
#include <string_view>
#include <vector>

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

// A JSON value as read from text. A number keeps the text it was written
// as, so it is written back as it came; a string holds its characters as
// UTF-8 (vorn_json_bytes gives the bytes that the writer's escapes stand for).
struct VornJsonValue {
    enum Kind { null, boolean, number, string, array, object };
    Kind kind = null;
    bool truth = false;  // a boolean
    std::string text;    // a number's text, a string's characters
    // An array's values; an object's member values, each named by the key
    // of the same index (keys in the order read, never one twice).
    std::vector<VornJsonValue> items;
    std::vector<std::string> keys;
    // The value of an object's member, or null when it has none of that name.
    const VornJsonValue *find(std::string_view key) const;
};

// How deep arrays and objects may nest in what vorn_json_parse reads: far
// deeper than anything written here (a control reply inside a session line
// is 3 levels), and a bound on the reader's recursion.
inline constexpr int kVornJsonDeepest = 32;

// Reads text that is one JSON value (RFC 8259: UTF-8, blanks around it
// allowed, no key twice in an object). False for anything else, with why
// set to the reason ("unexpected end of line", "unexpected ']' at byte 7").
bool vorn_json_parse(std::string_view text, VornJsonValue *value, std::string *why);

// The bytes a string's characters stand for, each of U+0000 to U+00FF the
// byte of that value, as vorn_json_string writes bytes. False when one is
// above U+00FF (its code point then in *beyond, when given) or the text is
// not UTF-8.
bool vorn_json_bytes(std::string_view utf8, std::string *bytes, unsigned long *beyond = nullptr);

// Writes a value compact, as VornJson writes: strings by vorn_json_string,
// with \uXXXX for characters above U+00FF; numbers as their text.
void vorn_json_write(std::string &out, const VornJsonValue &value);

#endif
