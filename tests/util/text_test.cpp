// Text, number and clock helpers.
#include "util/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Text, CutSpaces)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {" ", ""},
        {"\t", ""},
        {"   ", ""},
        {"x", "x"},
        {"  a b  ", "a b"},
        {"\t\n key = v \r\n", "key = v"},
        {"ab ", "ab"},
        {" ab", "ab"},
    };
    for (auto c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        // Comparing the returned pointer with the buffer pins two rules at once: the trimming is
        // done in place, and the remaining text starts at the buffer's first byte, even when
        // leading blanks were removed.
        EXPECT_EQ(cut_spaces(buf), buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
}

TEST(Text, ExtendAndCase)
{
    char buf[16] = "ab";
    // The number is the total length to reach, not a count to add: "ab" gets three dots to make 5.
    // The calls build on each other, so the next one, asking for 1, meets a text already longer
    // and must leave it whole. A negative length likewise changes nothing.
    EXPECT_STREQ(extend(buf, '.', 5), "ab...");
    EXPECT_STREQ(extend(buf, '-', 1), "ab...");
    char empty[8] = "";
    EXPECT_STREQ(extend(empty, '*', 3), "***");
    EXPECT_STREQ(extend(empty, '*', -4), "***");
    char mixed[] = "He-Ar 7x";
    EXPECT_STREQ(uppercase(mixed), "HE-AR 7X");
    EXPECT_STREQ(lowercase(mixed), "he-ar 7x");
}

TEST(Text, PathPieces)
{
    // The root name loses only its last suffix, so "run.2016.fits" keeps ".2016". The dot in
    // "a/b/c.d/e" belongs to a directory and cuts nothing, while the leading dot of ".hidden" does
    // count as a suffix and leaves an empty root. "/x" and "x" both give an empty directory.
    struct {
        const char *path, *file, *root, *dir;
    } cases[] = {
        {"/data/run.2016.fits", "run.2016.fits", "run.2016", "/data"},
        {"/x", "x", "x", ""},
        {"x", "x", "x", ""},
        {"dir/", "", "", "dir"},
        {"a/b/c.d/e", "e", "e", "a/b/c.d"},
        {"", "", "", ""},
        {"/", "", "", ""},
        {".hidden", ".hidden", "", ""},
    };
    for (auto c : cases) {
        char buf[64];
        EXPECT_STREQ(extract_filename(buf, c.path), c.file) << c.path;
        EXPECT_STREQ(extract_rootname(buf, c.path), c.root) << c.path;
        EXPECT_STREQ(extract_pathname(buf, c.path), c.dir) << c.path;
    }
    // The destination may be the path itself.
    char same[] = "/a/b/name.ext";
    EXPECT_STREQ(extract_rootname(same, same), "name");
}

TEST(Text, FormatsIntoCallerBuffer)
{
    // The widest result below is 400 characters plus the terminating zero, so the array must stay
    // larger than that.
    char buf[512];
    EXPECT_EQ(ltos(buf, "%ld", -9000000000L), buf);
    EXPECT_STREQ(buf, "-9000000000");
    EXPECT_STREQ(ltos(buf, "%08lx", 255L), "000000ff");
    EXPECT_STREQ(ftos(buf, "%.3f", 3.14159), "3.142");
    EXPECT_STREQ(ftos(buf, "%e", 0.0), "0.000000e+00");
    // The caller's buffer is the only limit: nothing is cut.
    EXPECT_EQ(std::string(ftos(buf, "%400.1f", 1.0)), std::string(397, ' ') + "1.0");
    EXPECT_EQ(std::string(ltos(buf, "%300ld", 7L)), std::string(299, ' ') + "7");
}

TEST(Text, NameTables)
{
    // The empty string ends the table and is no entry itself, which is why looking up "" gives -1.
    // Matching ignores case but not a trailing blank.
    const char *lamps[] = {"H-C", "Neon", "HeAr", ""};
    struct {
        const char *text;
        int n;
    } lookups[] = {
        {"NEON", 1}, {"h-c", 0}, {"HeAr", 2}, {"x", -1}, {"", -1}, {"Neon ", -1},
    };
    for (auto c : lookups)
        EXPECT_EQ(str2int(c.text, lamps), c.n) << c.text;
    // Index 3 is the end marker and 99 lies far behind it, so the lookup has to walk to the marker
    // instead of indexing directly.
    struct {
        int n;
        const char *text;
    } names[] = {{0, "H-C"}, {2, "HeAr"}, {3, "?"}, {-1, "?"}, {99, "?"}};
    for (auto c : names) {
        char buf[16];
        EXPECT_EQ(int2str(c.n, lamps, buf), buf);
        EXPECT_STREQ(buf, c.text) << c.n;
    }
    const char *none[] = {""};
    char buf[4];
    EXPECT_EQ(str2int("", none), -1);
    EXPECT_STREQ(int2str(0, none, buf), "?");
}

TEST(Numbers, SortsInclusiveRanges)
{
    // Both bounds are inclusive: sorting 1..3 of {5, 3, 9, 1, 7} orders 3, 9, 1 and leaves the 5
    // and the 7 alone. A first index above the last means an empty range.
    struct Case {
        std::vector<int32_t> in;
        int first, last;
        std::vector<int32_t> out;
    };
    Case cases[] = {
        {{5, 3, 9, 1, 7}, 0, 4, {1, 3, 5, 7, 9}},
        {{5, 3, 9, 1, 7}, 1, 3, {5, 1, 3, 9, 7}},
        {{4}, 0, 0, {4}},
        {{2, 1}, 1, 0, {2, 1}},
        {{7, 7, 7, 7}, 0, 3, {7, 7, 7, 7}},
        {{3, -2, 3, -2, 0, INT32_MIN, INT32_MAX}, 0, 6, {INT32_MIN, -2, -2, 0, 3, 3, INT32_MAX}},
    };
    for (auto &c : cases) {
        q_sort(c.in.data(), c.first, c.last);
        EXPECT_EQ(c.in, c.out);
    }
    // The tiny -1e-300 must still come before 0.0, which a comparison that cut the difference to
    // an integer would miss.
    std::vector<double> d = {2.5, -1.0, 2.5, 0.0, 1e300, -1e-300};
    d_sort(d.data(), 0, 5);
    EXPECT_EQ(d, (std::vector<double>{-1.0, -1e-300, 0.0, 2.5, 2.5, 1e300}));

    // A large shuffled array comes out in order (and the recursion stays shallow).
    std::vector<int32_t> big(20000);
    // 7919 shares no factor with 20000, so each value in 0..19999 occurs exactly once and the
    // sorted element i must equal i.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<int32_t>((i * 7919) % 20000);
    q_sort(big.data(), 0, static_cast<int>(big.size()) - 1);
    for (size_t i = 0; i < big.size(); ++i)
        ASSERT_EQ(big[i], static_cast<int32_t>(i));
}

TEST(Numbers, RoundHalvesUpwards)
{
    // Halves go towards plus infinity, not away from zero: -2.5 gives -2, where std::round would
    // give -3. Scaling by 400 digits overflows a double, and the value must then come back
    // unchanged.
    struct {
        double v;
        int digits;
        double out;
    } cases[] = {
        {2.345, 2, 2.35},    {-2.5, 0, -2.0}, {2.5, 0, 3.0},       {-2.51, 0, -3.0},    {1.23456, -1, 1.0},
        {1.23456, 3, 1.235}, {0.0, 4, 0.0},   {1e300, 400, 1e300}, {123.456, 1, 123.5},
    };
    for (auto c : cases)
        EXPECT_DOUBLE_EQ(my_round(c.v, c.digits), c.out) << c.v << " " << c.digits;
}

TEST(Numbers, WrapIntoRanges)
{
    // The low end belongs to the range and the high end does not, so 360 becomes 0. In -12..12 the
    // width is 24, and 13 becomes 13 - 24 = -11.
    struct {
        double v, low, high, out;
    } mod[] = {
        {370, 0, 360, 10}, {-10, 0, 360, 350}, {360, 0, 360, 0},   {0, 0, 360, 0}, {725, 0, 360, 5},
        {25, 0, 24, 1},    {5, -12, 12, 5},    {13, -12, 12, -11}, {5, 10, 0, 5},  // low above high: unchanged
        {5, 3, 3, 5},  // empty range: unchanged, and no endless loop
    };
    for (auto c : mod)
        EXPECT_DOUBLE_EQ(modulo(c.v, c.low, c.high), c.out) << c.v << " " << c.low << " " << c.high;
    // Neighbouring doubles near 1e20 are 16384 apart, so subtracting 360 again and again would
    // never change the value. Only the range of the result is checked.
    double far = modulo(1e20, 0, 360);
    EXPECT_GE(far, 0.0);
    EXPECT_LT(far, 360.0);
    EXPECT_TRUE(std::isnan(modulo(INFINITY, 0, 360)));
    EXPECT_TRUE(std::isnan(modulo(NAN, 0, 360)));

    // The result lies above minus half the period and at most at plus half: -180 turns into 180,
    // and 540 - 360 gives 180.
    struct {
        double v, period, out;
    } neg[] = {
        {190, 360, -170}, {180, 360, 180}, {-180, 360, 180}, {-190, 360, 170},
        {540, 360, 180},  {5, 0, 5},       {5, -360, 5},  // no period: unchanged
    };
    for (auto c : neg)
        EXPECT_DOUBLE_EQ(modneg(c.v, c.period), c.out) << c.v << " " << c.period;

    // Values past the limit are folded back, not wrapped: 100 with limit 90 gives 180 - 100 = 80,
    // and the negative side mirrors this.
    struct {
        double v, limit, out;
    } top[] = {
        {100, 90, 80}, {-100, 90, -80}, {50, 90, 50}, {-90, 90, -90},
        {90, 90, 90},  {5, 0, 0},       {-5, 0, 0},   {0, 0, 0},  // limit 0: only 0 lies within
    };
    for (auto c : top)
        EXPECT_DOUBLE_EQ(modtop(c.v, c.limit), c.out) << c.v << " " << c.limit;
}

TEST(Numbers, MinMaxPreferTheSecondWhenUnordered)
{
    EXPECT_EQ(dmin(1, 2), 1);
    EXPECT_EQ(dmax(1, 2), 2);
    // A comparison with NaN is false, so the second argument is returned whichever of the two is
    // NaN.
    EXPECT_TRUE(std::isnan(dmin(1, NAN)));
    EXPECT_EQ(dmin(NAN, 1), 1);
    EXPECT_EQ(dmax(NAN, 1), 1);
    EXPECT_TRUE(std::signbit(dmin(0.0, -0.0)));  // equal: the second
}

TEST(Numbers, Photometry)
{
    // The second argument is the flux at magnitude 0. Five magnitudes are a factor of 100, hence
    // 100 / 100 = 1.
    EXPECT_NEAR(mag2flux(5, 100), 1.0, 1e-12);
    EXPECT_NEAR(flux2mag(1, 100), 5.0, 1e-12);
    EXPECT_NEAR(mag2flux(flux2mag(37.5, 1000), 1000), 37.5, 1e-9);
    EXPECT_NEAR(peak2flux(1, 2), 4.532, 1e-12);
    EXPECT_NEAR(flux2peak(4.532, 2, 1), 1.0, 1e-12);
    // Halving the third argument quarters the peak, as it enters squared.
    EXPECT_NEAR(flux2peak(4.532, 2, 0.5), 0.25, 1e-12);
}

TEST(Clocks, CorrectionsAndDurations)
{
    time_t before = time(nullptr);
    time_t corrected = cor_time(10);
    double d = cor_time_d(0);
    double w = wall_time();
    double w5 = walltime(5);
    time_t after = time(nullptr);
    EXPECT_GE(corrected, before - 10);
    EXPECT_LE(corrected, after - 10);
    EXPECT_GE(d, static_cast<double>(before));
    // time() drops the fraction of a second that this reading may carry, so the upper bound needs
    // one second more.
    EXPECT_LT(d, static_cast<double>(after) + 1.0);
    EXPECT_NEAR(w - w5, 5.0, 1.0);

    struct {
        timeval a, b;
        float out;
    } diffs[] = {
        {{1, 500000}, {3, 250000}, 1.75f},
        {{3, 250000}, {1, 500000}, -1.75f},
        {{7, 0}, {7, 0}, 0.0f},
    };
    // The result is the second time minus the first: 3.25 - 1.5 = 1.75.
    for (auto c : diffs)
        EXPECT_FLOAT_EQ(diff_tp(&c.a, &c.b), c.out);
}

TEST(Clocks, FloatTimeIsLocal)
{
    setenv("TZ", "ABC-2", 1);  // two hours east of Greenwich
    tzset();
    // 2016-09-12 11:45:18 UT is 13:45:18 here.
    EXPECT_NEAR(float_time(1473638400 + 11 * 3600 + 45 * 60 + 18), 13.755f, 1e-4);
}

TEST(Clocks, TimeStr)
{
    // Fractions are dropped, not rounded, and hours run past 24. A negative time takes the next
    // lower hour and counts forward from it: -1 is hour -1 plus 59:59.
    struct {
        double seconds;
        const char *text;
    } cases[] = {
        {3725.9, "01:02:05"}, {90000, "25:00:00"}, {0, "00:00:00"},   {-1, "-1:59:59"},
        {59.999, "00:00:59"}, {1e300, "00:00:00"}, {NAN, "00:00:00"},
    };
    for (auto c : cases) {
        char buf[24];
        EXPECT_EQ(time_str(buf, c.seconds), buf);
        EXPECT_STREQ(buf, c.text) << c.seconds;
    }
}

}  // namespace
