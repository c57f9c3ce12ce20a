// Parameter files of "key=value ; comment" lines, and the byte-order test.
#include "base/stderr_writer.h"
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
using utils_internal::open_locked;
using utils_internal::write_all;

// Longest value that get_string copies out of a file: values in parameter
// files hold at most 127 characters, so a destination of 128 bytes always
// suffices, whatever the file holds.
constexpr size_t kMaxValue = 127;
// The longest line put_double makes, as the file format counts a line.
constexpr size_t kLongestLine = 1023;
// A file rewritten by put_string may not grow beyond this many lines.
constexpr size_t kMaxLines = 512;

const char kModule[] = "utils";

// Longest line kept: far above any real line. The rest of a longer line is
// read as part of it but not stored, so a huge file or an endless one-line
// device cannot exhaust the memory.
constexpr size_t kMaxLine = size_t{1} << 20;

// Reads a file line by line in blocks, lines split at line feeds and kept
// byte for byte (NUL bytes included).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), block_(kBlock, '\0') {}
    // The next line without its line feed; false at the end of the file or
    // on a read error.
    bool next(std::string &line)
    {
        line.clear();
        overlong_ = false;
        bool any = false;
        for (;;) {
            if (pos_ == len_ && !fill())
                return any;
            any = true;
            const char *start = block_.data() + pos_;
            const auto *feed = static_cast<const char *>(std::memchr(start, '\n', len_ - pos_));
            size_t take = feed ? static_cast<size_t>(feed - start) : len_ - pos_;
            size_t room = kMaxLine - line.size();
            overlong_ = overlong_ || take > room;
            line.append(start, take < room ? take : room);
            pos_ += take;
            if (feed) {
                ++pos_;
                return true;
            }
        }
    }
    // The last line was longer than kMaxLine and is cut there.
    bool overlong() const { return overlong_; }
    // The error number of a failed read, else 0.
    int error() const { return error_; }

private:
    static constexpr size_t kBlock = 65536;
    bool fill()
    {
        ssize_t n;
        do
            n = read(fd_, block_.data(), block_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            error_ = errno;
        pos_ = 0;
        len_ = n > 0 ? static_cast<size_t>(n) : 0;
        return len_ > 0;
    }
    int fd_;
    std::string block_;
    size_t pos_ = 0, len_ = 0;
    bool overlong_ = false;
    int error_ = 0;
};

// Only a regular file is a parameter file: a FIFO or a device would block or
// never end, and must not have its rights changed.
constexpr bool kRegularOnly = true;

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
    struct stat st {};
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

void report(const char *path, const char *key, const char *value, const char *what)
{
    base::diagnostic("%s: %s(%s,%s,%s): %s\n", kModule, "put_string", path, key, value, what);
}

int rewrite(const char *path, const char *key, const char *value)
{
    // Opened, locked and closed as the log writer does: the lock lasts until
    // the descriptor is closed at the end, and that close must succeed too.
    base::UniqueFd fd = open_locked(path, O_RDWR | O_CREAT, 0644, F_WRLCK, kRegularOnly);
    if (!fd.valid()) {
        report(path, key, value, "cannot open file");
        return -1;
    }
    fchmod(fd.get(), 0644);

    std::vector<std::string> lines;
    bool found = false;
    std::string raw;
    LineReader reader(fd.get());
    while (reader.next(raw)) {
        // A line that cannot be kept whole is not rewritten.
        if (reader.overlong()) {
            report(path, key, value, "OVERFLOW");
            return -1;
        }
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
    if (reader.error() != 0) {
        report(path, key, value, ("cannot read file (errno=" + std::to_string(reader.error()) + ")").c_str());
        return -1;
    }
    // Every line is kept; only a file that is full and lacks the key is refused.
    if (!found && lines.size() >= kMaxLines) {
        report(path, key, value, "OVERFLOW");
        return -1;
    }
    if (!found)
        lines.push_back(std::string(key) + "=" + value);

    std::string text;
    // Lines go back byte for byte, NUL bytes included.
    for (const auto &line : lines)
        text.append(line).append(1, '\n');
    int err = replace_contents(fd.get(), text);
    if (fd.close() != 0 && err == 0)
        err = errno;
    if (err != 0) {
        report(path, key, value, ("cannot write file (errno=" + std::to_string(err) + ")").c_str());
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

}  // namespace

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
    if (dest == nullptr)
        return nullptr;
    char *result = nullptr;
    try {
        // The default is the caller's own text, sized by the caller: copied whole.
        if (def)
            result = static_cast<char *>(std::memmove(dest, def, std::strlen(def) + 1));
        if (path == nullptr || key == nullptr)
            return result;
        // Shared with other readers; waits while a writer rewrites the file.
        base::UniqueFd fd = open_locked(path, O_RDONLY, 0, F_RDLCK, kRegularOnly);
        if (!fd.valid())
            return result;
        LineReader reader(fd.get());
        std::string raw;
        while (reader.next(raw)) {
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
    } catch (...) {
        // Out of memory while reading: as if the file could not be read.
    }
    return result;
}

int put_string(const char *path, const char *key, const char *value)
{
    const char *p = path ? path : "";
    const char *k = key ? key : "";
    const char *v = value ? value : "";
    try {
        if (path == nullptr || path[0] == '\0') {
            report(p, k, v, "cannot open file");
            return -1;
        }
        if (!storable(k, v)) {
            report(p, k, v, "invalid key or value");
            return -1;
        }
        return rewrite(p, k, v);
    } catch (...) {
        report(p, k, v, "out of memory");
        return -1;
    }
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
    // The digits go to printf as they are (below 0: six). The text is made in
    // a line's room: more digits than fit are refused before any is made,
    // and a text cut there would read back as another number.
    char text[kLongestLine + 1];
    double a = value < 0 ? -value : value;
    const char *format = (a < 0.0001 || a >= 1000000.0) ? "%.*e" : "%.*f";
    int n = -1;
    if (digits < static_cast<int>(sizeof text)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        n = std::snprintf(text, sizeof text, format, digits, value);
#pragma GCC diagnostic pop
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        std::fprintf(stderr, "%s: %s(%s,%s,%d): the value takes more than a line of %zu characters\n", kModule,
                     "put_double", path ? path : "", key ? key : "", digits, kLongestLine);
        return -1;
    }
    return put_string(path, key, text);
}

int is_bigendian(void)
{
    uint64_t word = 1;
    unsigned char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    return bytes[sizeof word - 1] == 1 ? 1 : 0;
}
