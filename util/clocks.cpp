// Clocks with a correction, and durations.
#include "util/utils.h"

#include <sys/time.h>

#include <climits>
#include <cmath>
#include <cstdio>

time_t cor_time(int corr) { return time(nullptr) - corr; }

double cor_time_d(int corr)
{
    // time() and gettimeofday() may disagree across a second boundary; read
    // again until both readings belong to the same second.
    time_t before, after;
    timeval now{};
    do {
        before = cor_time(corr);
        gettimeofday(&now, nullptr);
        after = cor_time(corr);
    } while (before != after);
    return static_cast<double>(before) + static_cast<double>(now.tv_usec) / 1000000.0;
}

double walltime(int corr)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0 - corr;
}

double wall_time(void) { return walltime(0); }

float float_time(time_t t)
{
    struct tm parts {};
    if (localtime_r(&t, &parts) == nullptr)
        return 0.0f;
    return static_cast<float>(parts.tm_hour) +
           (static_cast<float>(parts.tm_min) + static_cast<float>(parts.tm_sec) / 60.0f) / 60.0f;
}

float diff_tp(const struct timeval *first, const struct timeval *second)
{
    if (first == nullptr || second == nullptr)
        return 0.0f;
    float seconds = static_cast<float>(second->tv_sec - first->tv_sec);
    float micros = static_cast<float>(second->tv_usec - first->tv_usec);
    return seconds + micros / 1000000.0f;
}

char *time_str(char *buf, double seconds)
{
    if (buf == nullptr)
        return nullptr;
    // Hours beyond the int range (or not a number) cannot be shown; show 0.
    double hours = std::floor(seconds / 3600.0);
    if (!std::isfinite(hours) || hours > INT_MAX || hours < INT_MIN) {
        hours = 0.0;
        seconds = 0.0;
    }
    double rest = seconds - hours * 3600.0;
    double minutes = std::floor(rest / 60.0);
    rest -= minutes * 60.0;
    std::snprintf(buf, 24, "%02d:%02d:%02d", static_cast<int>(hours), static_cast<int>(minutes),
                  static_cast<int>(std::floor(rest)));
    return buf;
}
