// Faults queued by the control channel for the next requests on the command
// port: one fires per request, in the order they were queued.
#ifndef VORNSIM_SIMULATOR_CONTROL_FAULTS_H
#define VORNSIM_SIMULATOR_CONTROL_FAULTS_H

#include <cstdint>
#include <string>
#include <string_view>

enum class VornFaultKind { none, error, silence, delay, drop, garble };

struct VornFault {
    VornFaultKind kind = VornFaultKind::none;
    int32_t ms = 0;          // delay only
    uint64_t generation = 0; // queue generation when taken
};

// Queues a fault from its words ("delay", "250"); empty on success, else why not.
std::string vorn_fault_add(std::string_view kind, std::string_view arg, bool has_arg);
void vorn_fault_clear(void);
// The queue as the reply to "faults": ["error","delay 250",...].
std::string vorn_faults_json(void);
// The fault that fires on this request, taken from the queue (kind none when
// the head waits for a "C" command or the queue is empty).
VornFault vorn_fault_take(bool c_command);
// Puts a fault taken for this request back at the head, unless the queue was
// cleared since.
void vorn_fault_put_back(const VornFault &fault);
const char *vorn_fault_name(VornFaultKind kind);

#endif
