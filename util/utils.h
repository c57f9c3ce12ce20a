// utils: general helpers of the Vorn-Simulator libraries.
//
// Conventions:
// - All text arguments are NUL-terminated byte strings.
// - Functions that fill a caller's buffer return that buffer, so calls can be
//   nested as arguments. The caller sizes the buffer as each entry states.
// - No function throws or allocates memory the caller must release.
// - Every function may be called from any thread; none keeps state of its own.
// - The debug trace appends to "$HOME/debug.log" ("./debug.log" when HOME is
//   unset) and copies each record to standard error; it never reports failure.
#ifndef VORNSIM_UTIL_UTILS_H
#define VORNSIM_UTIL_UTILS_H

#include <cstdint>

// ---- Environment and integers ----------------------------------------------

// The variable's value if set (an empty value counts as set), else fallback.
// The value is returned by reference, not copied.
const char *genv2(const char *name, const char *fallback);
// The first name's value if set, else the second's, else fallback.
const char *genv3(const char *name1, const char *name2, const char *fallback);

int32_t imin(int32_t a, int32_t b);
int32_t imax(int32_t a, int32_t b);

// Formats one value with a printf-style format (such as "%d") into buf, which
// must hold the result (at most 255 characters are produced). Returns buf.
char *itos(char *buf, const char *format, int32_t value);

// ---- Sleeping ----------------------------------------------------------------

// Sleeps ms milliseconds, resuming after signals; 0 or below returns at once.
void msleep(int32_t ms);

// ---- Time stamps ---------------------------------------------------------------

// Current local time in the 26-byte ctime form, trailing newline included.
void dtime(char *buf /* >= 26 bytes */);

// A time of 0 or below means "now". Results are cut to the stated sizes.
// Local "%b %d %H:%M:%S".
char *get_local_datestr(char *buf /* >= 32 bytes */, int64_t t);
// Universal "%H:%M:%S".
char *get_ut_timestr(char *buf /* >= 16 bytes */, int64_t t);
// Local "%H:%M:%S".
char *get_local_timestr(char *buf /* >= 16 bytes */, int64_t t);

// ---- Debug trace ---------------------------------------------------------------

// One line "\t(tag) text\n" to standard error and the trace file.
void adebug(const char *tag, const char *text);
// The same, led by a ctime time-stamp line.
void tdebug(const char *tag, const char *text);

#endif
