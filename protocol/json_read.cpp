// JSON read back: a small recursive-descent reader whose depth is bounded by
// kVornJsonDeepest, and the way from its strings to bytes and back to text.
#include "protocol/json.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Appends code point cp (at most 0x10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string &out, unsigned long cp)
{
    // The size of cp picks the form: one byte carries 7 bits, two carry 11, three 16, four 21.
    // Each byte after the first takes six bits under the mark 0x80.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // For U+20AC: 0x20ac >> 12 is 2, giving 0xe2; the middle six bits are 2, giving 0x82; the
        // last six are 0x2c, giving 0xac.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reads the UTF-8 sequence at text[at...] into *cp and moves at past it;
// false for what is not well-formed UTF-8 (overlong forms, surrogates and
// code points beyond 0x10FFFF included).
bool next_utf8(std::string_view text, size_t &at, unsigned long *cp)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // Leads 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only start overlong forms,
    // and 0xf5 upwards would pass 0x10FFFF: length 0 marks them all as refused.
    size_t length = lead < 0x80                   ? 1
                    : lead >= 0xc2 && lead < 0xe0 ? 2
                    : lead >= 0xe0 && lead < 0xf0 ? 3
                    : lead >= 0xf0 && lead < 0xf5 ? 4
                                                  : 0;
    if (length == 0 || text.size() - at < length)
        return false;
    // The mask drops the length marks of the lead: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. So 0xc3 0xa9 starts as 3 and becomes 3 << 6 | 0x29, which is 0xe9.
    unsigned long value = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xc0) != 0x80)
            return false;
        value = value << 6 | (c & 0x3f);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // The lead alone does not settle this: 0xe0 0x80 0x80 decodes to 0, below the 0x800 that three
    // bytes must reach, and 0xf4 0x90 0x80 0x80 decodes to 0x110000.
    if (value < kLeast[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return false;
    // Moved only on success, so after a failure the caller can still name the byte where the bad
    // sequence starts.
    at += length;
    *cp = value;
    return true;
}

// One forward pass over the text. Each read function starts with at_ on the first byte of its
// piece and leaves it just past the last; at the first failure it sets the reason and returns
// false, which the callers hand straight up, so that reason is the one reported.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Expects a freshly made value: arrays and objects append to its items and keys without
    // clearing them, and "false" relies on truth being false already.
    bool whole(VornJsonValue *value)
    {
        skip_blanks();
        if (!read_value(value, 0))
            return false;
        skip_blanks();
        // A complete value must use up the text: "1 2" fails with "unexpected '2' after the value
        // at byte 3".
        if (at_ < text_.size())
            return fail_here("after the value ");
        return true;
    }

    const std::string &why() const { return why_; }

private:
    // Returns false so that a caller can record the reason and give up in one return statement.
    bool fail(std::string why)
    {
        why_ = std::move(why);
        return false;
    }
    // "unexpected 'x' at byte 7": the byte where the reading stopped.
    bool fail_here(const char *where = "")
    {
        if (at_ >= text_.size())
            return fail("unexpected end of line");
        unsigned char c = static_cast<unsigned char>(text_[at_]);
        char what[32];
        if (c >= 0x20 && c < 0x7f)
            std::snprintf(what, sizeof what, "unexpected '%c' ", c);
        else
            std::snprintf(what, sizeof what, "unexpected byte 0x%02x ", c);
        // at_ counts from 0, the message from 1. A where text has to end in a blank, since "at
        // byte" follows it directly.
        return fail(what + std::string(where) + "at byte " + std::to_string(at_ + 1));
    }
    bool fail_at(std::string_view what, size_t at)
    {
        return fail(std::string(what) + " at byte " + std::to_string(at + 1));
    }

    void skip_blanks()
    {
        // The explicit length 4 keeps the terminating NUL of the literal out of the search, so a
        // NUL byte in the text is no blank.
        while (at_ < text_.size() && std::char_traits<char>::find(" \t\r\n", 4, text_[at_]))
            ++at_;
    }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

    bool read_value(VornJsonValue *value, int depth)
    {
        if (at_ >= text_.size())
            return fail_here();
        switch (text_[at_]) {
        case '{':
        case '[':
            // depth is the number of arrays and objects already open around this value. The
            // outermost bracket comes with 0, so 32 levels are read and the 33rd opening bracket
            // is refused before any further recursion.
            if (depth == kVornJsonDeepest) {
                char what[64];
                std::snprintf(what, sizeof what, "nested deeper than %d levels", kVornJsonDeepest);
                return fail_at(what, at_);
            }
            return text_[at_] == '{' ? read_object(value, depth + 1) : read_array(value, depth + 1);
        case '"':
            value->kind = VornJsonValue::string;
            return read_string(&value->text);
        case 't':
            value->kind = VornJsonValue::boolean;
            value->truth = true;
            return read_word("true");
        case 'f':
            value->kind = VornJsonValue::boolean;
            return read_word("false");
        case 'n':
            value->kind = VornJsonValue::null;
            return read_word("null");
        // Whatever starts no other value lands here too, and read_number refuses it at its first
        // byte: the "]" in "[1,]" gives "unexpected ']' at byte 4".
        default:
            value->kind = VornJsonValue::number;
            return read_number(&value->text);
        }
    }

    bool read_word(std::string_view word)
    {
        // Compares byte by byte so that a failure names the first byte that differs. What follows
        // the word is left to the caller: "truex" fails there, at the "x".
        for (char c : word) {
            if (!peek(c))
                return fail_here();
            ++at_;
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool read_number(std::string *text)
    {
        size_t start = at_;
        auto digits = [this] {
            size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            return at_ - from;
        };
        if (peek('-'))
            ++at_;
        // A leading 0 is the whole integer part. In "01" the number ends after the 0, and the
        // caller then refuses the "1".
        if (peek('0'))
            ++at_;
        else if (digits() == 0)
            return fail_here();
        if (peek('.')) {
            ++at_;
            if (digits() == 0)
                return fail_here();
        }
        if (peek('e') || peek('E')) {
            ++at_;
            if (peek('+') || peek('-'))
                ++at_;
            if (digits() == 0)
                return fail_here();
        }
        // Only the form is checked, with no conversion and so no range limit: "1.50" keeps its
        // last zero and "1e999" is accepted.
        text->assign(text_.substr(start, at_ - start));
        return true;
    }

    // Four hexadecimal digits after "\u".
    bool read_hex4(unsigned long *value)
    {
        *value = 0;
        // at_ steps past a digit only once it is accepted, so an error names the offending byte
        // itself.
        for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= text_.size())
                return fail_here();
            char c = text_[at_];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                return fail_here("in a \\u escape ");
            *value = *value << 4 | static_cast<unsigned long>(digit);
        }
        return true;
    }

    bool read_string(std::string *out)
    {
        out->clear();
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= text_.size())
                return fail_here();
            unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                char what[64];
                std::snprintf(what, sizeof what, "unescaped control byte 0x%02x in a string", c);
                return fail_at(what, at_);
            }
            // Multibyte characters are checked and then copied as they stand, which keeps the
            // finished string well-formed UTF-8.
            if (c >= 0x80) {
                size_t start = at_;
                unsigned long cp;
                if (!next_utf8(text_, at_, &cp))
                    return fail_at("not UTF-8", at_);
                out->append(text_.substr(start, at_ - start));
                continue;
            }
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++at_;
                continue;
            }
            // Remembers the backslash, because a surrogate error is reported where its escape
            // starts, though by then at_ is further on.
            size_t escape = at_++;
            if (at_ >= text_.size())
                return fail_here();
            static const char kFrom[] = "\"\\/bfnrt", kTo[] = "\"\\/\b\f\n\r\t";
            char e = text_[at_];
            // The two tables run in parallel: "n" is at index 5 of kFrom and the line feed at
            // index 5 of kTo. The length 8 leaves out the closing NUL.
            if (const char *known = e == 'u' ? nullptr : std::char_traits<char>::find(kFrom, 8, e)) {
                *out += kTo[known - kFrom];
                ++at_;
                continue;
            }
            if (e != 'u')
                return fail_here("in an escape ");
            ++at_;
            unsigned long cp;
            if (!read_hex4(&cp))
                return false;
            if (cp >= 0xdc00 && cp <= 0xdfff)
                return fail_at("a low surrogate escape without its high one", escape);
            if (cp >= 0xd800 && cp <= 0xdbff) {
                // A high surrogate stands for nothing without the low one after it.
                unsigned long low;
                if (!(peek('\\') && at_ + 1 < text_.size() && text_[at_ + 1] == 'u'))
                    return fail_at("a high surrogate escape without its low one", escape);
                at_ += 2;
                if (!read_hex4(&low))
                    return false;
                if (low < 0xdc00 || low > 0xdfff)
                    return fail_at("a high surrogate escape without its low one", escape);
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            append_utf8(*out, cp);
        }
    }

    bool read_array(VornJsonValue *value, int depth)
    {
        value->kind = VornJsonValue::array;
        ++at_;
        skip_blanks();
        // The empty array is settled before the loop, so inside it a value must follow each comma.
        if (peek(']')) {
            ++at_;
            return true;
        }
        for (;;) {
            skip_blanks();
            // The element is read in place. The reference stays good because the nested reading
            // grows only the element's own vectors, not this one.
            value->items.emplace_back();
            if (!read_value(&value->items.back(), depth))
                return false;
            skip_blanks();
            if (peek(']')) {
                ++at_;
                return true;
            }
            if (!peek(','))
                return fail_here();
            ++at_;
        }
    }

    bool read_object(VornJsonValue *value, int depth)
    {
        value->kind = VornJsonValue::object;
        size_t start = at_++;
        skip_blanks();
        if (peek('}')) {
            ++at_;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (!peek('"'))
                return fail_here();
            // A key and its value are appended in turn, so in an object read to its end keys and
            // items have equal length and matching indexes.
            value->keys.emplace_back();
            if (!read_string(&value->keys.back()))
                return false;
            skip_blanks();
            if (!peek(':'))
                return fail_here();
            ++at_;
            skip_blanks();
            value->items.emplace_back();
            if (!read_value(&value->items.back(), depth))
                return false;
            skip_blanks();
            if (peek('}')) {
                ++at_;
                return unique_keys(*value, start);
            }
            if (!peek(','))
                return fail_here();
            ++at_;
        }
    }

    // A key twice leaves it open which value counts: refused. Sorted, so a
    // line of many members costs no more than reading it.
    bool unique_keys(const VornJsonValue &value, size_t start)
    {
        // Sorts views of the keys, so the object's own keys stay in the order read and still match
        // items.
        std::vector<std::string_view> keys(value.keys.begin(), value.keys.end());
        std::sort(keys.begin(), keys.end());
        auto twice = std::adjacent_find(keys.begin(), keys.end());
        if (twice == keys.end())
            return true;
        std::string what = "the key ";
        vorn_json_string(what, *twice);
        what += " twice in the object";
        return fail_at(what, start);
    }

    // A view, not a copy: the caller's text has to outlive the reader.
    std::string_view text_;
    size_t at_ = 0;
    std::string why_;
};

}  // namespace

// The pointer leads into items and lasts only as long as they stay unchanged. A member whose value
// is JSON null still gives a pointer, unlike a missing member.
const VornJsonValue *VornJsonValue::find(std::string_view key) const
{
    if (kind != object)
        return nullptr;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key)
            return &items[i];
    return nullptr;
}

bool vorn_json_parse(std::string_view text, VornJsonValue *value, std::string *why)
{
    Reader reader(text);
    // Read into a local value, so that after a failure the caller's value is as it was, with
    // nothing half read in it.
    VornJsonValue read;
    if (!reader.whole(&read)) {
        if (why)
            *why = reader.why();
        return false;
    }
    *value = std::move(read);
    return true;
}

bool vorn_json_bytes(std::string_view utf8, std::string *bytes, unsigned long *beyond)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        unsigned long cp;
        if (!next_utf8(utf8, at, &cp))
            return false;
        // U+00E9, two bytes in UTF-8, becomes the single byte 0xe9; U+20AC has no byte, so *beyond
        // gets 0x20ac. After a UTF-8 error *beyond stays untouched, as *bytes does after either
        // failure.
        if (cp > 0xff) {
            if (beyond)
                *beyond = cp;
            return false;
        }
        out += static_cast<char>(cp);
    }
    *bytes = std::move(out);
    return true;
}

namespace {

// A string as vorn_json_string writes bytes, a character above U+00FF as
// \uXXXX (a pair of surrogates beyond U+FFFF).
void write_string(std::string &out, std::string_view utf8)
{
    std::string bytes;
    // The usual case, every character at most U+00FF, goes out in one piece; the loop below is for
    // strings with at least one character above that.
    if (vorn_json_bytes(utf8, &bytes)) {
        vorn_json_string(out, bytes);
        return;
    }
    out += '"';
    std::string piece;
    // at moves only when a sequence decodes, so the loop depends on well-formed text to come to
    // its end.
    for (size_t at = 0; at < utf8.size();) {
        unsigned long cp = 0;
        next_utf8(utf8, at, &cp);  // the reader kept only well-formed UTF-8
        if (cp <= 0xff) {
            piece.clear();
            vorn_json_string(piece, std::string(1, static_cast<char>(cp)));
            out.append(piece, 1, piece.size() - 2);  // without its quotes
            continue;
        }
        char escape[32];
        if (cp < 0x10000)
            std::snprintf(escape, sizeof escape, "\\u%04lx", cp);
        else
            std::snprintf(escape, sizeof escape, "\\u%04lx\\u%04lx", 0xd800 + ((cp - 0x10000) >> 10),
                          0xdc00 + ((cp - 0x10000) & 0x3ff));
        out += escape;
    }
    out += '"';
}

}  // namespace

// Recurses once per nesting level, so a value from vorn_json_parse goes at most kVornJsonDeepest
// levels down. Text already in out is kept.
void vorn_json_write(std::string &out, const VornJsonValue &value)
{
    switch (value.kind) {
    case VornJsonValue::null:
        out += "null";
        break;
    case VornJsonValue::boolean:
        out += value.truth ? "true" : "false";
        break;
    case VornJsonValue::number:
        out += value.text;
        break;
    case VornJsonValue::string:
        write_string(out, value.text);
        break;
    case VornJsonValue::array:
    case VornJsonValue::object:
        out += value.kind == VornJsonValue::array ? '[' : '{';
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0)
                out += ',';
            if (value.kind == VornJsonValue::object) {
                // Needs a key for each item, which the reader ensures; a value put together
                // elsewhere has to keep the two vectors equally long.
                write_string(out, value.keys[i]);
                out += ':';
            }
            vorn_json_write(out, value.items[i]);
        }
        out += value.kind == VornJsonValue::array ? ']' : '}';
        break;
    }
}
