// Astronomical calculations, through the public header only.
#include "util/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// 2016-09-12 00:00:00 UT and 2000-01-01 12:00:00 UT.
constexpr time_t k20160912 = 1473638400;
constexpr time_t kJ2000 = 946728000;

void set_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

TEST(Sexagesimal, RightAscensionTexts)
{
    char buf[32];
    struct {
        double ra;
        int decimals;
        char sep;
        const char *text;
    } cases[] = {
        {12.5, 1, ':', " 12:30:00.0"},      {23.99999, 1, ':', " 00:00:00.0"}, {5.123456, 1, ':', " 05:07:24.4"},
        {5.123456, 2, ' ', " 05 07 24.44"}, {25.5, 1, ':', " 01:30:00.0"},     {-1.5, 1, ':', " -2:30:00.0"},
        {0.0, 0, ':', " 00:00:00"},         {1.99999, 0, ':', " 02:00:00"},    {1.9999999, 3, ':', " 02:00:00.000"},
        {10.0, -3, ':', " 10:00:00"},  // negative decimals count as none
    };
    for (auto c : cases)
        EXPECT_STREQ(alpha_str3(buf, c.ra, c.decimals, c.sep), c.text) << c.ra << " " << c.decimals;
    EXPECT_STREQ(alpha_str2(buf, 5.123456, 2), " 05:07:24.44");
    EXPECT_STREQ(alpha_str(buf, 12.5), " 12:30:00.0");
}

TEST(Sexagesimal, DeclinationTexts)
{
    char buf[32];
    struct {
        double dec;
        int decimals;
        const char *text;
    } cases[] = {
        {-0.5, 1, "-00:30:00.0"},     {0.0, 1, "+00:00:00.0"},    {89.999999, 1, "+90:00:00.0"},
        {123.5, 1, "+123:30:00.0"},   {-12.3456, 0, "-12:20:44"}, {10.9999999, 2, "+11:00:00.00"},
        {-45.25, 3, "-45:15:00.000"},
    };
    for (auto c : cases)
        EXPECT_STREQ(delta_str2(buf, c.dec, c.decimals), c.text) << c.dec << " " << c.decimals;
    EXPECT_STREQ(delta_str3(buf, -12.3456, 0, ' '), "-12 20 44");
    EXPECT_STREQ(delta_str(buf, -0.5), "-00:30:00.0");
}

TEST(Sexagesimal, TextsAreNeverCutAndDecimalsGoUpTo17)
{
    char buf[400];
    struct {
        double dec;
        int decimals;
        std::string text;
    } cases[] = {
        {-12.5, 12, "-12:30:00.000000000000"},
        {1.5, 17, "+01:30:00.00000000000000000"},
        {1.5, 1000000, "+01:30:00.00000000000000000"},  // clamped, not formatted for minutes
        {1e30, 0, "+1000000000000000019884624838656:00:00"},
    };
    for (auto &c : cases)
        EXPECT_EQ(std::string(delta_str3(buf, c.dec, c.decimals, ':')), c.text) << c.dec << " " << c.decimals;
    EXPECT_EQ(std::string(alpha_str3(buf, 5.123456, 11, ' ')), " 05 07 24.44160000000");
    // A whole part of 6 characters with 17 decimals fills 32 bytes exactly.
    EXPECT_EQ(strlen(alpha_str3(buf, -99998.5, 17, ':')), 31u);
}

TEST(Sexagesimal, ReadingTexts)
{
    struct {
        const char *text;
        double ra;
    } alphas[] = {
        {"25:00:00", 1.0},   {"-1 0 0", 23.0}, {"12 30", 12.5},
        {"12:30:36", 12.51}, {"", 0.0},        {"junk", 0.0},
        {"24", 0.0},         {"inf", 0.0},     {"1e30", std::fmod(1e30, 24.0)},
    };
    for (auto c : alphas)
        EXPECT_NEAR(d_alpha(c.text), c.ra, 1e-9) << c.text;
    struct {
        const char *text;
        double dec;
    } deltas[] = {
        {"-00:30:00", -0.5}, {"100 0 0", 10.0}, {"-12:20:44", -(12 + 20 / 60.0 + 44 / 3600.0)},
        {"45 -30", -45.5},   {"+10:30", 10.5},  {"180", 90.0},
        {"nan 30", 0.5},
    };
    for (auto c : deltas)
        EXPECT_NEAR(d_delta(c.text), c.dec, 1e-9) << c.text;
    // Far beyond the range the result still ends within it.
    double far = d_delta("1e300");
    EXPECT_GT(far, 0.0);
    EXPECT_LE(far, 90.0);
}

TEST(Time, SiderealTime)
{
    EXPECT_NEAR(get_sidereal(k20160912, 0.0), 84343.0, 1e-6);
    EXPECT_NEAR(get_sidereal(kJ2000, 0.0), 67311.0, 1e-6);
    EXPECT_NEAR(get_sidereal(k20160912, -70.7), 67375.0, 0.01);
    EXPECT_NEAR(get_sidereal(k20160912, 15.0), 84343.0 + 3600.0 - 86400.0, 1e-6);
    // Times after 2038 need more than 32 bits of sidereal seconds:
    // 2040-01-01 00:00 UT and 2100-01-01 00:00 UT.
    EXPECT_NEAR(get_sidereal(2208988800, 0.0), 24066.0, 1e-6);
    double s2100 = get_sidereal(4102444800, 0.0);
    EXPECT_GE(s2100, 0.0);
    EXPECT_LT(s2100, 86400.0);
    // The mean sidereal time at 0h UT on 2100-01-01 is about 6h 41m.
    EXPECT_NEAR(s2100 / 3600.0, 6.69, 0.03);
    EXPECT_NEAR(get_ha(k20160912, 0.0, 20.0), 84343.0 / 3600.0 - 20.0, 1e-9);
    EXPECT_NEAR(get_telaz(k20160912, 0.0, 20.0), 15.0 * (84343.0 / 3600.0 - 20.0), 1e-9);
}

TEST(Time, EpochsSecondsAndNights)
{
    EXPECT_NEAR(get_epoch(1467417600), 2016.5, 1e-12);            // 2016-07-02 00:00 UT
    EXPECT_NEAR(get_epoch(1420113600), 2015 + 0.5 / 365, 1e-12);  // 2015-01-01 12:00 UT
    EXPECT_NEAR(get_epoch(1420113600 + 90), 2015 + (0.5 + 90 / 86400.0) / 365, 1e-12);
    // Century years are leap years only when divisible by 400.
    struct {
        time_t t;
        double epoch;
    } centuries[] = {
        {4107542400, 2100 + 59.0 / 365},   // 2100-03-01 00:00 UT, no 29 February
        {4133937600, 2100 + 364.5 / 365},  // 2100-12-31 12:00 UT
        {951868800, 2000 + 60.0 / 366},    // 2000-03-01 00:00 UT, a leap year
    };
    for (auto c : centuries)
        EXPECT_NEAR(get_epoch(c.t), c.epoch, 1e-12) << c.t;
    double now = get_epoch(0);
    EXPECT_GT(now, 2016.0);
    EXPECT_LT(now, 2200.0);
    EXPECT_EQ(get_uts(k20160912 + 13 * 3600 + 45 * 60 + 10), 49510);
    EXPECT_EQ(get_uts(k20160912), 0);

    char buf[16];
    set_tz("UTC0");
    EXPECT_STREQ(get_night(buf, k20160912 + 86400 + 3 * 3600), "12Sep2016");
    EXPECT_STREQ(get_night(buf, k20160912 + 86400 + 13 * 3600), "13Sep2016");
    set_tz("CLT4");  // four hours west: local 03:00 is 07:00 UT
    EXPECT_STREQ(get_night(buf, k20160912 + 86400 + 7 * 3600), "12Sep2016");
    EXPECT_STREQ(get_night(buf, k20160912 + 86400 + 17 * 3600), "13Sep2016");
    EXPECT_EQ(strlen(get_night(buf, 0)), 9u);
}

TEST(Site, Airmass)
{
    // 10 degrees above the horizon: 5.6405 in a homogeneous atmosphere whose
    // height is 1/750 of the Earth's radius (sec z would give 5.759).
    EXPECT_NEAR(get_airmass(90.0, 10.0, 0.0), 5.6405, 1e-4);
    EXPECT_NEAR(get_airmass(10.0, 90.0, 0.0), 5.6405, 1e-4);
    // In the zenith, for any latitude (rounding must not put it below the horizon).
    for (double lat : {-89.0, -70.0, -24.6, -10.3, 0.0, 19.8, 28.7567, 37.2, 52.38, 64.1})
        EXPECT_NEAR(get_airmass(lat, lat, 0.0), 1.0, 1e-9) << lat;
    EXPECT_NEAR(get_airmass(0.0, 0.0, 4.0), 1.996, 0.002);  // zenith distance 60
    EXPECT_DOUBLE_EQ(get_airmass(0.0, 0.0, 12.0), 9.999);
    EXPECT_DOUBLE_EQ(get_airmass(-24.6, 70.0, 0.0), 9.999);
    EXPECT_DOUBLE_EQ(get_airmass(0.0, 0.0, 5.999), 9.999);  // just above the horizon, capped
    EXPECT_NEAR(get_airmass(-30, -24.6, 1.0), get_airmass(-24.6, -30, 1.0), 1e-12);
}

TEST(Site, ParallacticAngleAndZenithDistance)
{
    EXPECT_NEAR(get_pa(1.0, -30.0, -24.6), 71.53, 0.01);
    EXPECT_NEAR(get_pa(-1.0, -30.0, -24.6), -71.53, 0.01);
    EXPECT_NEAR(get_pa(0.0, -30.0, -24.6), 0.0, 1e-9);
    EXPECT_NEAR(get_pa(0.0, -10.0, -24.6), 180.0, 1e-9);
    EXPECT_NEAR(get_zd(0.0, -30.0, -24.6), 5.4, 1e-9);
    EXPECT_NEAR(get_zd(0.0, 0.0, 0.0), 0.0, 1e-9);
    EXPECT_NEAR(get_zd(6.0, 0.0, 0.0), 90.0, 1e-9);
    EXPECT_NEAR(get_zd(12.0, -30.0, -24.6), 180.0 - 54.6, 1e-9);
    for (double ha : {-3.0, -0.5, 0.5, 2.0})
        EXPECT_NEAR(get_rt(ha, -30.0, -24.6), -get_pa(ha, -30.0, -24.6) - get_zd(ha, -30.0, -24.6), 1e-12);
}

double folded(double d)
{
    while (d > 180.0)
        d -= 360.0;
    while (d <= -180.0)
        d += 360.0;
    return d;
}

TEST(Site, RatesFoldJumpsAcross180)
{
    struct {
        double ha, dec;
    } cases[] = {{0.0, -30.0}, {1.0, -30.0}, {0.0, -20.0}, {0.02, -24.0}, {-3.0, 10.0}};
    for (auto c : cases) {
        double h1 = c.ha - 1.0 / 12.0, h2 = c.ha + 1.0 / 12.0;
        double pa = get_parate(c.ha, c.dec, -24.6);
        double rt = get_rtrate(c.ha, c.dec, -24.6);
        EXPECT_NEAR(pa, folded(get_pa(h2, c.dec, -24.6) - get_pa(h1, c.dec, -24.6)) * 6.0, 1e-9);
        EXPECT_NEAR(rt, folded(get_rt(h2, c.dec, -24.6) - get_rt(h1, c.dec, -24.6)) * 6.0, 1e-9);
        EXPECT_LE(std::fabs(pa), 1080.0);
        EXPECT_LE(std::fabs(rt), 1080.0);
    }
    // Passing north of the zenith the angle goes from near -180 to near 180:
    // the rate is the short way round, not some 2000 degrees per hour.
    EXPECT_LT(std::fabs(get_parate(0.0, -20.0, -24.6)), 200.0);
}

TEST(Site, ElevationFromClock)
{
    double ra = get_sidereal(k20160912, -70.7) / 3600.0;  // on the meridian
    EXPECT_NEAR(get_telel(k20160912, -70.7, -24.6, ra, -24.6), 90.0, 1e-6);
    EXPECT_NEAR(get_telel(k20160912, -70.7, -24.6, ra, -54.6), 60.0, 1e-6);
    EXPECT_DOUBLE_EQ(get_telel(k20160912, -70.7, -24.6, ra, 80.0), 0.0);
    EXPECT_DOUBLE_EQ(get_telel(k20160912, -70.7, -24.6, ra + 12.0, -10.0), 0.0);
}

TEST(Site, HorizontalAndEquatorialRoundTrip)
{
    const double lat = -24.6;
    struct {
        double sidereal, ra, dec;
    } cases[] = {
        {36000.0, 8.0, -40.0},
        {36000.0, 11.0, -10.0},
        {3600.0, 23.5, -60.0},
        {80000.0, 20.0, 5.0},
    };
    for (auto c : cases) {
        double alt = 0, az = 0, ra = 0, dec = 0;
        get_altaz(c.sidereal, lat, c.ra, c.dec, &alt, &az);
        EXPECT_GE(az, 0.0);
        EXPECT_LE(az, 360.0);
        EXPECT_NEAR(alt, 90.0 - get_zd(c.sidereal / 3600.0 - c.ra, c.dec, lat), 1e-9);
        get_radec(c.sidereal, lat, alt, az, &ra, &dec);
        EXPECT_NEAR(ra, c.ra, 1e-9) << c.ra;
        EXPECT_NEAR(dec, c.dec, 1e-9) << c.dec;
    }
    double alt = 0, az = 0;
    get_altaz(36000.0, lat, 10.0, -30.0, &alt, &az);  // on the meridian, south of the zenith
    EXPECT_NEAR(az, 180.0, 1e-9);
    EXPECT_NEAR(alt, 84.6, 1e-9);
    get_altaz(36000.0, lat, 10.0, lat, &alt, &az);  // in the zenith: a number, not NaN
    EXPECT_NEAR(alt, 90.0, 1e-6);
    // The altitude is kept away from the zenith and the horizon.
    double ra = -1, dec = -1;
    get_radec(36000.0, lat, 90.0, 360.0, &ra, &dec);
    EXPECT_NEAR(ra, 10.0, 1e-9);
    EXPECT_NEAR(dec, lat + 0.1, 1e-9);
    get_radec(36000.0, lat, -5.0, -720.0, &ra, &dec);
    EXPECT_NEAR(ra, 10.0, 1e-9);
    EXPECT_NEAR(dec, lat + 89.9, 1e-9);
}

TEST(Precession, EqualEpochsAndFiftyYears)
{
    double ra = 0, dec = 0;
    precess(5.5, -24.6, 2000.0, 2000.0, &ra, &dec);
    EXPECT_EQ(ra, 5.5);
    EXPECT_EQ(dec, -24.6);
    // At ra 0, dec 0 the annual precession is m = 3.07 s in right ascension
    // and n = 20.04" in declination.
    precess(0.0, 0.0, 1950.0, 2000.0, &ra, &dec);
    EXPECT_NEAR(ra * 3600.0, 50 * 3.0735, 0.5);
    EXPECT_NEAR(dec * 3600.0, 50 * 20.043, 3.0);
    // And back again.
    double ra2 = 0, dec2 = 0;
    precess(ra, dec, 2000.0, 1950.0, &ra2, &dec2);
    EXPECT_NEAR(modneg(ra2 * 15.0, 360.0), 0.0, 1e-5);
    EXPECT_NEAR(dec2, 0.0, 1e-5);
    // Results stay in 0 up to 24 hours; the pole gives numbers, not NaN.
    precess(23.999, 10.0, 1950.0, 2000.0, &ra, &dec);
    EXPECT_GE(ra, 0.0);
    EXPECT_LT(ra, 24.0);
    precess(0.0, 90.0, 1950.0, 2000.0, &ra, &dec);
    EXPECT_FALSE(std::isnan(ra));
    EXPECT_FALSE(std::isnan(dec));
}

}  // namespace
