// The proxy: with --proxy HOST:PORT the command port stands in front of a
// real control unit. Each client connection gets a connection of its own to
// the unit, opened as the client connects and closed as it goes; every
// request is sent on it and the unit's reply, read to its CR LF, comes back
// as the reply. So the control channel's faults, history, counters and
// recording act on the unit's replies as they act on the simulator's. A unit
// that refuses, resets, stays silent past the time limit or sends what is no
// reply closes the client's connection, as a broken line shows it to the
// driver, with a trace record that says why.
//
// The unit connections are the server thread's alone: it opens and closes
// them in the connection callback and uses them in the request callback.
// Any thread may read the last status frame.
#ifndef VORNSIM_SIMULATOR_PROXY_PROXY_H
#define VORNSIM_SIMULATOR_PROXY_PROXY_H

#include "protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The time limit for a connection to the unit and for each reply
// (--proxy-timeout): its default and its range.
inline constexpr int32_t kVornProxyTimeoutMs = 5000;
inline constexpr int32_t kVornProxyLongestTimeoutMs = 3600000;

// Proxy mode from now on, in front of the unit at target, "HOST:PORT" (a
// name, looked up now and only now, or a dotted address; a port in
// 1..65535), with timeout_ms as the time limit. own_port is the program's
// command port, which cannot be the unit: every request would wait on
// itself. "" or why not, to follow the target in a message: "not
// HOST:PORT, ...", "the host 'unit' does not resolve (...)". Called at
// start, before the server and control threads.
std::string vorn_proxy_start(std::string_view target, int32_t timeout_ms, uint16_t own_port);
// True in proxy mode.
bool vorn_proxy_on(void);
// The unit as vorn_proxy_start was given it ("unit:10001"); empty when not in
// proxy mode.
const std::string &vorn_proxy_target(void);

// The command port's connection callback's part: opens the connection to the
// unit for the client connection on socket (opened 1), within the time
// limit, or closes it (opened 0).
void vorn_proxy_connection(int socket, int32_t opened);
// Sends the request on the served client's unit connection and reads the
// unit's reply into reply (size bytes, at most size - 1 of them the reply's)
// within the time limit. The reply runs up to the last CR LF among the bytes
// come once one is there; bytes beyond go ahead of the next reply. False,
// with an empty reply, when none came: the client's connection is to be
// closed, the unit connection is closed already and a unit that failed is
// traced. The proxy adds no delay of its own.
bool vorn_proxy_answer(std::string_view request, char *reply, size_t size);
// The last status frame the unit sent; false before the first.
bool vorn_proxy_last_frame(VornFrame *frame);

#endif
