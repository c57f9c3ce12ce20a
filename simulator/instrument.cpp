// The instrument state and its motion model.
#include "simulator/vornsim.h"
#include "util/utils.h"

#include <cstdlib>
#include <mutex>

// Each tick moves an axis whose plus or minus word is set by a random distance, drawn under one
// lock, and clamps it to 0..1023.
VornWord decker{0}, decker_plus{0}, decker_minus{0};
VornWord prism{0}, prism_plus{0}, prism_minus{0};
VornWord shutter_open{0}, shutter_closed{1};
VornWord lamp_hc{0}, lamp_neon{0}, lamp_hear{0};
VornWord error_rate{1}, error_count{0};
VornWord done{0}, useX{1}, PXh{18};

namespace {
// Both threads draw from the one lrand48 generator; its state is not thread-safe.
std::mutex random_lock;

void step(VornWord &axis, const VornWord &plus, const VornWord &minus, int32_t spread)
{
    int32_t position = get(axis);
    if (get(plus))
        position += 1 + vorn_random(spread);
    // With both flags set the two draws offset each other, so the axis jitters around its place.
    if (get(minus))
        position -= 1 + vorn_random(spread);
    set(axis, imin(1023, imax(0, position)));
}
} // namespace

void vorn_seed(long seed)
{
    std::lock_guard<std::mutex> guard(random_lock);
    srand48(seed);
}

int32_t vorn_random(int32_t n)
{
    std::lock_guard<std::mutex> guard(random_lock);
    // An n below 1 counts as 1, which avoids a modulo by zero and yields 0.
    return static_cast<int32_t>(lrand48() % (n < 1 ? 1 : n));
}

void vorn_tick(void)
{
    // Spread 7 moves 1..7 per set flag: from 1020, a draw of 5 gives 1026, stored as 1023.
    step(decker, decker_plus, decker_minus, 7);
    step(prism, prism_plus, prism_minus, 17);
}
