// The control channel: a loopback, line-based port through which test scripts
// read and set the simulated state, freeze or speed up its clocks, queue
// faults for the command port and read back what the command port saw.
// Off unless the program is started with -c (or VORNSIM_CONTROL_PORT); then
// one extra thread serves up to 128 control clients.
//
// Locks and their order (a lock on the left may be held while taking one on
// its right, never the reverse):
//   motion lock -> random generator lock   (a motion pass or step draws)
//   panel lock  -> toolkit lock            (inside the panel hooks)
//   fault lock, history lock               (taken alone, nothing called while held;
//                                           the history lock also guards the counters)
// No two of these chains meet: the motion, fault and history locks are never
// held across a panel hook, a sleep or a socket call, and the hooks take none
// of them. The instrument words themselves stay lock-free atomics.
#ifndef VORNSIM_SIMULATOR_CONTROL_CONTROL_H
#define VORNSIM_SIMULATOR_CONTROL_CONTROL_H

#include "protocol/json.h"
#include "protocol/numbers.h"
#include "simulator/instrument/state.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- The channel (control.cpp) ---------------------------------------------------

// Listens on 127.0.0.1:port and starts the control thread. 0, or 1 after
// printing why the port cannot be used.
int vorn_control_start(int32_t port);
// Ends the control thread and closes every control connection.
void vorn_control_stop(void);
// True once vorn_control_start has succeeded.
bool vorn_control_active(void);

// A reply line (without its LF): the whole of it, or its beginning and the
// rest, built a piece at a time so that a long reply is never held whole.
struct VornControlReply {
    VornControlReply(std::string whole = {}) : text(std::move(whole)) {}
    VornControlReply(const char *whole) : text(whole) {}
    std::string text;
    // When set: appends the next piece, at least `bytes` long unless it is the
    // last, to out; false once the reply is complete.
    std::function<bool(std::string &out, size_t bytes)> rest;
};

// One request line (without its LF, CR already stripped) to its JSON reply
// (control_commands.cpp).
VornControlReply vorn_control_reply(std::string_view line);
// The same reply built whole.
std::string vorn_control_command(std::string_view line);

// ---- The command port under control (control_request.cpp) -----------------------

// Answers a command-port request as vorn_answer does, then lets a queued
// fault change the reply, counts it and keeps it in the history.
void vorn_control_answer(const char *request, char *reply, size_t size);

// ---- Clock: motion passes and the reply delay (clock.cpp) -------------------------

// Hands motion passes and delays to the clock below (else they run as before).
void vorn_clock_enable(void);
// The main loop's motion step: vorn_tick, or under the control channel as
// many ticks as the clock owes (none while frozen, one per pass at scale 1).
void vorn_motion_pass(void);
// Sleeps ms milliseconds of simulated time (msleep at scale 1).
void vorn_clock_sleep(int32_t ms);
// 0.001 .. 1000; returns false (nothing changed) outside.
bool vorn_clock_set_scale(double scale);
double vorn_clock_scale(void);
void vorn_clock_freeze(bool frozen);
bool vorn_clock_frozen(void);
// n motion passes at once, frozen or not.
void vorn_clock_step(int32_t n);
// Writes a position without racing a motion pass.
void vorn_clock_set_position(VornWord &axis, int32_t value);

// ---- Instrument state by name (state_access.cpp) ----------------------------------

// True for the names that get knows.
bool vorn_state_known(std::string_view name);
// Appends "NAME":value for one name (false when unknown), or for all.
bool vorn_state_json(std::string &out, std::string_view name);
void vorn_state_json_all(std::string &out);
// Sets one known state word from text and shows it on the panel. Empty on
// success, else why not.
std::string vorn_state_set(std::string_view name, std::string_view value);
// Start state: positions 0, shutter closed, all else off, error_rate as started.
void vorn_state_reset(void);
// The error rate the program started with (after the options).
void vorn_state_remember_start(void);

// ---- Faults for the command port (faults.cpp) -------------------------------------

enum class VornFaultKind { none, error, silence, delay, drop, garble };

struct VornFault {
    VornFaultKind kind = VornFaultKind::none;
    int32_t ms = 0;          // delay only
    uint64_t generation = 0; // queue generation when taken
};

// Queues a fault from its words ("delay", "250"); empty on success, else why not.
std::string vorn_fault_add(std::string_view kind, std::string_view arg, bool has_arg);
void vorn_fault_clear(void);
// ["error","delay 250",...]
void vorn_faults_json(std::string &out);
// The fault that fires on this request, taken from the queue (kind none when
// the head waits for a "C" command or the queue is empty).
VornFault vorn_fault_take(bool c_command);
// Puts a fault taken for this request back at the head, unless the queue was
// cleared since.
void vorn_fault_put_back(const VornFault &fault);
const char *vorn_fault_name(VornFaultKind kind);

// ---- What the command port saw: counters and history (history.cpp) ---------------

constexpr int kVornHistoryKept = 1000;

// Seconds since the program started.
double vorn_uptime(void);

// One answered request on the command port.
struct VornRecord {
    double t = 0;  // when it arrived (vorn_uptime)
    const char *request = "", *reply = "";
    const char *fault = nullptr;  // the name of the fault that fired, or none
    bool c_command = false, simulated_error = false;
};
// Counts the request and keeps it in the history in one step, under the lock
// that vorn_records_clear takes: a reset sees it wholly before or wholly after.
void vorn_record(const VornRecord &r);
// Empties the counters and the history together (a reset).
void vorn_records_clear(void);

// Counters since start or the last reset, read together.
struct VornCounters {
    uint32_t connections, requests, c_commands, simulated_errors, faults_fired;
};
VornCounters vorn_counters(void);

// The last n entries as they are when it is made, turned into their JSON
// array (oldest first) a piece at a time: a long history is never formatted
// or held whole, and what the command port adds meanwhile does not show.
struct VornHistoryEntry;
class VornHistoryReader {
public:
    explicit VornHistoryReader(int n);
    ~VornHistoryReader();
    // Appends whole entries until at least `bytes` bytes went out, or the
    // array is complete; false once it is.
    bool read(std::string &out, size_t bytes);

private:
    std::vector<std::shared_ptr<const VornHistoryEntry>> entries_;
    size_t next_ = 0;
    bool opened_ = false;
};
// JSON array of the last n entries, oldest first, in one piece.
void vorn_history_json(std::string &out, int n);

#endif
