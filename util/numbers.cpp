// Sorting, rounding, wrapping of numbers, and photometric conversions.
#include "util/utils.h"

#include <cmath>
#include <utility>

namespace {

// Quicksort with the middle element as pivot. The smaller part is sorted by
// recursion and the larger one by the loop, so the depth stays logarithmic.
template <typename T>
void quicksort(T *a, int first, int last)
{
    while (first < last) {
        T pivot = a[first + (last - first) / 2];
        int i = first, j = last;
        do {
            while (i < last && a[i] < pivot)
                ++i;
            while (j > first && a[j] > pivot)
                --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j - first < last - i) {
            quicksort(a, first, j);
            first = i;
        } else {
            quicksort(a, i, last);
            last = j;
        }
    }
}

// Steps of `period` could take practically forever for a value far outside
// the range; take the bulk off with fmod first and leave the last steps to
// the loops, which then run a few times at most.
double near_range(double value, double base, double period)
{
    if (std::fabs(value - base) > 1e6 * period)
        value = base + std::fmod(value - base, period);
    return value;
}

}  // namespace

void q_sort(int32_t *a, int first, int last)
{
    if (a != nullptr)
        quicksort(a, first, last);
}

void d_sort(double *a, int first, int last)
{
    if (a != nullptr)
        quicksort(a, first, last);
}

double my_round(double value, int digits)
{
    // Beyond some 300 digits the scaled value overflows; it is exact already.
    if (digits > 330)
        return value;
    double scaled = value;
    for (int i = 0; i < digits; ++i)
        scaled *= 10.0;
    if (!std::isfinite(scaled))
        return value;
    scaled = std::floor(scaled + 0.5);
    for (int i = 0; i < digits; ++i)
        scaled /= 10.0;
    return scaled;
}

double modulo(double value, double low, double high)
{
    // An empty range has nothing to wrap into: the value comes back as it is.
    if (!(low < high))
        return value;
    if (std::isinf(value))
        return NAN;
    double period = high - low;
    value = near_range(value, low, period);
    while (value >= high)
        value -= period;
    while (value < low)
        value += period;
    return value;
}

double modneg(double value, double period)
{
    if (!(period > 0.0))
        return value;
    if (std::isinf(value))
        return NAN;
    value = near_range(value, 0.0, period);
    while (value > period / 2.0)
        value -= period;
    while (value <= -period / 2.0)
        value += period;
    return value;
}

double modtop(double value, double limit)
{
    // With a limit of 0 the only value within the limits is 0.
    if (limit == 0.0)
        return 0.0;
    if (value > limit)
        return limit - modulo(value, 0.0, limit);
    if (value < -limit)
        return modulo(std::fabs(value), 0.0, limit) - limit;
    return value;
}

double dmin(double a, double b) { return a < b ? a : b; }
double dmax(double a, double b) { return a > b ? a : b; }

double mag2flux(double mag, double flux0) { return flux0 / std::pow(10.0, 0.4 * mag); }
double flux2mag(double flux, double flux0) { return 2.5 * std::log10(flux0 / flux); }
double flux2peak(double flux, double width, double scale) { return flux * scale * scale / (1.133 * width * width); }
double peak2flux(double peak, double width) { return 1.133 * peak * width * width; }
