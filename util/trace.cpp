// Time stamps and the debug trace ("debug.log" in the home directory).
#include "base/stderr_writer.h"
#include "util/file_util.h"
#include "util/utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

time_t now_or(int64_t t) { return t > 0 ? static_cast<time_t>(t) : time(nullptr); }

char *format_time(char *buf, size_t size, const char *format, int64_t t, bool local)
{
    if (buf == nullptr)
        return nullptr;
    time_t when = now_or(t);
    struct tm parts {};
    bool ok = local ? localtime_r(&when, &parts) != nullptr : gmtime_r(&when, &parts) != nullptr;
    if (!ok || std::strftime(buf, size, format, &parts) == 0)
        buf[0] = '\0';
    return buf;
}

// The record is formatted whole and written with one call to standard error
// and one write on an appending descriptor of the file (a stream would cut a
// long record into pieces), so records of several threads and processes land
// whole; the file is opened per record so it is complete up to the last record
// even if the process dies. A program that must never wait for standard error
// has switched on the giving-way writer: its copy there is then dropped (and
// counted) rather than waited for.
void write_record(const std::string &record)
{
    base::stderr_text(record.data(), record.size());
    std::string path = genv2("HOME", ".");
    path += "/debug.log";
    // Opened without waiting (a FIFO planted there would block the caller for
    // ever) and written only when it is a regular file; a link is followed.
    base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat st {};
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        utils_internal::write_all(fd.get(), record.data(), record.size());
}

std::string plain_record(const char *tag, const char *text)
{
    std::string record = "\t(";
    record += tag ? tag : "";
    record += ") ";
    record += text ? text : "";
    record += '\n';
    return record;
}

}  // namespace

void dtime(char *buf)
{
    if (buf == nullptr)
        return;
    time_t now = time(nullptr);
    if (ctime_r(&now, buf) == nullptr)
        std::snprintf(buf, 26, "?\n");
}

char *get_local_datestr(char *buf, int64_t t) { return format_time(buf, 32, "%b %d %H:%M:%S", t, true); }
char *get_ut_timestr(char *buf, int64_t t) { return format_time(buf, 16, "%H:%M:%S", t, false); }
char *get_local_timestr(char *buf, int64_t t) { return format_time(buf, 16, "%H:%M:%S", t, true); }

void adebug(const char *tag, const char *text) { write_record(plain_record(tag, text)); }

void tdebug(const char *tag, const char *text)
{
    char stamp[26];
    dtime(stamp);
    write_record(stamp + plain_record(tag, text));
}
