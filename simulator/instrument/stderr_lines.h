// Lines for standard error that never make the program wait for it: the
// command handler's echo, the panel's lines and the readiness line all go
// through here.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_STDERR_LINES_H
#define VORNSIM_SIMULATOR_INSTRUMENT_STDERR_LINES_H

#include <cstddef>

// At start: from now on the trace's copies on standard error, too, are
// dropped rather than waited for, and the echo writes without asking first.
void vorn_stderr_start(void);
// Writes whole lines to standard error without waiting for it: when it cannot
// take them now they are dropped, and their number goes to the trace once
// lines come through again (or at the end of the run).
void vorn_stderr(const char *text, size_t size);
// At the end of the run: traces the lines still unreported.
void vorn_stderr_finish(void);

#endif
