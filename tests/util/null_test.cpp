// Null pointers given to the utilities: a null text counts as empty, a null
// place for a result is skipped, a null buffer to fill is refused (null, or
// nothing done). Each case runs in a child process of its own, so that every
// crash is reported by name.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Case = testsupport::NamedCheck;

// Each entry pairs a name with a lambda that makes one call and returns true if the result is the
// expected one. A null buffer to fill gives null back, while a null text with a real buffer gives
// that buffer holding an empty string. The number readers return the caller's default, here 7 or
// 7.5, and the put functions return -1. Where a call has no result, as dtime(), or only null
// places to store one, as precess(), the lambda returns true by itself: coming back from the call
// is the whole check.
TEST(UtilsNulls, RefusedWithTheUsualFailureResult)
{
    // Becomes HOME before the cases run, so calls that build paths from HOME, such as the debug
    // log of adebug(), work in this folder and not in the real home directory. HOME is set after
    // the table is filled, which is early enough: filling it only stores the lambdas, and they are
    // called later.
    testsupport::TempDir home;
    std::string path = home.file("params.ini");
    // The key really is in the file. get_string() with a null destination must therefore return
    // null because of the destination, not because nothing was found; the default "d" must not
    // change that either.
    testsupport::write_file(path, "key=value\n");
    // The valid side of the two diff_tp() cases, so that each has exactly one null argument, first
    // on the left and then on the right.
    timeval now{};
    // Starts with a text, so a check for buf[0] == '\0' proves that the call itself emptied the
    // buffer. As each case runs in its own child, it works on its own copy: the "x" is back for
    // extract_filename() although itos() has cleared it in an earlier case.
    char buf[256] = "x";
    // One case a line, as a table reads.
    // clang-format off
    std::vector<Case> cases = {
        {"itos(null buffer)", [] { return itos(nullptr, "%d", 5) == nullptr; }},
        {"itos(null format)", [&] { return itos(buf, nullptr, 5) == buf && buf[0] == '\0'; }},
        {"ltos(null buffer)", [] { return ltos(nullptr, "%ld", 5L) == nullptr; }},
        {"ftos(null buffer)", [] { return ftos(nullptr, "%f", 5.0) == nullptr; }},
        {"dtime(null)", [] { dtime(nullptr); return true; }},
        {"get_local_datestr(null)", [] { return get_local_datestr(nullptr, 0) == nullptr; }},
        {"get_ut_timestr(null)", [] { return get_ut_timestr(nullptr, 0) == nullptr; }},
        {"get_local_timestr(null)", [] { return get_local_timestr(nullptr, 0) == nullptr; }},
        {"adebug(null, null)", [] { adebug(nullptr, nullptr); return true; }},
        {"tdebug(null, null)", [] { tdebug(nullptr, nullptr); return true; }},
        {"genv2(null, null)", [] { return genv2(nullptr, nullptr) == nullptr; }},
        {"genv3(null...)", [] { return genv3(nullptr, nullptr, "f") != nullptr; }},
        {"append_logfile(null)", [] { append_logfile(nullptr, nullptr, nullptr); return true; }},
        {"log_path(null buffer)", [] { return log_path(nullptr, "HOME", "x") == nullptr; }},
        {"lnk_logfile(null)", [] { return lnk_logfile(nullptr, nullptr) == -1; }},
        {"diff_tp(null, t)", [&] { return diff_tp(nullptr, &now) == 0.0f; }},
        {"diff_tp(t, null)", [&] { return diff_tp(&now, nullptr) == 0.0f; }},
        {"time_str(null)", [] { return time_str(nullptr, 5.0) == nullptr; }},
        {"extend(null)", [] { return extend(nullptr, ' ', 5) == nullptr; }},
        {"uppercase(null)", [] { return uppercase(nullptr) == nullptr; }},
        {"lowercase(null)", [] { return lowercase(nullptr) == nullptr; }},
        {"cut_spaces(null)", [] { return cut_spaces(nullptr) == nullptr; }},
        {"extract_filename(null path)", [&] { return extract_filename(buf, nullptr) == buf && buf[0] == '\0'; }},
        {"extract_filename(null dest)", [] { return extract_filename(nullptr, "/a/b") == nullptr; }},
        {"extract_rootname(null path)", [&] { return extract_rootname(buf, nullptr) == buf && buf[0] == '\0'; }},
        {"extract_rootname(null dest)", [] { return extract_rootname(nullptr, "/a/b.c") == nullptr; }},
        {"extract_pathname(null path)", [&] { return extract_pathname(buf, nullptr) == buf && buf[0] == '\0'; }},
        {"extract_pathname(null dest)", [] { return extract_pathname(nullptr, "/a/b") == nullptr; }},
        {"str2int(null)", [] { return str2int(nullptr, nullptr) == -1; }},
        {"int2str(null dest)", [] { return int2str(0, nullptr, nullptr) == nullptr; }},
        {"q_sort(null)", [] { q_sort(nullptr, 0, 5); return true; }},
        {"d_sort(null)", [] { d_sort(nullptr, 0, 5); return true; }},
        {"ini_path(null buffer)", [] { return ini_path(nullptr, "HOME", "x") == nullptr; }},
        {"set_path(null buffer)", [] { return set_path(nullptr, "x") == nullptr; }},
        {"get_string(null dest)", [&] { return get_string(path.c_str(), "key", nullptr, "d") == nullptr; }},
        {"get_string(null path)", [&] { return get_string(nullptr, "key", buf, nullptr) == nullptr; }},
        {"put_string(null)", [] { return put_string(nullptr, nullptr, nullptr) == -1; }},
        {"get_long(null)", [] { return get_long(nullptr, nullptr, 7) == 7; }},
        {"put_long(null)", [] { return put_long(nullptr, nullptr, 7) == -1; }},
        {"get_double(null)", [] { return get_double(nullptr, nullptr, 7.5) == 7.5; }},
        {"put_double(null)", [] { return put_double(nullptr, nullptr, 7.5, 2) == -1; }},
        {"alpha_str3(null)", [] { return alpha_str3(nullptr, 1.0, 1, ':') == nullptr; }},
        {"alpha_str(null)", [] { return alpha_str(nullptr, 1.0) == nullptr; }},
        {"delta_str3(null)", [] { return delta_str3(nullptr, 1.0, 1, ':') == nullptr; }},
        {"delta_str(null)", [] { return delta_str(nullptr, 1.0) == nullptr; }},
        {"d_alpha(null)", [] { return d_alpha(nullptr) == 0.0; }},
        {"d_delta(null)", [] { return d_delta(nullptr) == 0.0; }},
        {"get_night(null)", [] { return get_night(nullptr, 0) == nullptr; }},
        {"get_altaz(null places)", [] { get_altaz(0, 50, 1, 10, nullptr, nullptr); return true; }},
        {"get_radec(null places)", [] { get_radec(0, 50, 30, 100, nullptr, nullptr); return true; }},
        {"precess(null places)", [] { precess(1, 10, 2000, 2020, nullptr, nullptr); return true; }},
        {"sysback(null)", [] { return sysback(nullptr, 0) == -1; }},
        {"play_sound(null)", [] { return play_sound(nullptr) == 0; }},
        {"mail_file(null)", [] { mail_file(nullptr, nullptr, nullptr, 0); return true; }},
        {"checkfs(null)", [] { return checkfs(nullptr) == 0.0f; }},
        {"bin_path(null buffer)", [] { return bin_path(nullptr, "MYBIN", "x") == nullptr; }},
    };
    // clang-format on
    setenv("HOME", home.path().c_str(), 1);
    // The result lists the cases that failed, and comparing it with an empty string puts their
    // names into the test's message. The lambdas hold path, buf and now by reference, so these
    // have to live until this call returns.
    EXPECT_EQ(testsupport::failing_in_children(cases), "");
}

}  // namespace
