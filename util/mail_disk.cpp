// The mail hook, and free space of file systems.
#include "base/stderr_writer.h"
#include "util/utils.h"

#include <sys/statvfs.h>

#include <cstdio>

void mail_file(const char *file, const char *subject, const char * /*text*/, int n)
{
    // Sending mail is left to the site; the request is only reported.
    base::diagnostic("%s: ignore %s(%s,%d)\n", "utils", "mail_file", file ? file : "", n);
    if (subject)
        base::diagnostic("\tsubject='%s'\n", subject);
}

float checkfs(const char *path)
{
    struct statvfs fs {};
    if (path == nullptr || statvfs(path, &fs) != 0 || fs.f_blocks == 0)
        return 0.0f;
    return static_cast<float>(fs.f_bavail) / static_cast<float>(fs.f_blocks);
}
