// Faults queued by the control channel for the next requests on the command
// port: tried in the order they were queued, one fires per request; each
// fires once, a number of times, always or by chance, on any request or only
// on "C" requests, at once or after letting some pass.
#ifndef VORNSIM_SIMULATOR_CONTROL_FAULTS_H
#define VORNSIM_SIMULATOR_CONTROL_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class VornFaultKind { none, error, silence, delay, drop, garble, split, truncate, reset };

// How a queued fault repeats: once (queued without repetition words), a
// number of times, on every request it applies to, or by chance.
enum class VornRepeat { once, times, always, chance };

// The form of the "fault" command, as its refusals name it.
inline constexpr const char *kVornFaultUsage = "fault KIND [ARG...] [on C] [after N] [times N | always | chance P]";

struct VornFault {
    VornFaultKind kind = VornFaultKind::none;
    int32_t ms = 0, jitter = 0;      // delay MS [jitter J]
    int32_t pieces = 0, gap_ms = 0;  // split N [GAP_MS]
    int32_t bytes = 0;               // truncate K
    std::string text;                // as queued, without repetition words: "split 3 20", "drop on C after 2"
    bool only_c = false;             // applies to "C" requests only: error, garble, or queued "on C"
    long after = 0;                  // requests it applies to that pass before it fires, as queued
    VornRepeat repeat = VornRepeat::once;
    long left = 1;  // firings left (once, times)
    double chance = 0;
    bool short_name = false;  // a plain one-shot "delay MS"
    uint64_t id = 0;          // the entry's own number
    // When taken: the queue's generation and the entry's place in it.
    uint64_t generation = 0;
    size_t index = 0;

    // As the history names it: its text, but a plain one-shot "delay MS"
    // keeps the name it always had, "delay".
    const char *history_name() const { return short_name ? "delay" : text.c_str(); }
};

// Queues a fault from the words after "fault" ("delay", "250", "times", "3"),
// or empties the queue ("clear"); empty on success, else why not.
std::string vorn_fault_add(std::span<const std::string_view> words);
void vorn_fault_clear(void);
// The queue as the reply to "faults": ["error",{"fault":"delay 250","times":2},...].
std::string vorn_faults_json(void);
// The fault that fires on this request (its bytes as received), counted down
// in the queue; kind none when an entry that applies to "C" requests only
// meets another, one lets it pass ("after N"), no chance entry's draw
// succeeds, or the queue is empty.
VornFault vorn_fault_take(std::string_view request);
// Gives a fault taken for this request back to the queue, where it was,
// unless the queue was cleared since (or none was taken: kind none).
void vorn_fault_put_back(const VornFault &fault);

#endif
