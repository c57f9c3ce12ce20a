// utils: general helpers of the Vorn-Simulator libraries.
//
// Conventions:
// - All text arguments are NUL-terminated byte strings.
// - Functions that fill a caller's buffer return that buffer, so calls can be
//   nested as arguments. The caller sizes the buffer as each entry states.
// - Text formatted from the caller's own arguments (itos, ltos, ftos,
//   alpha_str3, delta_str3, the paths) is never cut: the caller's buffer is
//   its only limit. Fixed sizes hold only where they protect a buffer of a
//   documented size: the time stamps (26, 32, 16 bytes), get_night (16),
//   values that get_string reads from a file (127 characters, so 128 bytes
//   always suffice whatever the file holds) and lnk_logfile's path (255).
// - No function throws or allocates memory the caller must release.
// - Every function may be called from any thread; none keeps state of its own.
// - Null pointers: a null text counts as the empty text (a null name or path
//   names nothing), a null place for a result is skipped, and a null buffer
//   to fill is refused: nothing is written and the function returns null (or
//   its failure value: -1 or 0; nothing for the void ones).
// - The debug trace appends to "$HOME/debug.log" ("./debug.log" when HOME is
//   unset) and copies each record to standard error; it never reports failure.
//   It writes only to a regular file (a link to one is followed) and never
//   waits to open it; each record goes to the file in one write.
#ifndef VORNSIM_UTIL_UTILS_H
#define VORNSIM_UTIL_UTILS_H

#include <stdint.h>
#include <time.h>

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Environment and integers ----------------------------------------------

// The variable's value if set (an empty value counts as set), else fallback.
// The value is returned by reference, not copied.
const char *genv2(const char *name, const char *fallback);
// The first name's value if set, else the second's, else fallback.
const char *genv3(const char *name1, const char *name2, const char *fallback);

int32_t imin(int32_t a, int32_t b);
int32_t imax(int32_t a, int32_t b);

// Formats one value with a printf-style format (such as "%d") into buf, which
// must hold the whole result. Returns buf.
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

// ---- Log files -------------------------------------------------------------------

// Appends "date - name: text\n" to path under a lock on the whole file, so
// lines of several processes and threads never interleave; the lock also
// conflicts with other programs' lockf and fcntl locks. The file gets rights
// 0666. A missing or empty path does nothing; failures print one line to
// standard error. A line that cannot be written whole (full file system)
// leaves no part of it behind: "cannot write logfile(<path>)".
void append_logfile(const char *path, const char *name, const char *text);
// "$envname/base" when base contains ".log", else "$envname/baseYYYY_WW.log"
// (week of the year starting on Monday, local time); "/tmp" when envname is
// unset. buf must hold the result. Returns buf.
char *log_path(char *buf, const char *envname, const char *base);
// Replaces "$HOME/.name" by a symbolic link to target; name may lead into
// folders below $HOME that exist ("logs/night": "$HOME/.logs/night"). 0, or -1
// with errno set (ENAMETOOLONG when the link path would exceed 255
// characters; EINVAL and a line on standard error for a name whose ".."
// climbs above $HOME).
int lnk_logfile(const char *target, const char *name);

// ---- Clocks and durations ----------------------------------------------------------

// Current time minus corr seconds.
time_t cor_time(int corr);
// The same with microseconds; the whole seconds and microseconds belong together.
double cor_time_d(int corr);
double walltime(int corr);
double wall_time(void);
// Local time of day of t in decimal hours.
float float_time(time_t t);
// *second minus *first in seconds.
float diff_tp(const struct timeval *first, const struct timeval *second);
// "hh:mm:ss" of a duration; hours are not wrapped, a negative duration gives a
// negative hour field. buf >= 24 bytes. Returns buf.
char *time_str(char *buf, double seconds);

// ---- Text (in place, or into a caller's buffer that must hold the result) --------

// Pads text with fill up to len characters (text must hold len + 1 bytes).
char *extend(char *text, char fill, int len);
char *uppercase(char *text);
char *lowercase(char *text);
// Removes white space at both ends.
char *cut_spaces(char *text);
// What follows the last '/' of path (the whole path without one).
char *extract_filename(char *dest, const char *path);
// extract_filename, cut at its last '.'.
char *extract_rootname(char *dest, const char *path);
// path cut at its last '/'; empty without one.
char *extract_pathname(char *dest, const char *path);
// One value formatted with a printf-style format; buf must hold the result.
char *ltos(char *buf, const char *format, long value);
char *ftos(char *buf, const char *format, double value);
// Name tables end with an empty text. Number of the first entry equal to text
// ignoring case, or -1.
int str2int(const char *text, const char *const *table);
// Copies entry n into dest, or "?" when n is outside the table. Returns dest.
char *int2str(int n, const char *const *table, char *dest);

// ---- Numbers ---------------------------------------------------------------------------

// Sort a[first..last] (both included) ascending; nothing when last <= first.
void q_sort(int32_t *a, int first, int last);
void d_sort(double *a, int first, int last);
// Rounds to digits decimal places, halves upwards (-2.5 gives -2).
double my_round(double value, int digits);
// value brought into [low, high); unchanged when low >= high. Not-a-number for
// an infinite value.
double modulo(double value, double low, double high);
// value brought into (-period/2, period/2]; unchanged when period <= 0.
double modneg(double value, double period);
// value folded back at +limit and -limit (limit 90: 100 gives 80); 0 when the
// limit is 0.
double modtop(double value, double limit);
// The smaller or larger; the second on equal or unordered operands.
double dmin(double a, double b);
double dmax(double a, double b);
double mag2flux(double mag, double flux0);
double flux2mag(double flux, double flux0);
double flux2peak(double flux, double width, double scale);
double peak2flux(double peak, double width);

// ---- Parameter files -------------------------------------------------------------------

// Lines "key=value ; comment"; keys compare ignoring case. Writers hold an
// exclusive lock on the whole file, readers a shared one, so each excludes
// writers of any thread or process (and other programs' lockf and fcntl
// locks); a reader never sees a rewrite half done, and readers that follow
// each other without pause keep a writer waiting. Only a regular file is a
// parameter file: any other path reads as a missing file and is not written.
// Lines longer than 1 MiB are read up to there (the rest belongs to the line).
// "dir/file" with dir from envname, else HOME, else ".". buf must hold it.
char *ini_path(char *buf, const char *envname, const char *file);
// "$HOME/.name" ("./.name" without HOME). buf must hold it.
char *set_path(char *buf, const char *name);
// Copies the first matching value (cut to 127 characters: dest >= 128 bytes)
// or else the default (whole: dest must also hold it) into dest. dest, or
// nullptr when neither exists. Reads under the shared lock, on purpose: it
// waits for a writer rather than read a rewrite half done.
char *get_string(const char *path, const char *key, char *dest, const char *def);
// Replaces every line of key (keeping its comment) or appends "key=value";
// keeps all other lines, trimmed, without blank lines; rights 0644. 0 or -1
// with a line on standard error (also for a file of 512 or more lines that
// lacks the key or with a line over 1 MiB). Refused on purpose, as they would
// read back as something else: an empty key, a key holding '=', ';', CR or
// LF, a value holding ';', CR or LF ("invalid key or value"). The file is
// rewritten in place, all or nothing: when the new text does not fit (full
// file system, size limit) it stays as it was.
int put_string(const char *path, const char *key, const char *value);
// Decimal, or hexadecimal as "0x1f" or "1fh" (0 to 4294967295).
int64_t get_long(const char *path, const char *key, int64_t def);
int put_long(const char *path, const char *key, int64_t value);
double get_double(const char *path, const char *key, double def);
// Fixed form with digits decimals, exponent form below 0.0001 or from 1e6 on;
// digits as printf's precision (below 0: six). A text longer than a line of
// 1023 characters is refused: -1 and a line on standard error.
int put_double(const char *path, const char *key, double value, int digits);
int is_bigendian(void);

// ---- Astronomy (hours for right ascension and hour angle, degrees else) ----------

// Sexagesimal texts; buf must hold the result: 8 characters + the digits of the
// whole part + the decimals (0 to 17; others are clamped), so 32 bytes hold any
// text with up to 17 decimals whose whole part has at most 6 characters.
// " hh:mm:ss.s"
char *alpha_str3(char *buf, double ra, int decimals, char sep);
char *alpha_str2(char *buf, double ra, int decimals);
char *alpha_str(char *buf, double ra);
// "+dd:mm:ss.s"
char *delta_str3(char *buf, double dec, int decimals, char sep);
char *delta_str2(char *buf, double dec, int decimals);
char *delta_str(char *buf, double dec);
// "h:m:s" or "h m s"; missing fields count as 0.
double d_alpha(const char *text);
double d_delta(const char *text);
// Local sidereal time in seconds (0 up to 86400); longitude positive east.
double get_sidereal(time_t t, double longitude);
// Decimal year; t == 0 means now.
double get_epoch(time_t t);
// Seconds since 00:00 UT of t's day.
int get_uts(time_t t);
// "12Sep2016" for the night that began on that local date; t == 0 means now.
// buf >= 16 bytes.
char *get_night(char *buf, time_t t);
double get_ha(time_t t, double longitude, double ra);
// 9.999 at or below the horizon.
double get_airmass(double lat, double dec, double ha);
double get_pa(double ha, double dec, double lat);
double get_zd(double ha, double dec, double lat);
double get_telaz(time_t t, double longitude, double ra);
// 0 at or below the horizon.
double get_telel(time_t t, double longitude, double lat, double ra, double dec);
// sidereal in seconds; azimuth from north through east.
void get_altaz(double sidereal, double lat, double ra, double dec, double *alt, double *az);
void get_radec(double sidereal, double lat, double alt, double az, double *ra, double *dec);
double get_rt(double ha, double dec, double lat);
// Degrees per hour.
double get_rtrate(double ha, double dec, double lat);
double get_parate(double ha, double dec, double lat);
void precess(double ra, double dec, double epoch_in, double epoch_out, double *ra_out, double *dec_out);

// ---- Processes, sound, mail and disk ------------------------------------------------

// Starts the program of a command line ("prog 'one arg' two") in the background
// after delay_ms, without a shell; the program is below MYBIN unless absolute or
// marked "~/...". 0 once the child exists (a failing exec is traced by the
// child); -1 for an empty line, a line beyond its limits or a failed fork.
int sysback(const char *line, int delay_ms);
// A text with a quote is spoken by "festival --tts" through the shell (returns
// the shell's result); other texts name a sound file (below MYSOUNDS, else
// HOME) played by /usr/bin/aplay in the background: 0, or -1 when the player
// cannot be run (missing, not executable).
// An empty text does nothing and returns 0.
int play_sound(const char *sound);
// Sends nothing: reports the request on standard error.
void mail_file(const char *file, const char *subject, const char *text, int n);
// Fraction of the file system's blocks free for unprivileged users; 0 when it
// cannot be queried or reports no blocks.
float checkfs(const char *path);
// "$envname/name", else "$HOME/bin/name", else name. buf must hold it.
char *bin_path(char *buf, const char *envname, const char *name);

#ifdef __cplusplus
}
#endif

#endif
