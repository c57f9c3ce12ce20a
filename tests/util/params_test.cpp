// Parameter files: reading, rewriting in place, limits and concurrent writers.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// "k<i>=<i>\n", built by appending (GCC 12 misreports operator+ chains at -O2).
std::string numbered_line(int i)
{
    std::string n = std::to_string(i);
    // numbered_line(7) is "k7=7\n". Key and value are the same number, so a line that got lost or
    // moved can be told from its neighbours.
    return std::string("k").append(n).append("=").append(n).append("\n");
}

// gtest builds a new fixture for each test, so each one starts with an empty folder of its own and
// can reuse the same file names.
class Params : public ::testing::Test {
protected:
    // Only puts the name together; the file exists once a test or put_string() writes it.
    std::string path(const char *name = "settings.ini") const { return dir_.file(name); }
    std::string get(const std::string &file, const char *key)
    {
        char buf[256];
        const char *r = get_string(file.c_str(), key, buf, nullptr);
        return r ? std::string(r) : std::string("<none>");
    }
    TempDir dir_;
};

TEST_F(Params, ReadsTrimmedValuesIgnoringCaseAndComments)
{
    std::string file = path();
    write_file(file, "; heading comment\n"
                     "[section]\n"
                     "  Speed = 12 ; motor  \n"
                     "url = http://x/?a=b ; first '=' splits\n"
                     "empty =\n"
                     "speed = 99\n"
                     "spaced key = v w \n"
                     "; hidden = 1\n"
                     "crlf = yes\r\n");
    struct {
        const char *key, *value;
    } cases[] = {
        {"speed", "12"},  // the first matching line wins
        {"SPEED", "12"},      {"url", "http://x/?a=b"}, {"empty", ""},         {"spaced key", "v w"},
        {"hidden", "<none>"}, {"crlf", "yes"},          {"missing", "<none>"}, {"[section]", "<none>"},
    };
    for (auto c : cases)
        EXPECT_EQ(get(file, c.key), c.value) << c.key;
    EXPECT_EQ(get_long(file.c_str(), "speed", -1), 12);
    EXPECT_EQ(get_long(file.c_str(), "missing", -1), -1);
    // The key is there with an empty value, which reads as 0. The default is for keys that are
    // missing, as in the check before.
    EXPECT_EQ(get_long(file.c_str(), "empty", -1), 0);
}

// With a default, the result is the caller's buffer with the default copied in. Without one it is
// null, which is how a caller can tell that nothing was found. A null path behaves like a missing
// file.
TEST_F(Params, DefaultsForMissingFilesAndKeys)
{
    char buf[256] = "untouched";
    std::string missing = path("missing.ini");
    EXPECT_EQ(get_string(missing.c_str(), "k", buf, "dflt"), buf);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(get_string(missing.c_str(), "k", buf, nullptr), nullptr);
    EXPECT_EQ(get_string(nullptr, "k", buf, "x"), buf);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(get_string(nullptr, "k", buf, nullptr), nullptr);
    EXPECT_DOUBLE_EQ(get_double(missing.c_str(), "k", 2.5), 2.5);
    EXPECT_EQ(get_long(missing.c_str(), "k", 7), 7);
    // A directory cannot be read as a file: the default.
    EXPECT_STREQ(get_string(dir_.path().c_str(), "k", buf, "d"), "d");
}

TEST_F(Params, LongValuesAreCutTo127CharactersButDefaultsAreNot)
{
    std::string file = path();
    std::string longv(400, 'v');
    write_file(file, "long=" + longv + "\nnext=ok\n");
    // Just large enough: 127 characters and the terminator. Callers may rely on this size for
    // values from a file.
    char buf[128];
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(get_string(file.c_str(), "long", buf, nullptr), buf);
    EXPECT_EQ(std::string(buf), longv.substr(0, 127));
    // The 273 characters cut off belong to the same line and must not be taken for the next entry.
    EXPECT_EQ(get(file, "next"), "ok");
    // A default is the caller's own text in the caller's buffer: kept whole,
    // also when a value from the file replaces it.
    std::string longd(300, 'd');
    char big[400];
    EXPECT_EQ(get_string(file.c_str(), "absent", big, longd.c_str()), big);
    EXPECT_EQ(std::string(big), longd);
    // The default is longer than the value here, 300 characters against 127. None of it may remain
    // behind the value in the buffer.
    EXPECT_EQ(get_string(file.c_str(), "long", big, longd.c_str()), big);
    EXPECT_EQ(std::string(big), longv.substr(0, 127));
}

// Hexadecimal is marked by a leading "0x" or a trailing 'h' in either case. Without a mark the
// text is read as decimal up to the first character that does not fit, so "12abc" gives 12 and
// "abc" gives 0. Too large a number stops at the largest int64_t.
TEST_F(Params, HexadecimalAndDecimalForms)
{
    std::string file = path();
    write_file(file, "a=0x1f\nb=1fh\nc=1FH\nd=FFFFFFFFh\ne=h\nf=-7\ng=0x\nh=0xzz\ni=12abc\nj=abc\nk=0XFF\n"
                     "l=99999999999999999999999\nm=0xffffffff\n");
    struct {
        const char *key;
        // 64 bits wide, so that FFFFFFFFh stays 4294967295 and does not turn into -1.
        int64_t value;
    } cases[] = {
        {"a", 31},
        {"b", 31},
        {"c", 31},
        {"d", 4294967295LL},
        {"e", 0},
        {"f", -7},
        {"g", 0},
        {"h", 0},
        {"i", 12},
        {"j", 0},
        {"k", 0} /* upper-case X is not a hex prefix */,
        {"l", INT64_MAX},
        {"m", 4294967295LL},
    };
    // Each key exists, so the default of -1 must not appear, not even for texts without a usable
    // digit such as "h" or "0x".
    for (auto c : cases)
        EXPECT_EQ(get_long(file.c_str(), c.key, -1), c.value) << c.key;
}

// A rewrite tidies the whole file: outer blanks are trimmed and blank lines dropped. The changed
// entry takes the caller's spelling of the key, so "  Speed = 12 ; motor" becomes "SPEED=15", a
// blank, a tab and the old comment. A key that is not found is added at the end.
TEST_F(Params, RewriteKeepsCommentsAndDropsBlankLines)
{
    std::string file = path();
    write_file(file, "  ; settings of the motor  \n\n  Speed = 12 ; motor  \n\n   \nother=1\n");
    EXPECT_EQ(put_long(file.c_str(), "SPEED", 15), 0);
    EXPECT_EQ(read_file(file), "; settings of the motor\nSPEED=15 \t; motor\nother=1\n");
    EXPECT_EQ(get_long(file.c_str(), "speed", 0), 15);
    EXPECT_EQ(put_string(file.c_str(), "new", "value with = sign"), 0);
    EXPECT_EQ(read_file(file), "; settings of the motor\nSPEED=15 \t; motor\nother=1\nnew=value with = sign\n");
    EXPECT_EQ(get(file, "new"), "value with = sign");
}

// Reading uses the first matching line, whereas writing changes each match, whatever its case. The
// copies thus cannot disagree afterwards, and a comment stays with its own line.
TEST_F(Params, EveryDuplicateIsReplaced)
{
    std::string file = path();
    write_file(file, "Mode=a\nx=1\nMODE = b ; second\nmode=c\n");
    EXPECT_EQ(put_string(file.c_str(), "mode", "z"), 0);
    EXPECT_EQ(read_file(file), "mode=z\nx=1\nmode=z \t; second\nmode=z\n");
}

TEST_F(Params, NewFileHoldsOneLineWithRights0644)
{
    std::string file = path("fresh.ini");
    // With this mask a plain creation would give 0600. The 0644 below has to be set by the call
    // itself.
    mode_t old = umask(077);
    EXPECT_EQ(put_string(file.c_str(), "key", "value"), 0);
    umask(old);
    EXPECT_EQ(read_file(file), "key=value\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The file shrinks from 512 bytes to 13. Written over in place without cutting the end off, it
// would keep 499 bytes of old text.
TEST_F(Params, ShorterRewriteTruncatesTheFile)
{
    std::string file = path();
    write_file(file, "key=" + std::string(500, 'x') + "\ntail=1\n");
    EXPECT_EQ(put_string(file.c_str(), "key", "y"), 0);
    EXPECT_EQ(read_file(file), "key=y\ntail=1\n");
}

// Written as they are, these would change their meaning: key "a=b" reads back as "a", value "x;y"
// as "x", a line break makes two lines, and a '\r' at the end is trimmed. A refusal returns -1,
// reports the entry and leaves the file alone.
TEST_F(Params, EntriesThatWouldReadBackAsSomethingElseAreRefused)
{
    std::string file = path();
    const std::string before = "k=old\n";
    struct {
        std::string key, value;
    } refused[] = {
        {"", "v"},     {"  ", "v"},  {"a=b", "v"},  {"a;b", "v"}, {"a\nb", "v"},
        {"a\rb", "v"}, {"k", "x;y"}, {"k", "x\ny"}, {"k", "x\r"},
    };
    for (const auto &c : refused) {
        // Written anew for each case, so that a case that did change the file would not affect the
        // next.
        write_file(file, before);
        testing::internal::CaptureStderr();
        EXPECT_EQ(put_string(file.c_str(), c.key.c_str(), c.value.c_str()), -1) << c.key << "=" << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "utils: put_string(" + file + "," + c.key + "," + c.value + "): invalid key or value\n");
        EXPECT_EQ(read_file(file), before) << c.key << "=" << c.value;
    }
    // A value may hold '=': only the first one of a line separates.
    EXPECT_EQ(put_string(file.c_str(), "k", "a=b"), 0);
    EXPECT_EQ(get(file, "k"), "a=b");
}

// Sizes from 0.0001 up to just below 1000000 are written in fixed notation, others with an
// exponent, zero included: 0.0 gives "0.000e+00". The sign plays no part. -2.25 lies exactly
// between two texts with one digit, and printf rounds it to the even one, "-2.2".
TEST_F(Params, DoubleForms)
{
    std::string file = path();
    struct {
        double value;
        int digits;
        const char *text;
    } cases[] = {
        {0.5, 3, "0.500"},          {0.00005, 3, "5.000e-05"}, {1234567.0, 3, "1.235e+06"}, {0.0, 3, "0.000e+00"},
        {-2.25, 1, "-2.2"},         {999999.9, 1, "999999.9"}, {1000000.0, 0, "1e+06"},     {0.0001, 4, "0.0001"},
        {-0.00001, 2, "-1.00e-05"}, {NAN, 2, "nan"},
    };
    for (auto c : cases) {
        ASSERT_EQ(put_double(file.c_str(), "x", c.value, c.digits), 0);
        EXPECT_EQ(read_file(file), std::string("x=") + c.text + "\n") << c.value;
        // NaN differs from itself, so a comparison of numbers could not succeed.
        if (!std::isnan(c.value)) {
            // Compared with the text and not with the original value, since digits are lost on
            // writing: 1234567 is stored as 1.235e+06.
            EXPECT_NEAR(get_double(file.c_str(), "x", -1), std::atof(c.text), 1e-12);
        }
    }
}

TEST_F(Params, DoubleDigitsArePassedOnWithinALine)
{
    std::string file = path();
    // "0." and 1021 zeros, the first of them replaced by a 5. This is the longest text that a line
    // of 1023 characters takes.
    const std::string fills_a_line = "0." + std::string(1021, '0').replace(0, 1, "5");  // 1023 characters
    struct {
        double value;
        int digits;
        // The text expected in the file, or nothing when the call must refuse. 0.5 with 1022
        // digits needs 1024 characters. 0.00005 with 1020 digits needs 1026, as "5." and "e-05"
        // come on top of the digits.
        std::optional<std::string> text;
    } cases[] = {
        // Below 0, as printf takes a precision: six digits.
        {0.5, -1, "0.500000"},
        {1.25, -1, "1.250000"},
        {0.00005, -7, "5.000000e-05"},
        {0.5, 17, "0.50000000000000000"},
        {1234567.0, 30, "1.234567000000000000000000000000e+06"},
        {0.5, 1021, fills_a_line},
        // A text longer than a line is refused, never cut to another number.
        {0.5, 1022, std::nullopt},
        {0.00005, 1020, std::nullopt},
        {0.5, INT_MAX, std::nullopt},
    };
    for (const auto &c : cases) {
        write_file(file, "x=before\n");
        // Formatting every digit of INT_MAX asked for would run for minutes.
        std::string err;
        // A child with a time limit: a call that did try to format that many digits would fail
        // this case and not hold up the whole test.
        int status = testsupport::run_forked(
            [&] { return put_double(file.c_str(), "x", c.value, c.digits) == 0 ? 0 : 1; }, 20000, err);
        EXPECT_EQ(status, c.text ? 0 : 1) << c.digits;
        // After a refusal the old entry has to be there still, hence "before" as the fallback.
        EXPECT_EQ(read_file(file), "x=" + c.text.value_or("before") + "\n") << c.digits;
        // A message must appear exactly when the value was refused.
        EXPECT_EQ(err.empty(), c.text.has_value()) << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_double(file.c_str(), "x", 0.5, 5000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "utils: put_double(" + file + ",x,5000): the value takes more than a line of 1023 characters\n");
}

// Neither a value of 3000 characters in another line nor a comment of 800 behind the changed value
// may be shortened by a rewrite, although reading cuts values to 127.
TEST_F(Params, LongLinesAndCommentsAreKeptWhole)
{
    std::string file = path();
    std::string long_line = "note=" + std::string(3000, 'n');
    std::string long_comment = ";" + std::string(800, 'c');
    write_file(file, long_line + "\nkey=old " + long_comment + "\n");
    EXPECT_EQ(put_string(file.c_str(), "key", "new"), 0);
    EXPECT_EQ(read_file(file), long_line + "\nkey=new \t" + long_comment + "\n");
    // A long line is one line on reading, too: its tail is no entry of its own.
    std::string tricky = "a=" + std::string(1100, 'a') + "hidden=1";
    write_file(file, tricky + "\n");
    // "hidden=1" stands behind the first '=' of its line and is thus part of the value of "a".
    EXPECT_EQ(get(file, "hidden"), "<none>");
}

TEST_F(Params, RewriteThatCannotBeCompletedLeavesTheFileUntouched)
{
    std::string file = path();
    const std::string before = "; settings\na=1\nb=2 ; second\nc=3\n";
    // 32 bytes and 64 more, so 96. With a value of 40 characters the file grows to 72 bytes for
    // "b" and to 77 for "new", which fits. A value of 2000 does not fit in either place.
    const size_t limit = before.size() + 64;  // bytes a child may write
    struct {
        const char *key;
        size_t length;
        bool fits;
    } cases[] = {
        {"b", 2000, false},
        {"new", 2000, false},
        {"b", 40, true},
        {"new", 40, true},
    };
    for (auto c : cases) {
        write_file(file, before);
        std::string value(c.length, 'v');
        // A full file system, as a file-size limit shows it.
        std::string err;
        int status = testsupport::run_forked(
            [&] {
                // 2 differs from both results of the write, so a limit that could not be set is
                // not mistaken for a refusal.
                if (!testsupport::limit_file_size(limit))
                    return 2;
                return put_string(file.c_str(), c.key, value.c_str()) == 0 ? 0 : 1;
            },
            20000, err);
        if (c.fits) {
            EXPECT_EQ(status, 0) << c.key << " " << err;
            EXPECT_EQ(get(file, c.key), value);
            // The line behind the changed one has to survive too, which shows that the file was
            // written to its end.
            EXPECT_EQ(get(file, "c"), "3");
        } else {
            EXPECT_EQ(status, 1) << c.key;
            // The whole old text must be there, not just a readable file: after a failure no part
            // of the new text may remain.
            EXPECT_EQ(read_file(file), before) << c.key;
            // The error number differs between systems, so only the text around it is compared.
            EXPECT_NE(err.find("): cannot write file (errno="), std::string::npos) << err;
        }
    }
}

#ifndef VORNSIM_SANITIZED
// 256 MiB. The shift is done in off_t, which leaves room for larger sizes than int would.
constexpr off_t kHugeLine = off_t{256} << 20;
#else
constexpr off_t kHugeLine = off_t{64} << 20;  // sanitizers slow the reading down
#endif

TEST_F(Params, HugeLinesAndEndlessFilesNeitherExhaustMemoryNorThrow)
{
    // One line of zero bytes (a sparse file, so no disk space), then an entry.
    std::string file = path("huge.ini");
    // The leading newline ends the huge line, so "after" is an entry of its own.
    const std::string tail = "\nafter=found\n";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Writing far behind the end of an empty file leaves a hole that reads as zero bytes, here
        // the whole first line.
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), kHugeLine), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    // The limit on the address space would stay in force for the rest of the process, so the
    // reading is done in a child. Its exit code tells which step failed.
    testsupport::Forked reader([&] {
#ifndef VORNSIM_SANITIZED
        // Far less address space than the line would take if it were kept.
        long kb = testsupport::address_space_kb(getpid());
        // What the child uses already plus 192 MiB. The line alone has 256 MiB, so a reader that
        // collected it in memory would run out.
        rlim_t room = static_cast<rlim_t>(kb) * 1024 + (rlim_t{192} << 20);
        rlimit as{room, room};
        if (kb <= 0 || setrlimit(RLIMIT_AS, &as) != 0)
            return 2;
        // An endless file: the reading ends without an entry.
        char dflt[128];
        // /dev/zero never ends and never holds a newline. The call must give up by itself and
        // return the default.
        if (get_string("/dev/zero", "k", dflt, "dflt") != dflt || std::strcmp(dflt, "dflt") != 0)
            return 3;
#endif
        char buf[128];
        if (get_string(file.c_str(), "after", buf, nullptr) != buf || std::strcmp(buf, "found") != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(reader.wait(120000), 0);

    // A line that cannot be kept whole is never rewritten: the file stays.
    testing::internal::CaptureStderr();
    // Reading can skip a line that is too long, but a rewrite would have to put it back. The call
    // therefore refuses, even though the key it looks for is an ordinary line.
    EXPECT_EQ(put_string(file.c_str(), "after", "changed"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils: put_string(" + file + ",after,changed): OVERFLOW\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The huge line and the 13 bytes of the tail: nothing was cut off or added.
    EXPECT_EQ(st.st_size, kHugeLine + static_cast<off_t>(tail.size()));
    EXPECT_EQ(get(file, "after"), "found");
}

// Both directions are tried on a FIFO without a partner at the other end. Reading acts as if the
// file were missing, and writing fails with a message.
TEST_F(Params, OnlyRegularFilesAreParameterFiles)
{
    // A FIFO would block a reader for ever, and a writer would change its rights.
    std::string fifo = path("fifo.ini");
    // Rights other than the 0644 that put_string() gives to a new file, so that a change would
    // show at the end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Started before the child, which inherits the redirected stderr. Its message thus arrives in
    // the text read here.
    testing::internal::CaptureStderr();
    // A child, because an open that blocks would stop the test program itself; this way only the
    // waiting time runs out.
    testsupport::Forked child([&] {
        char buf[128];
        if (get_string(fifo.c_str(), "k", buf, "dflt") != buf || std::strcmp(buf, "dflt") != 0)
            return 1;
        if (get_string(fifo.c_str(), "k", buf, nullptr) != nullptr)
            return 2;
        return put_string(fifo.c_str(), "k", "v") == -1 ? 0 : 3;
    });
    EXPECT_EQ(child.wait(20000), 0);
    // The exact text also shows that the two reads before said nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils: put_string(" + fifo + ",k,v): cannot open file\n");
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Params, LinesWithNulBytesAreKeptByteForByte)
{
    std::string file = path();
    // A line whose key part holds a NUL is no entry of "k", even though its
    // text up to the NUL is.
    const std::string binary("bin\0ary=x\0y\nk\0junk=2\n", 21);
    // The binary text is given its length of 21 bytes, since a plain literal would end at its
    // first NUL.
    write_file(file, binary + "k=old\n");
    // The line "k\0junk=2" comes first in the file. A comparison that stopped at the NUL would
    // take it for "k" and return "2".
    EXPECT_EQ(get(file, "k"), "old");
    EXPECT_EQ(put_string(file.c_str(), "k", "new"), 0);
    EXPECT_EQ(read_file(file), binary + "k=new\n");
}

// A new key may only be added while the file holds fewer than 512 lines. With 512 the call refuses
// and leaves the file as it was; with 511 the key becomes the last line.
TEST_F(Params, FullFileWithoutTheKeyIsRefusedUnchanged)
{
    std::string file = path();
    std::string text;
    for (int i = 0; i < 512; ++i)
        text += numbered_line(i);
    write_file(file, text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_string(file.c_str(), "absent", "1"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils: put_string(" + file + ",absent,1): OVERFLOW\n");
    EXPECT_EQ(read_file(file), text);
    // One line less leaves room for the new key.
    std::string shorter = text.substr(0, text.rfind("k511="));
    write_file(file, shorter);
    EXPECT_EQ(put_string(file.c_str(), "absent", "1"), 0);
    EXPECT_EQ(read_file(file), shorter + "absent=1\n");
}

// The limit of 512 lines concerns new keys only. Here 701 lines are kept, since the key exists and
// no line is added.
TEST_F(Params, LargeFileKeepsAllLinesWhenTheKeyIsFound)
{
    std::string file = path();
    std::string head, tail;
    for (int i = 0; i < 700; ++i)
        (i < 300 ? head : tail) += numbered_line(i);
    write_file(file, head + "target=old\n" + tail);
    EXPECT_EQ(put_string(file.c_str(), "target", "new"), 0);
    EXPECT_EQ(read_file(file), head + "target=new\n" + tail);
    // Found beyond line 512 as well.
    EXPECT_EQ(put_string(file.c_str(), "k650", "x"), 0);
    EXPECT_EQ(get(file, "k650"), "x");
    // The last line of the file has to come through both rewrites.
    EXPECT_EQ(get(file, "k699"), "699");
}

// The file is not written anew between the refused entries, so one comparison after the loop
// covers them all. What counts here is that each refusal says something.
TEST_F(Params, WriteFailuresAreReported)
{
    std::string file = path();
    write_file(file, "a=1\n");
    struct {
        const char *key, *value;
    } bad[] = {
        {"x=y", "1"},        {"semi;colon", "1"},  {"", "1"},     {"   ", "1"}, {"k", "a;b"},
        {"k", "two\nlines"}, {"line\nbreak", "1"}, {"k", "cr\r"},
    };
    for (auto c : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(put_string(file.c_str(), c.key, c.value), -1) << c.key << " " << c.value;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(read_file(file), "a=1\n");

    // put_string() creates a missing file but not the folders above it.
    std::string missing = dir_.file("no/such/dir.ini");
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_string(missing.c_str(), "k", "v"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils: put_string(" + missing + ",k,v): cannot open file\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_long(missing.c_str(), "k", 1), -1);
    EXPECT_EQ(put_double(missing.c_str(), "k", 1.0, 2), -1);
    // The text does not matter here, but the call ends the capture and gives stderr back.
    testing::internal::GetCapturedStderr();
}

// Each writer adds 30 keys of its own and keeps rewriting one shared entry. Each call reads the
// file and writes it back whole, so a writer working from an old copy would wipe out keys the
// others have added meanwhile.
TEST_F(Params, ConcurrentWritersLoseNoKey)
{
    std::string file = path("shared.ini");
    write_file(file, "; shared settings\n");
    const int kProcesses = 4, kKeys = 30;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                std::string key = std::string("p").append(std::to_string(p)).append("k").append(std::to_string(i));
                // The value names its writer and step: process 2 at step 7 stores 2007. A value
                // under a wrong key would be noticed.
                failures += put_long(file.c_str(), key.c_str(), p * 1000 + i) != 0;
                // Rewrite an entry that all writers share, too.
                failures += put_long(file.c_str(), "common", i) != 0;
            }
            // The failures are passed on as the exit status, since the child's memory is not seen
            // by the parent. _exit() also keeps the child from running on into the parent's
            // checks.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kKeys; ++i) {
            std::string key = std::string("p").append(std::to_string(p)).append("k").append(std::to_string(i));
            EXPECT_EQ(get_long(file.c_str(), key.c_str(), -1), p * 1000 + i) << key;
        }
    std::string text = read_file(file);
    // 122 lines: the comment, 4 * 30 keys and a single "common". Two writers that both added the
    // shared entry would make it more.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + kProcesses * kKeys + 1);
    // Each writer stores 0 to 29 in rising order. Whoever writes last in the end is writing its
    // own last value, so 29 must remain.
    EXPECT_EQ(get_long(file.c_str(), "common", -1), kKeys - 1);
}

// Puts an environment variable back at the end of the block, also when a failed assertion leaves
// the test early.
class EnvGuard {
public:
    explicit EnvGuard(const char *name) : name_(name)
    {
        const char *v = std::getenv(name);
        // Copied, because the text behind getenv() may change with the next setenv().
        if (v)
            saved_ = v;
    }
    ~EnvGuard()
    {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Kept as a pointer only, so the name has to outlive the guard, as a string literal does.
    const char *name_;
    // Empty when the variable was not set, which differs from being set to an empty text: the
    // destructor removes it in the first case.
    std::optional<std::string> saved_;
};

// ini_path() takes the folder from the given variable, then from HOME, then ".". set_path() looks
// at HOME and "." only and puts a dot before the name. The folders need not exist, as only texts
// are built.
TEST(ParamPaths, DirectoriesFromEnvironment)
{
    // The guards have to be made before the variables are removed, or they would save the changed
    // state.
    EnvGuard home("HOME"), dir("VORNSIM_T_INIDIR");
    char buf[256];
    unsetenv("HOME");
    unsetenv("VORNSIM_T_INIDIR");
    EXPECT_STREQ(set_path(buf, "settings"), "./.settings");
    EXPECT_STREQ(ini_path(buf, "VORNSIM_T_INIDIR", "a.ini"), "./a.ini");
    setenv("HOME", "/home/obs", 1);
    EXPECT_STREQ(set_path(buf, "settings"), "/home/obs/.settings");
    EXPECT_STREQ(ini_path(buf, "VORNSIM_T_INIDIR", "a.ini"), "/home/obs/a.ini");
    // HOME is still set here, so this shows that the given variable comes first.
    setenv("VORNSIM_T_INIDIR", "/etc/vorn", 1);
    EXPECT_STREQ(ini_path(buf, "VORNSIM_T_INIDIR", "a.ini"), "/etc/vorn/a.ini");
}

// std::endian is known at compile time, which makes it an independent measure for the function's
// result of 1 or 0.
TEST(ByteOrder, MatchesTheMachine) { EXPECT_EQ(is_bigendian(), std::endian::native == std::endian::big ? 1 : 0); }

}  // namespace
