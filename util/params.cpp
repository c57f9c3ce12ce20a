// Parameter files of "key=value ; comment" lines, and the byte-order test.
#include "util/file_util.h"
#include "util/utils.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using utils_internal::copy_out;
using utils_internal::File;
using utils_internal::lock_whole_file;
using utils_internal::write_all;


// Longest value that get_string copies out (the destination holds 128 bytes).
constexpr size_t kMaxValue = 127;
// A file rewritten by put_string may not grow beyond this many lines.
constexpr size_t kMaxLines = 512;

const char kModule[] = "utils";

// Reads one whole line, however long (a line cut into pieces would turn its
// tail into a line of its own). False at the end of the file.
bool read_line(std::FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n')
            return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

std::string trimmed(const std::string &text)
{
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

// Compares the whole candidate, so a key part holding a NUL byte never
// equals a key that is only its beginning.
bool same_key(const std::string &candidate, const char *key)
{
    std::string k = trimmed(candidate);
    return k.size() == std::strlen(key) && strncasecmp(k.data(), key, k.size()) == 0;
}

// A key that holds '=', ';' or a line break, or a value that holds ';' or a
// line break, would read back as something else: such entries are refused.
bool storable(const char *key, const char *value)
{
    std::string k = trimmed(key);
    return !k.empty() && std::strpbrk(key, "=;\r\n") == nullptr && std::strpbrk(value, ";\r\n") == nullptr;
}

// Replaces the whole contents of the file in place: the file keeps its
// identity, since other processes lock and reread this very file. The space
// is reserved before anything is overwritten, so a full file system or a
// file-size limit leaves the old contents as they were. 0 or an error number.
int replace_contents(int fd, const std::string &text)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return errno;
    const auto size = static_cast<off_t>(text.size());
    if (size > st.st_size) {
        int err;
        do
            err = posix_fallocate(fd, 0, size);
        while (err == EINTR);
        if (err != 0) {
            // A reservation that failed half-way may have grown the file.
            [[maybe_unused]] int ignored = ftruncate(fd, st.st_size);
            return err;
        }
    }
    if (lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, text.data(), text.size()) || ftruncate(fd, size) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

int rewrite(const char *path, const char *key, const char *value)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: put_string(%s,%s,%s): cannot open file\n", kModule, path, key, value);
        return -1;
    }
    lock_whole_file(fd, F_WRLCK);
    fchmod(fd, 0644);
    File stream(fdopen(fd, "r+"));
    if (!stream) {
        close(fd);
        std::fprintf(stderr, "%s: %s(%s,%s,%s): cannot get FILE-pointer (%d)\n", kModule, "put_string", path, key,
                     value, fd);
        return -1;
    }

    std::vector<std::string> lines;
    bool found = false;
    std::string raw;
    while (read_line(stream.get(), raw)) {
        std::string line = trimmed(raw);
        if (line.empty())
            continue;
        std::string comment;
        std::string entry = line;
        if (size_t semi = entry.find(';'); semi != std::string::npos) {
            comment = entry.substr(semi);
            entry.resize(semi);
        }
        size_t eq = entry.find('=');
        if (eq != std::string::npos && same_key(entry.substr(0, eq), key)) {
            line = std::string(key) + "=" + value;
            if (!comment.empty())
                line += " \t" + comment;
            found = true;
        }
        lines.push_back(std::move(line));
    }
    // Every line is kept; only a file that is full and lacks the key is refused.
    if (!found && lines.size() >= kMaxLines) {
        stream.reset();
        std::fprintf(stderr, "%s: %s(%s,%s,%s): OVERFLOW\n", kModule, "put_string", path, key, value);
        return -1;
    }
    if (!found)
        lines.push_back(std::string(key) + "=" + value);

    std::string text;
    // Lines go back byte for byte, NUL bytes included.
    for (const auto &line : lines)
        text.append(line).append(1, '\n');
    if (int err = replace_contents(fd, text); err != 0) {
        std::fprintf(stderr, "%s: %s(%s,%s,%s): cannot write file (errno=%d)\n", kModule, "put_string", path, key,
                     value, err);
        return -1;
    }
    return 0;
}

// Hexadecimal digits after the prefix, kept to 32 bits as an unsigned int.
int64_t read_hex(const char *digits)
{
    uint32_t value = 0;
    for (const char *p = digits; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        int c = std::tolower(static_cast<unsigned char>(*p));
        value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

} // namespace

char *ini_path(char *buf, const char *envname, const char *file)
{
    return copy_out(buf, std::string(genv3(envname, "HOME", ".")) + "/" + (file ? file : ""));
}

char *set_path(char *buf, const char *name)
{
    return copy_out(buf, std::string(genv2("HOME", ".")) + "/." + (name ? name : ""));
}

char *get_string(const char *path, const char *key, char *dest, const char *def)
{
    char *result = nullptr;
    if (def) {
        std::string text(def, strnlen(def, kMaxValue));
        result = copy_out(dest, text);
    }
    if (path == nullptr || key == nullptr)
        return result;
    File file(std::fopen(path, "re"));
    if (!file)
        return result;
    // Shared with other readers; waits while a writer rewrites the file.
    lock_whole_file(fileno(file.get()), F_RDLCK);
    std::string raw;
    while (read_line(file.get(), raw)) {
        std::string line = trimmed(raw);
        if (size_t semi = line.find(';'); semi != std::string::npos)
            line.resize(semi);
        size_t eq = line.find('=');
        if (eq == std::string::npos || !same_key(line.substr(0, eq), key))
            continue;
        std::string value = trimmed(line.substr(eq + 1));
        if (value.size() > kMaxValue)
            value.resize(kMaxValue);
        return copy_out(dest, value);
    }
    return result;
}

int put_string(const char *path, const char *key, const char *value)
{
    const char *p = path ? path : "";
    const char *k = key ? key : "";
    const char *v = value ? value : "";
    if (path == nullptr || path[0] == '\0') {
        std::fprintf(stderr, "%s: put_string(%s,%s,%s): cannot open file\n", kModule, p, k, v);
        return -1;
    }
    if (!storable(k, v)) {
        std::fprintf(stderr, "%s: %s(%s,%s,%s): invalid key or value\n", kModule, "put_string", p, k, v);
        return -1;
    }
    return rewrite(p, k, v);
}

int64_t get_long(const char *path, const char *key, int64_t def)
{
    char text[kMaxValue + 1];
    if (get_string(path, key, text, nullptr) == nullptr)
        return def;
    size_t len = std::strlen(text);
    if (std::strncmp(text, "0x", 2) == 0)
        return read_hex(text + 2);
    if (len >= 2 && (text[len - 1] == 'h' || text[len - 1] == 'H')) {
        text[len - 1] = '\0';
        return read_hex(text);
    }
    // Leading digits only, as atol; out-of-range values saturate.
    return std::strtoll(text, nullptr, 10);
}

int put_long(const char *path, const char *key, int64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return put_string(path, key, text);
}

double get_double(const char *path, const char *key, double def)
{
    char text[kMaxValue + 1];
    if (get_string(path, key, text, nullptr) == nullptr)
        return def;
    return std::atof(text);
}

int put_double(const char *path, const char *key, double value, int digits)
{
    double a = value < 0 ? -value : value;
    const char *format = (a < 0.0001 || a >= 1000000.0) ? "%.*e" : "%.*f";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(nullptr, 0, format, digits, value);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::snprintf(text.data(), text.size() + 1, format, digits, value);
#pragma GCC diagnostic pop
    return put_string(path, key, text.c_str());
}

int is_bigendian(void)
{
    uint64_t word = 1;
    unsigned char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    return bytes[sizeof word - 1] == 1 ? 1 : 0;
}
