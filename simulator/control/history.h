// What the command port saw: the counters and the last requests with the
// replies they got, kept together so that they always agree.
#ifndef VORNSIM_SIMULATOR_CONTROL_HISTORY_H
#define VORNSIM_SIMULATOR_CONTROL_HISTORY_H

#include "protocol/control_channel.h"  // kVornHistoryKept
#include "protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One answered request on the command port.
struct VornRecord {
    double t = 0;  // when it arrived (vorn_uptime, clock.h)
    std::string_view request, reply;
    const char *fault = nullptr;  // the fault that fired, as the history names it, or none
    bool c_command = false, simulated_error = false;
    bool quit = false;  // a "Quit" carried out: the program is ending
};
// Counts the request and keeps it in the history in one step, under the lock
// that vorn_records_clear takes: a reset sees it wholly before or wholly after.
void vorn_record(const VornRecord &r);
// Keeps an event of the control unit ("power off") in the history, at this
// moment; it counts as no request.
void vorn_record_event(const char *event);
// Empties the counters and the history together (a reset).
void vorn_records_clear(void);

// Counters since start or the last reset, read together.
struct VornCounters {
    uint32_t connections, requests, c_commands, simulated_errors, faults_fired, quits;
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
    VornJson json_;
    bool opened_ = false;
};

#endif
