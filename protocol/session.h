// Session files: what happened on the command port and the control
// channel, one JSON object a line, as each thing happens; written by the
// simulator while it records, read back to send the same requests again.
// docs/vornsim-session.5 describes every line and key.
//
// The writer builds each line whole, LF included, so that the caller puts it
// out with one write(2) and lines from two threads never interleave. The
// reader takes a line at a time or a whole file, and refuses a file at its
// first bad line, naming the line, before anything of it would be used.
#ifndef VORNSIM_PROTOCOL_SESSION_H
#define VORNSIM_PROTOCOL_SESSION_H

#include "net/tcpip.h"
#include "protocol/version.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The format this code writes and the newest it reads. A reader of version
// V reads every file of a version up to V; keys it does not know are skipped,
// so a later version may add keys to these lines without a new number.
inline constexpr long kVornSessionVersion = 1;
// The header's "format".
inline constexpr char kVornSessionFormat[] = "vornsim-session";
// The longest line a reader takes, in bytes without its LF: twenty times the
// longest line the simulator writes (a request and a reply at their longest,
// every byte escaped as \u00XX), and a bound on what a damaged file without
// line feeds makes the reader hold.
inline constexpr size_t kVornSessionLongestLine = size_t{1} << 20;
// The longest request: what one receive of the command port takes.
inline constexpr size_t kVornSessionLongestRequest = TCPIP_REQUEST_SIZE - 1;
static_assert(20 * (6 * kVornSessionLongestRequest + 6 * (TCPIP_REPLY_SIZE - 1) + 256) < kVornSessionLongestLine);

// Line 1: the run the session was recorded from.
struct VornSessionHeader {
    long version = kVornSessionVersion;  // as read (the writer writes its own)
    std::string program = VORNSIM_NAME, program_version = VORNSIM_VERSION;
    long seed = 0;  // the seed the run used
    // Where it came from: "VORNSIM_SEED" (each stream a state of its own, as
    // that variable, or a reset with a seed, gives), "clock" (one shared
    // generator), or empty when the file does not say (an older writer).
    std::string seed_from;
    std::vector<std::string> options;  // its command-line arguments after the program name
    std::string start;                 // UTC, "2026-12-31T04:07:15.123Z" (vorn_session_time)
    std::string proxy;                 // "HOST:PORT" of the real unit behind a proxy, or empty
};

enum class VornSessionKind { header, open, close, request, power, control };

// One line of a session, as read. Which fields count depends on the kind.
struct VornSessionLine {
    VornSessionKind kind = VornSessionKind::header;
    long line = 0;             // its number in the file, from 1
    VornSessionHeader header;  // header
    double t = 0;              // every event: seconds since the start
    long conn = 0;             // open, close, request: the connection's number, from 1
    long peer_port = 0;        // open: the client's port
    std::string request;       // request: its bytes (at most kVornSessionLongestRequest)
    // request: every byte the client got ("" for none); control: the reply's
    // JSON, compact as the channel writes it.
    std::string reply;
    std::string fault;      // request: the fault that fired, as the history names it, or empty
    bool power_on = false;  // power: "power on", else "power off"
    std::string control;    // control: the command line as sent, without its LF
};

// The lines, each ending in LF. t is seconds since the start (written with
// 3 decimals, as the history writes it); strings keep every byte.
std::string vorn_session_header(const VornSessionHeader &header);
std::string vorn_session_open(double t, long conn, long peer_port);
std::string vorn_session_close(double t, long conn);
// fault empty: none fired.
std::string vorn_session_request(double t, long conn, std::string_view request, std::string_view reply,
                                 std::string_view fault = {});
std::string vorn_session_power(double t, bool on);
// reply_json: the channel's reply line (one JSON object or array), embedded as it is.
std::string vorn_session_control(double t, std::string_view command, std::string_view reply_json);
// The line of whichever kind, from what the reader gave.
std::string vorn_session_line(const VornSessionLine &line);
// A moment as the header's "start" gives it: UTC to the millisecond.
std::string vorn_session_time(std::chrono::system_clock::time_point when);

// Reads line number `number` (its text without the LF): line 1 must be the
// header, every other line an event. False for anything else, with *error
// set to "line N: why" ("line 7: not JSON: unexpected end of line").
bool vorn_session_parse(std::string_view text, long number, VornSessionLine *line, std::string *error);

// A whole session: its header and its events in file order.
struct VornSession {
    VornSessionHeader header;
    std::vector<VornSessionLine> events;
};
// Reads every line of a session from text, from a stream, or from the file at
// path. Beyond each line on its own, every request and close must name a
// connection opened on an earlier line. False at the first bad line, with
// *error "line N: why" (from a path: "PATH: line N: why", or "PATH: " and the
// system's reason when it cannot be read), and *session left as it was.
bool vorn_session_read(std::string_view text, VornSession *session, std::string *error);
bool vorn_session_read(std::FILE *in, VornSession *session, std::string *error);
bool vorn_session_load(const char *path, VornSession *session, std::string *error);

#endif
