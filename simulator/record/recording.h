// Session recording: while a session file is open, every connection, request
// and reply of the command port, every power switch and every control
// command that changes something goes into it, a line for each, as it
// happens (docs/vornsim-session.5). One session file at a time: from the
// start with --record or VORNSIM_RECORD, or by the control channel's
// "record FILE", which ends the one before.
//
// Each line is built whole and put out with one write(2) under the
// recorder's lock, so lines of the server and control threads never
// interleave and a killed program leaves whole lines only. A write that
// fails (a full disk) ends the recording, once, with a trace record; the
// simulator goes on. Not recording, an event costs one relaxed atomic load.
#ifndef VORNSIM_SIMULATOR_RECORD_RECORDING_H
#define VORNSIM_SIMULATOR_RECORD_RECORDING_H

#include "net/tcpip.h"

#include <atomic>
#include <string>
#include <string_view>

namespace vorn_recording_detail {
extern std::atomic<bool> on;
void request(double arrived, std::string_view request, std::string_view reply, const char *fault);
void power(bool on);
void control(std::string_view command, std::string_view reply);
}  // namespace vorn_recording_detail

// True while a session file is open.
inline bool vorn_recording_on(void) { return vorn_recording_detail::on.load(std::memory_order_relaxed); }

// The program's command-line arguments, after its name, for every header;
// called once at start, before any session.
void vorn_recording_set_options(int argc, char **argv);
// The real unit behind the proxy, "HOST:PORT", for every header; called once
// at start in proxy mode, before any session.
void vorn_recording_set_proxy(const std::string &target);
// Opens the file at path to append a session to it and writes its header,
// ending the session before, if any. from_program_start: its times count
// from the program's start, as the history's do (--record); else from now.
// Returns "" or why not, to follow the path in a message: "open() failed
// (Permission denied)", "not a regular file (a directory)". The file is made
// with mode 0644 less the umask; a link, or anything else that is not a
// regular file, is refused; nothing is recorded after a refusal.
std::string vorn_recording_start(const char *path, bool from_program_start);
// Ends the session, if any.
void vorn_recording_stop(void);

// A command-port request that arrived at `arrived` (vorn_uptime), on the
// connection being served (TCPIP_ServedSocket), with every byte the client
// got of its reply and the fault that fired (history name), if any.
inline void vorn_recording_request(double arrived, std::string_view request, std::string_view reply,
                                   const char *fault = nullptr)
{
    if (vorn_recording_on())
        vorn_recording_detail::request(arrived, request, reply, fault);
}
// The control unit went dark or came back, now.
inline void vorn_recording_power(bool on)
{
    if (vorn_recording_on())
        vorn_recording_detail::power(on);
}
// A control command line (without its LF) and its JSON reply, now.
inline void vorn_recording_control(std::string_view command, std::string_view reply)
{
    if (vorn_recording_on())
        vorn_recording_detail::control(command, reply);
}
// The command port's connection callback (TCPIP_SetConnectionCallback).
void vorn_recording_connection(const TcpipServerInfo *info, int socket, const struct sockaddr_in *peer, int32_t opened);

#endif
