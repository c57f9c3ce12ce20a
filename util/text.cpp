// In-place text edits, path pieces, formatting and name tables.
#include "util/file_util.h"
#include "util/utils.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The cast matters where char is signed: a byte above 127 would reach isspace as a negative
// number, which is undefined.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Copies n characters of src to the front of dest; the two may overlap
// (dest may be the path buffer itself).
char *copy_part(char *dest, const char *src, size_t n)
{
    if (dest == nullptr)
        return nullptr;
    std::memmove(dest, src, n);
    // Written after the move, because in place this byte may still belong to the source. dest
    // needs n + 1 bytes.
    dest[n] = '\0';
    return dest;
}

}  // namespace

char *extend(char *text, char fill, int len)
{
    if (text == nullptr)
        return nullptr;
    int n = static_cast<int>(std::strlen(text));
    // A text already len or longer stays as it is; "ab" with '.' and 5 becomes "ab...".
    while (n < len)
        text[n++] = fill;
    text[n] = '\0';
    return text;
}

char *uppercase(char *text)
{
    if (text == nullptr)
        return nullptr;
    for (char *p = text; *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

char *lowercase(char *text)
{
    if (text == nullptr)
        return nullptr;
    for (char *p = text; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

char *cut_spaces(char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && is_space(text[start]))
        ++start;
    size_t end = len;
    // Stopping at start keeps an all-blank text from running below it: both ends then equal len
    // and the result is empty.
    while (end > start && is_space(text[end - 1]))
        --end;
    return copy_part(text, text + start, end - start);
}

char *extract_filename(char *dest, const char *path)
{
    if (path == nullptr)
        path = "";
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    return copy_part(dest, name, std::strlen(name));
}

char *extract_rootname(char *dest, const char *path)
{
    if (extract_filename(dest, path) == nullptr)
        return nullptr;
    // The search runs on the extracted name, so a dot in a directory is never cut: "/a.d/x" gives
    // "x", "x.tar.gz" gives "x.tar", and ".rc" gives an empty text.
    if (char *dot = std::strrchr(dest, '.'))
        *dot = '\0';
    return dest;
}

char *extract_pathname(char *dest, const char *path)
{
    if (path == nullptr)
        path = "";
    const char *slash = std::strrchr(path, '/');
    // The slash itself is dropped: "/a/b" gives "/a", while "/b" gives an empty text just as "b"
    // does.
    return copy_part(dest, path, slash ? static_cast<size_t>(slash - path) : 0);
}

char *ltos(char *buf, const char *format, long value)
{
    // The format's conversion must take a long, such as "%ld".
    return utils_internal::format_into(buf, format ? format : "", value);
}

char *ftos(char *buf, const char *format, double value)
{
    return utils_internal::format_into(buf, format ? format : "", value);
}

int str2int(const char *text, const char *const *table)
{
    if (text == nullptr || table == nullptr)
        return -1;
    // An empty entry ends the search before any comparison, so an empty text gives -1.
    for (int i = 0; table[i] && table[i][0]; ++i)
        if (strcasecmp(text, table[i]) == 0)
            return i;
    return -1;
}

char *int2str(int n, const char *const *table, char *dest)
{
    if (dest == nullptr)
        return nullptr;
    int count = 0;
    // The table carries no length, so its entries are counted before n is trusted; a null table
    // counts 0 and gives "?" for every n.
    while (table && table[count] && table[count][0])
        ++count;
    const char *entry = (n >= 0 && n < count) ? table[n] : "?";
    std::memcpy(dest, entry, std::strlen(entry) + 1);
    return dest;
}
