// Starting programs in the background, and program paths.
#include "util/command_line.h"
#include "util/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxLine = 1023;
constexpr size_t kMaxProgram = 255;
constexpr size_t kMaxPath = 511;
constexpr size_t kMaxArgument = 127;
constexpr size_t kMaxArguments = 127;

// Everything the child needs to write its failure record, prepared before
// fork: after fork the child of a threaded parent may use neither malloc nor
// stdio (a lock held by another thread would never be released), so the
// record is put together with plain stores and written with write(2).
struct FailureRecord {
    std::string trace_path;
    long utc_offset = 0;  // local time minus UT, in seconds, at the time of fork
};

class Text {
public:
    Text(char *buf, size_t size) : buf_(buf), size_(size) {}
    Text &add(const char *s)
    {
        while (*s && len_ + 1 < size_)
            buf_[len_++] = *s++;
        buf_[len_] = '\0';
        return *this;
    }
    Text &add(long value, int width = 0, char pad = '0')
    {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 22);
        if (negative)
            digits[n++] = '-';
        for (int i = n; i < width; ++i)
            add_char(pad);
        while (n > 0)
            add_char(digits[--n]);
        return *this;
    }
    size_t size() const { return len_; }

private:
    void add_char(char c)
    {
        if (len_ + 1 < size_) {
            buf_[len_++] = c;
            buf_[len_] = '\0';
        }
    }
    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

// The ctime form "Www Mmm dd hh:mm:ss yyyy\n" of a local time, by arithmetic
// only (localtime_r takes a lock inside the C library).
void stamp(Text &out, time_t local)
{
    static const char *const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long secs = static_cast<long long>(local);
    long long day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rest = secs - day * 86400;
    // Civil date from a day count since 1970-01-01 (proleptic Gregorian).
    long long z = day + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long mday = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    long long weekday = ((day % 7) + 7) % 7;
    out.add(days[weekday]).add(" ").add(months[month - 1]).add(" ");
    out.add(static_cast<long>(mday), 2, ' ').add(" ");
    out.add(static_cast<long>(rest / 3600), 2).add(":").add(static_cast<long>(rest / 60 % 60), 2).add(":");
    out.add(static_cast<long>(rest % 60), 2).add(" ").add(static_cast<long>(year)).add("\n");
}

// The child's tdebug record, written without allocating or locking.
void trace_exec_failure(const FailureRecord &record, int error)
{
    char line[512];
    Text out(line, sizeof line);
    stamp(out, time(nullptr) + record.utc_offset);
    out.add("\t(utils: sysback()-execv) fails (errno=").add(static_cast<long>(error)).add(", ");
    const char *text = strerrordesc_np(error);
    out.add(text ? text : "Unknown error").add(")\n");
    ssize_t ignored = write(STDERR_FILENO, line, out.size());
    int fd = open(record.trace_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ignored = write(fd, line, out.size());
        close(fd);
    }
    (void)ignored;
}

long local_offset()
{
    time_t now = time(nullptr);
    struct tm parts {};
    return localtime_r(&now, &parts) ? parts.tm_gmtoff : 0;
}

}  // namespace

int sysback(const char *line, int delay_ms)
{
    if (line == nullptr || std::strlen(line) > kMaxLine)
        return -1;
    std::vector<std::string> words = utils_internal::split_words(line);
    if (words.empty() || words[0].size() > kMaxProgram)
        return -1;

    std::string program;
    if (words[0][0] == '~') {
        words[0].erase(0, 1);
        program = words[0];
    } else if (words[0][0] == '/') {
        program = words[0];
    } else if (const char *bin = genv2("MYBIN", nullptr)) {
        program = std::string(bin) + "/" + words[0];
    } else {
        program = words[0];
    }
    std::vector<std::string> args = utils_internal::group_arguments(words);
    // Lines beyond the limits are refused rather than cut into another command.
    if (program.empty() || program.size() > kMaxPath || args.size() > kMaxArguments)
        return -1;
    for (const auto &arg : args)
        if (arg.size() > kMaxArgument)
            return -1;

    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    FailureRecord record{std::string(genv2("HOME", ".")) + "/debug.log", local_offset()};

    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        msleep(delay_ms);
        execv(program.c_str(), argv.data());
        trace_exec_failure(record, errno);
        _exit(0);
    }
    return 0;
}

char *bin_path(char *buf, const char *envname, const char *name)
{
    if (buf == nullptr)
        return nullptr;
    std::string program = name ? name : "";
    std::string path;
    if (const char *dir = genv2(envname, nullptr))
        path = std::string(dir) + "/" + program;
    else if (const char *home = genv2("HOME", nullptr))
        path = std::string(home) + "/bin/" + program;
    else
        path = program;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return buf;
}
