// Sidereal time, epochs, nights and positions of objects for a site.
#include "util/utils.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

constexpr double kDeg = 57.29577951308232;  // degrees per radian

double sind(double deg) { return std::sin(deg / kDeg); }
double cosd(double deg) { return std::cos(deg / kDeg); }
// Rounding can push a sine or cosine built from products just beyond +-1,
// where the inverse functions give not-a-number.
double clamp_unit(double x) { return x > 1.0 ? 1.0 : x < -1.0 ? -1.0 : x; }

// Cosine of the zenith distance.
double cos_zenith(double a, double b, double ha_hours)
{
    // The spherical cosine rule, with 15 degrees to an hour of hour angle. Latitude and
    // declination can be swapped without changing the result.
    return sind(a) * sind(b) + cosd(a) * cosd(b) * cosd(15.0 * ha_hours);
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Difference of two angles in degrees folded into (-180, 180], per hour over
// the ten minutes between the two readings.
double rate(double before, double after) { return modneg(after - before, 360.0) * 6.0; }

}  // namespace

// Takes the longitude in degrees, positive to the east, and returns local sidereal time in
// seconds, not hours. At t 0 the count is 24055; longitude 15 adds one hour, giving 27655.
double get_sidereal(time_t t, double longitude)
{
    // 64-bit count of sidereal seconds, so times after 2037 stay correct.
    auto sidereal = static_cast<int64_t>(static_cast<double>(t) * 1.0027379092558308 + 24055.77);
    double hours = static_cast<double>(sidereal % 86400) * 24.0 / 86400.0;
    return modulo(hours + longitude / 15.0, 0.0, 24.0) * 3600.0;
}

double get_epoch(time_t t)
{
    bool now = t == 0;
    if (now)
        t = cor_time(0);
    struct tm parts {};
    if (gmtime_r(&t, &parts) == nullptr)
        return 0.0;
    int year = parts.tm_year + 1900;
    double days = leap_year(year) ? 366.0 : 365.0;
    double f = parts.tm_yday + parts.tm_hour / 24.0;
    if (!now)
        f += parts.tm_min / 1440.0 + parts.tm_sec / 86400.0;
    return year + f / days;
}

int get_uts(time_t t)
{
    struct tm parts {};
    if (gmtime_r(&t, &parts) == nullptr)
        return 0;
    return parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

char *get_night(char *buf, time_t t)
{
    if (buf == nullptr)
        return nullptr;
    if (t == 0)
        t = cor_time(0);
    t -= 43200;
    struct tm parts {};
    if (localtime_r(&t, &parts) == nullptr || std::strftime(buf, 16, "%d%b%Y", &parts) == 0)
        buf[0] = '\0';
    return buf;
}

// Hours, not folded: sidereal time 1 h and right ascension 23 h give -22, not 2. The sines and
// cosines it feeds are periodic, so they do not mind.
double get_ha(time_t t, double longitude, double ra) { return get_sidereal(t, longitude) / 3600.0 - ra; }

double get_airmass(double lat, double dec, double ha)
{
    // Above 1 only by rounding (an object in the zenith): that is the zenith.
    double c = std::fmin(cos_zenith(lat, dec, ha), 1.0);
    // An object below the horizon gets the same value that caps the result near it.
    if (!(c >= 0.0))
        return 9.999;
    // Path length through a uniform shell around a sphere of radius 750 shell thicknesses. In the
    // zenith x is 750 and the root of 564001 is 751, so the airmass is exactly 1.
    double x = 750.0 * c;
    double airmass = std::sqrt(x * x + 2.0 * 750.0 + 1.0) - x;
    return airmass > 9.999 ? 9.999 : airmass;
}

double get_pa(double ha, double dec, double lat)
{
    double h = 15.0 * ha;
    double c = sind(lat) * sind(dec) + cosd(lat) * cosd(dec) * cosd(h);
    // Both arguments carry the same factor cosd(dec), which is not negative, so the quadrant is
    // kept. On the meridian the angle is 0 for dec below lat and 180 above it.
    return std::atan2(sind(h) * cosd(lat) * cosd(dec), sind(lat) - c * sind(dec)) * kDeg;
}

double get_zd(double ha, double dec, double lat)
{
    double h = 15.0 * ha;
    double x = cosd(dec) * sind(h);
    double y = sind(dec) * cosd(lat) - cosd(dec) * sind(lat) * cosd(h);
    double z = sind(dec) * sind(lat) + cosd(dec) * cosd(lat) * cosd(h);
    // The arctangent of horizontal over vertical part stays accurate near the zenith, where an
    // arccosine loses digits, and needs no clamping.
    return std::atan2(std::sqrt(x * x + y * y), z) * kDeg;
}

double get_telaz(time_t t, double longitude, double ra) { return 15.0 * get_ha(t, longitude, ra); }

double get_telel(time_t t, double longitude, double lat, double ra, double dec)
{
    double c = std::fmin(cos_zenith(lat, dec, get_ha(t, longitude, ra)), 1.0);
    // Objects below the horizon are reported as 0, not as a negative elevation.
    if (!(c >= 0.0))
        return 0.0;
    return 90.0 - std::acos(c) * kDeg;
}

void get_altaz(double sidereal, double lat, double ra, double dec, double *alt, double *az)
{
    double h = (sidereal / 3600.0 - ra) * 15.0;
    // The arctangent counts from the south; adding 180 makes north 0 and east 90.
    if (az)
        *az = std::atan2(sind(h) * cosd(dec), sind(lat) * cosd(h) * cosd(dec) - cosd(lat) * sind(dec)) * kDeg + 180.0;
    if (alt)
        *alt = std::asin(clamp_unit(cosd(lat) * cosd(h) * cosd(dec) + sind(lat) * sind(dec))) * kDeg;
}

void get_radec(double sidereal, double lat, double alt, double az, double *ra, double *dec)
{
    az = modulo(az, 0.0, 360.0);
    alt = alt < 0.1 ? 0.1 : alt > 89.9 ? 89.9 : alt;
    double d = std::asin(clamp_unit(sind(alt) * sind(lat) + cosd(alt) * cosd(lat) * cosd(az))) * kDeg;
    double h = std::asin(clamp_unit(sind(-az) * cosd(alt) / cosd(d))) * kDeg;
    if (dec)
        *dec = d;
    if (ra)
        *ra = modulo(sidereal / 3600.0 - h / 15.0, 0.0, 24.0);
}

double get_rt(double ha, double dec, double lat) { return -get_pa(ha, dec, lat) - get_zd(ha, dec, lat); }

double get_rtrate(double ha, double dec, double lat)
{
    // Readings five minutes (1/12 hour) either side. From 179 to -179 the raw difference of -358
    // folds to 2, hence 12 degrees per hour.
    return rate(get_rt(ha - 1.0 / 12.0, dec, lat), get_rt(ha + 1.0 / 12.0, dec, lat));
}

double get_parate(double ha, double dec, double lat)
{
    return rate(get_pa(ha - 1.0 / 12.0, dec, lat), get_pa(ha + 1.0 / 12.0, dec, lat));
}

// Right ascension in hours, declination in degrees, epochs in years. Equal epochs return the input
// exactly, with no rounding.
void precess(double ra, double dec, double epoch_in, double epoch_out, double *ra_out, double *dec_out)
{
    if (epoch_in == epoch_out) {
        if (ra_out)
            *ra_out = ra;
        if (dec_out)
            *dec_out = dec;
        return;
    }
    const double pi = 3.141592653;
    const double arcsec = 206264.8;
    double a = ra * pi / 12.0;
    double d = dec * pi / 180.0;
    // Centuries from 1900 to the first epoch; t is the span from there to the second, negative
    // when going back.
    double T = (epoch_in - 1900.0) / 100.0;
    double t = (epoch_out - 1900.0) / 100.0 - T;
    double zeta = (2304.25 + 1.396 * T) * t + 0.302 * t * t + 0.018 * t * t * t;
    double z = zeta + 0.791 * t * t + 0.001 * t * t * t;
    double theta = (2004.682 - 0.853 * T) * t - 0.426 * t * t - 0.042 * t * t * t;
    // The three rotation angles come out of the polynomials in arcseconds and are turned into
    // radians here.
    zeta /= arcsec;
    z /= arcsec;
    theta /= arcsec;
    double A = std::cos(d) * std::sin(a + zeta);
    double B = std::cos(theta) * std::cos(d) * std::cos(a + zeta) - std::sin(theta) * std::sin(d);
    double C = std::sin(theta) * std::cos(d) * std::cos(a + zeta) + std::cos(theta) * std::sin(d);
    C = clamp_unit(C);
    double d2 = std::asin(C);
    double r = std::sqrt(1.0 - C * C);
    // At the pole the right ascension is undefined; take 0 rather than 0/0.
    double a2 = r > 0.0 ? std::acos(clamp_unit(B / r)) : 0.0;
    // The arccosine covers only half the circle; a negative A puts the object in the other half,
    // so the angle is mirrored.
    if (r > 0.0 && A / r < 0.0)
        a2 = 2.0 * pi - a2;
    a2 += z;
    double ra2 = 12.0 * a2 / pi;
    // Adding z can carry the result just past either end of the day: 24.01 becomes 0.01.
    if (ra2 < 0.0)
        ra2 += 24.0;
    if (ra2 >= 24.0)
        ra2 -= 24.0;
    if (ra_out)
        *ra_out = ra2;
    if (dec_out)
        *dec_out = 180.0 * d2 / pi;
}
