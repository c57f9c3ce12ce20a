// Environment, integer and formatting helpers.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// The steps build on each other: neither variable set, then only the second, then both with the
// first empty. An empty first value must win over the second variable as well as over the fallback
// text.
TEST(Env, FallbacksAndEmptyValuesCountAsSet)
{
    unsetenv("VORNSIM_T_A");
    unsetenv("VORNSIM_T_B");
    EXPECT_STREQ(genv2("VORNSIM_T_A", "fb"), "fb");
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "fb");
    setenv("VORNSIM_T_B", "second", 1);
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "second");
    setenv("VORNSIM_T_A", "", 1);
    EXPECT_STREQ(genv2("VORNSIM_T_A", "fb"), "");
    EXPECT_STREQ(genv3("VORNSIM_T_A", "VORNSIM_T_B", "fb"), "");
    // Returned by reference, not copied.
    EXPECT_EQ(genv2("VORNSIM_T_B", "fb"), std::getenv("VORNSIM_T_B"));
    // The environment belongs to the whole process, so the variables are removed again before
    // other tests run.
    unsetenv("VORNSIM_T_A");
    unsetenv("VORNSIM_T_B");
}

TEST(Integers, MinMaxAndClamping)
{
    struct {
        int32_t in, clamped;
    } cases[] = {
        {-5, 0}, {0, 0}, {512, 512}, {1023, 1023}, {1024, 1023}, {INT32_MIN, 0}, {INT32_MAX, 1023},
    };
    for (auto c : cases) {
        // The inner imax lifts negatives to 0 and the outer imin caps at 1023: -5 becomes 0, while
        // 1024 passes imax unchanged and then becomes 1023.
        EXPECT_EQ(imin(1023, imax(0, c.in)), c.clamped) << c.in;
        EXPECT_GE(imax(1, c.in), 1);
    }
    EXPECT_EQ(imin(-3, 4), -3);
    EXPECT_EQ(imax(-3, 4), 4);
}

TEST(Integers, ItosFormatsIntoCallerBuffer)
{
    char buf[32];
    // INT32_MIN is written as a subtraction because 2147483648 does not fit in a 32-bit int.
    // EXPECT_EQ compares pointers here, so the return value must be the caller's buffer itself.
    EXPECT_EQ(itos(buf, "%d", -2147483647 - 1), buf);
    EXPECT_STREQ(buf, "-2147483648");
    EXPECT_STREQ(itos(buf, "%05d", 42), "00042");
    EXPECT_STREQ(itos(buf, "%x", 255), "ff");
    // The caller's buffer is the only limit: nothing is cut.
    char wide[400];
    EXPECT_EQ(std::string(itos(wide, "%300d", 5)), std::string(299, ' ') + "5");
}

TEST(TimeStamps, FixedTimesAndNow)
{
    // With the zone at UTC, the local and UT functions must give the same clock time; tzset makes
    // the C library pick up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    char date[32], ut[16], local[16];
    // 2009-02-13 23:31:30 UTC
    EXPECT_STREQ(get_local_datestr(date, 1234567890), "Feb 13 23:31:30");
    EXPECT_STREQ(get_ut_timestr(ut, 1234567890), "23:31:30");
    EXPECT_STREQ(get_local_timestr(local, 1234567890), "23:31:30");
    // 0 or below means now: compare with the current time, allowing a second boundary.
    time_t before = time(nullptr);
    get_ut_timestr(ut, 0);
    char expected[16], expected2[16];
    get_ut_timestr(expected, before);
    get_ut_timestr(expected2, before + 1);
    EXPECT_TRUE(std::strcmp(ut, expected) == 0 || std::strcmp(ut, expected2) == 0) << ut;
    // The current time is not known in advance, so only the length is checked: "Feb 13 23:31:30"
    // has 15 characters.
    EXPECT_EQ(std::strlen(get_local_datestr(date, -7)), 15u);

    // Holds 24 characters of date and time, the newline and the terminating null.
    char stamp[26];
    dtime(stamp);
    EXPECT_EQ(std::strlen(stamp), 25u);
    EXPECT_EQ(stamp[24], '\n');
    unsetenv("TZ");
    tzset();
}

// Sets TZ for one test and restores it afterwards.
class TzGuard {
public:
    explicit TzGuard(const char *tz)
    {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        if (const char *old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty means TZ was not set at all, which the destructor must tell apart from a TZ set to an
    // empty string.
    std::optional<std::string> saved_;
};

// What the C library itself makes of t with a strftime format, local or UT.
std::string reference(time_t t, const char *format, bool local)
{
    struct tm parts {};
    if (local)
        localtime_r(&t, &parts);
    else
        gmtime_r(&t, &parts);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &parts);
    return buf;
}

TEST(TimeStamps, LocalAndUniversalTimesUnderAZoneAwayFromUt)
{
    // POSIX zone strings count hours west as positive, so -5:30 lies east: 23:31:30 UT becomes
    // 05:01:30 on the next day, which also tests the date change.
    TzGuard tz("ABC-5:30");  // 5 h 30 min east of Greenwich, no summer time
    struct {
        const char *what;
        // Lambdas without captures convert to this plain function pointer; each returns a
        // std::string because its buffer ends with the call.
        std::string (*format)(int64_t);
        const char *at_fixed;  // 2009-02-13 23:31:30 UT
        const char *strftime_form;
        bool local;
    } cases[] = {
        {"get_local_datestr",
         [](int64_t t) {
             char b[32];
             return std::string(get_local_datestr(b, t));
         },
         "Feb 14 05:01:30", "%b %d %H:%M:%S", true},
        {"get_local_timestr",
         [](int64_t t) {
             char b[16];
             return std::string(get_local_timestr(b, t));
         },
         "05:01:30", "%H:%M:%S", true},
        {"get_ut_timestr",
         [](int64_t t) {
             char b[16];
             return std::string(get_ut_timestr(b, t));
         },
         "23:31:30", "%H:%M:%S", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.format(1234567890), c.at_fixed) << c.what;
        // A time of 0 or below means now.
        for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{-86400}, INT64_MIN}) {
            // The clock may tick during the call, so the text may match the second read before it
            // or the one read after it.
            time_t before = time(nullptr);
            std::string text = c.format(t);
            time_t after = time(nullptr);
            EXPECT_TRUE(text == reference(before, c.strftime_form, c.local) ||
                        text == reference(after, c.strftime_form, c.local))
                << c.what << " of " << t << " gave " << text;
        }
    }

    // The trace's time stamp and a log line's date are local too.
    testsupport::TempDir dir;
    const char *home = std::getenv("HOME");
    // Copied for the same reason as in TzGuard: the setenv below may invalidate home.
    std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", dir.path().c_str(), 1);
    std::string log = dir.file("night.log");
    time_t before = time(nullptr);
    testing::internal::CaptureStderr();
    tdebug("tz", "stamp");
    testing::internal::GetCapturedStderr();
    append_logfile(log.c_str(), "tz", "date");
    time_t after = time(nullptr);
    // HOME is put back before the checks.
    if (saved)
        setenv("HOME", saved->c_str(), 1);
    else
        unsetenv("HOME");
    std::string stamp = testsupport::read_file(dir.file("debug.log"));
    // Keeps the first line with its newline, since ctime_form ends in one. Without a newline, npos
    // + 1 wraps to 0 and the empty stamp fails the check.
    stamp = stamp.substr(0, stamp.find('\n') + 1);
    std::string date = testsupport::read_file(log).substr(0, 15);
    const char *ctime_form = "%a %b %e %H:%M:%S %Y\n";
    EXPECT_TRUE(stamp == reference(before, ctime_form, true) || stamp == reference(after, ctime_form, true))
        << stamp << " is not local: UT is " << reference(before, ctime_form, false);
    EXPECT_TRUE(date == reference(before, "%b %d %H:%M:%S", true) || date == reference(after, "%b %d %H:%M:%S", true))
        << date << " is not local: UT is " << reference(before, "%b %d %H:%M:%S", false);
}

}  // namespace
