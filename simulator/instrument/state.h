// Vorn-Simulator: the simulated spectrograph control unit shared by the
// program entry, the command handler and the control panel.
#ifndef VORNSIM_SIMULATOR_INSTRUMENT_STATE_H
#define VORNSIM_SIMULATOR_INSTRUMENT_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/version.h"

// ---- Instrument state ----------------------------------------------------------
// Written and read by the main thread and the server thread; each word is read
// and written whole (relaxed atomics), no lock.

using VornWord = std::atomic<int32_t>;

extern VornWord decker, decker_plus, decker_minus;  // position 0..1023 and motion flags
extern VornWord prism, prism_plus, prism_minus;
extern VornWord shutter_open, shutter_closed;       // independent indicators
extern VornWord lamp_hc, lamp_neon, lamp_hear;
extern VornWord error_rate;   // divisor of the error injection, at least 1
extern VornWord error_count;  // simulated errors replied in a row (server thread only)
extern VornWord done;         // the program is to end
extern VornWord useX;         // window mode
extern VornWord PXh;          // panel font height in pixels

// Reads one word of the state above whole (read_state(decker)); writes one
// whole (write_state(done, 1)).
inline int32_t read_state(const VornWord &w) { return w.load(std::memory_order_relaxed); }
inline void write_state(VornWord &w, int32_t v) { w.store(v, std::memory_order_relaxed); }

// ---- Model and protocol --------------------------------------------------------

// Who draws a random number: each axis's motion steps, the error injection.
enum class VornStream { decker, prism, errors };

// Seeds the random generator at start; a reset goes back to this seed. With
// separate_streams (a seed given for reproducible runs) each stream gets a
// state of its own derived from the seed, so the steps of one axis and the
// simulated errors repeat whatever else draws and whenever; otherwise all
// draw from the one lrand48 generator.
void vorn_seed(long seed, bool separate_streams);
// Derives every generator state again, as a fresh start would: with no seed
// from the seed and mode the program started with, else from this seed with
// a state for each stream (as VORNSIM_SEED gives).
void vorn_reseed(std::optional<long> seed);
// A draw modulo n (n >= 1) for the stream, under the generator's lock.
int32_t vorn_random(VornStream stream, int32_t n);
// One motion step: moves the axes whose flags are set, clamped to 0..1023.
void vorn_tick(void);
// Answers one request into reply (size bytes), "C" commands after delay_ms
// of the simulator's clock (vorn_clock_sleep):
// the protocol without the echo lines, so it can also be driven without delay.
void vorn_answer(const char *request, char *reply, size_t size, int32_t delay_ms);
// Request callback of the command server: echoes the request and the reply
// to standard error around vorn_answer with the 100 ms delay; returns 0.
int32_t handle_tcpip_request(const char *request, char *reply);
// The 19-character status frame of the current state (buf >= 32 bytes).
char *vorn_status_frame(char *buf);

// ---- Standard error --------------------------------------------------------------

// At start: from now on the trace's copies on standard error, too, are
// dropped rather than waited for, and the echo writes without asking first.
void vorn_stderr_start(void);
// Writes whole lines to standard error without waiting for it: when it cannot
// take them now they are dropped, and their number goes to the trace once
// lines come through again (or at the end of the run).
void vorn_stderr(const char *text, size_t size);
// At the end of the run: traces the lines still unreported.
void vorn_stderr_finish(void);

// ---- Panel hooks (no-ops without a panel) --------------------------------------

void update_decker(int full);
void update_prism(int full);
void update_shutter(void);
void update_lamps(void);

// ---- Program options -----------------------------------------------------------

struct VornOptions {
    char display[128];     // X display name, empty for the library's default
    char font[128];        // panel font family
    int32_t port;          // TCP port, 0 for no server
    int32_t iconified;     // start iconified
    int32_t position;      // window position code (y * 32000 + x)
    int32_t control_port;  // loopback port of the control channel, 0 for none
};

// Fills opt from the command line (after defaults from the environment) and
// sets useX, error_rate and PXh. Returns 0, 1 after printing why the command
// line was refused, or 2 after printing the usage (--help) or the version
// (--version) on standard output.
int vorn_parse_options(int argc, char **argv, VornOptions *opt);

#endif
