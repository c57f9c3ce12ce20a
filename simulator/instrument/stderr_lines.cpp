// Lines for standard error that never make the program wait for it: a pipe
// that nobody drains, or whose reader has gone, must not stop the server, nor
// the shutdown after a signal.
#include "simulator/instrument/stderr_lines.h"

#include "base/stderr_writer.h"
#include "protocol/version.h"
#include "util/utils.h"

#include <cstdio>

using base::stderr_writer;

namespace {

void report(long lines)
{
    char text[96];
    std::snprintf(text, sizeof text, "standard error was not taking lines: %ld dropped", lines);
    adebug(VORNSIM_NAME, text);
}

}  // namespace

void vorn_stderr_start(void) { stderr_writer.give_way(); }

void vorn_stderr(const char *text, size_t size)
{
    // The lines come through again: say how many did not.
    if (stderr_writer.write(text, size))
        if (long dropped = stderr_writer.take_dropped())
            report(dropped);
}

void vorn_stderr_finish(void)
{
    if (long dropped = stderr_writer.take_dropped())
        report(dropped);
}
