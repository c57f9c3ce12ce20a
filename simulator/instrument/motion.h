// The motion model: random steps of the axes whose motion flags are set, and
// the random streams that it, the error injection and the control channel's
// faults draw from.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_MOTION_H
#define VORNSIM_SIMULATOR_INSTRUMENT_MOTION_H

#include <cstdint>
#include <optional>

// Who draws a random number: each axis's motion steps, the error injection,
// the faults that fire by chance or with jitter.
enum class VornStream { decker, prism, errors, faults };

// Seeds the random generator at start; a reset goes back to this seed. With
// separate_streams (a seed given for reproducible runs) each stream gets a
// state of its own derived from the seed, so the steps of one axis and the
// simulated errors repeat whatever else draws and whenever; otherwise all
// draw from the one lrand48 generator. The faults' stream always has a state
// of its own, so that faults never shift the draws of the motion or the
// error injection.
void vorn_seed(long seed, bool separate_streams);
// Derives every generator state again, as a fresh start would: with no seed
// from the seed and mode the program started with, else from this seed with
// a state for each stream (as VORNSIM_SEED gives).
void vorn_reseed(std::optional<long> seed);
// The seed the generator states were last derived from (at start or by a
// reset), and in *separate_streams whether each stream has a state of its
// own, as VORNSIM_SEED gives, rather than sharing lrand48's (a seed from the
// clock).
long vorn_seed_in_force(bool *separate_streams);
// A draw modulo n (n >= 1) for the stream, under the generator's lock.
int32_t vorn_random(VornStream stream, int32_t n);
// One draw in 0..2^31-1 from a 48-bit state, as nrand48 makes it: the next
// state (0x5DEECE66D X + 0xB) mod 2^48, and its 31 high bits.
inline long vorn_next_draw(uint64_t &state)
{
    state = (state * 0x5DEECE66DULL + 0xB) & ((uint64_t{1} << 48) - 1);
    return static_cast<long>(state >> 17);
}
// Chance draws from the faults' stream (a state of its own in either mode)
// under one holding of the generator's lock, taken at the first draw and let
// go with the object: a scan of the fault queue pays for the lock once, not
// once for each chance entry, and steps the state here until it ends.
class VornFaultDraws {
public:
    VornFaultDraws() = default;
    VornFaultDraws(const VornFaultDraws &) = delete;
    VornFaultDraws &operator=(const VornFaultDraws &) = delete;
    ~VornFaultDraws()
    {
        if (held_)
            give_back(state_);
    }
    // True with probability p (0..1), from one draw.
    bool chance(double p)
    {
        if (!held_) {
            state_ = take();
            held_ = true;
        }
        return static_cast<double>(vorn_next_draw(state_)) < p * 2147483648.0;
    }

private:
    // Static, so that the object stays the caller's own: its state is kept
    // in a register through a scan, not stored and loaded for each draw.
    static uint64_t take();                 // takes the lock, then the stream's state
    static void give_back(uint64_t state);  // gives back the state, then the lock
    bool held_ = false;
    uint64_t state_ = 0;
};
// One motion step: moves the axes whose flags are set, clamped to
// 0..kVornLargestPosition. The main loop steps through the clock (clock.h).
void vorn_tick(void);

#endif
