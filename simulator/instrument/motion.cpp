// The motion model and the random streams.
#include "simulator/instrument/motion.h"

#include "simulator/instrument/state.h"
#include "util/utils.h"

#include <cstdlib>
#include <mutex>

namespace {
// The main, server and control threads draw; neither lrand48's state nor the
// separate states below are safe to use from two threads at once. Nothing is
// taken while it is held (docs/ARCHITECTURE.md has every lock in its order).
std::mutex random_lock;
// With separate streams each stream draws from its own state, so the draws of
// one never shift those of another; else all but the faults' share lrand48's.
bool separate = false;
constexpr int kStreams = 4;
// Each a 48-bit state of the drand48 family's generator, stepped as nrand48
// steps it, draw for draw, but without a library call: a scan of the fault
// queue draws once for each of up to a thousand chance entries.
uint64_t states[kStreams];
// What the program was seeded with at start, for a reset.
long start_seed = 0;
// What the states were last derived from.
long seed_in_force = 0;
bool start_separate = false;

// A well-mixed 64-bit value of the seed and a stream number (splitmix64), so
// that neighbouring seeds and streams start far apart.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void step(VornWord &axis, const VornWord &plus, const VornWord &minus, VornStream stream, int32_t spread)
{
    int32_t position = read_state(axis);
    if (read_state(plus))
        position += 1 + vorn_random(stream, spread);
    if (read_state(minus))
        position -= 1 + vorn_random(stream, spread);
    write_state(axis, imin(kVornLargestPosition, imax(0, position)));
}

// Sets every generator state from the seed; the caller holds random_lock.
void seed_locked(long seed, bool separate_streams)
{
    separate = separate_streams;
    seed_in_force = seed;
    srand48(seed);
    for (int s = 0; s < kStreams; ++s)
        states[s] = mix(static_cast<uint64_t>(seed) * 4 + static_cast<uint64_t>(s)) & ((uint64_t{1} << 48) - 1);
}
}  // namespace

void vorn_seed(long seed, bool separate_streams)
{
    std::lock_guard<std::mutex> guard(random_lock);
    start_seed = seed;
    start_separate = separate_streams;
    seed_locked(seed, separate_streams);
}

void vorn_reseed(std::optional<long> seed)
{
    std::lock_guard<std::mutex> guard(random_lock);
    if (seed)
        seed_locked(*seed, true);
    else
        seed_locked(start_seed, start_separate);
}

long vorn_seed_in_force(bool *separate_streams)
{
    std::lock_guard<std::mutex> guard(random_lock);
    *separate_streams = separate;
    return seed_in_force;
}

namespace {
// One draw in 0..2^31-1; the caller holds random_lock.
long draw_locked(VornStream stream)
{
    return separate || stream == VornStream::faults ? vorn_next_draw(states[static_cast<int>(stream)]) : lrand48();
}

constexpr int kFaults = static_cast<int>(VornStream::faults);
}  // namespace

int32_t vorn_random(VornStream stream, int32_t n)
{
    std::lock_guard<std::mutex> guard(random_lock);
    return static_cast<int32_t>(draw_locked(stream) % (n < 1 ? 1 : n));
}

uint64_t VornFaultDraws::take()
{
    random_lock.lock();
    return states[kFaults];
}

void VornFaultDraws::give_back(uint64_t state)
{
    states[kFaults] = state;
    random_lock.unlock();
}

void vorn_tick(void)
{
    step(decker, decker_plus, decker_minus, VornStream::decker, 7);
    step(prism, prism_plus, prism_minus, VornStream::prism, 17);
}
