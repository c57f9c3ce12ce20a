// The vornsim program around the instrument: its options, how it tells that
// it is ready, how it ends on SIGTERM, SIGINT and SIGHUP, and how it refuses
// to start. Only the program's own files (main, options, ready, refusal,
// signals, the command server) use it.
#ifndef VORNSIM_SIMULATOR_PROGRAM_H
#define VORNSIM_SIMULATOR_PROGRAM_H

#include "net/tcpip.h"

#include <cstdint>

// ---- Refusing to start (refusal.cpp) ------------------------------------------------

// What ended the start, each with the values its line shows.
enum class VornRefused {
    nothing,                // the step went well
    option,                 // number: the option letter ('-' for a long word not ours)
    port,                   // text: the -p value, out of 0..bound
    control_port,           // text: the -c value, not a whole number in 0..bound
    control_port_variable,  // text: VORNSIM_CONTROL_PORT, likewise
    ports_shared,           // number: the port given to both the command port and the channel
    font_height,            // number: the -h height, not in 1..bound
    display,                // text: the display name the toolkit could not open
    control_channel,        // number: the control port; call and error
    command_server,         // error: the network library's code
    ready_file,             // text: VORNSIM_READY_FILE; call and error
    record,                 // text: the session file; from: where it was named; reason
    proxy,                  // text: HOST:PORT; from: where it was named; reason
    proxy_timeout,          // text: the --proxy-timeout value, not in 1..bound
    proxy_with_panel,       // from: where the proxy was named
    proxy_without_port,     // from: where the proxy was named
};

// The result of a start-up step: nothing refused, or what was and why.
struct VornStart {
    VornRefused refused = VornRefused::nothing;
    const char *text = nullptr;  // lives as long as the start (argv, the environment, the options)
    int32_t number = 0;
    int32_t bound = 0;
    const char *call = nullptr;    // the system call that failed
    int error = 0;                 // its errno, or the network library's code
    const char *from = nullptr;    // where it was named ("--record", "VORNSIM_RECORD", "--proxy", ...)
    const char *reason = nullptr;  // why, in words, where no error number says it
    bool ok() const { return refused == VornRefused::nothing; }
};

// Prints the one line that refuses the start (the command server's refusal
// adds a hint when the protocol look-up failed); returns 1, the exit status
// of a start that cannot go on.
int vorn_refuse(const VornStart &why);

// ---- Options (options.cpp) ----------------------------------------------------------

struct VornOptions {
    char display[128];     // X display name, empty for the library's default
    char font[128];        // panel font family
    int32_t port;          // TCP port, 0 for no server
    int32_t iconified;     // start iconified
    int32_t position;      // window position code (y * 32000 + x)
    int32_t control_port;  // loopback port of the control channel, 0 for none
    // The session file to record into, or null; and where it was named:
    // "--record" or "VORNSIM_RECORD".
    const char *record;
    const char *record_from;
    // The real unit to stand in front of, "HOST:PORT", or null; where it was
    // named ("--proxy" or "VORNSIM_PROXY"); the time limit of its replies.
    const char *proxy;
    const char *proxy_from;
    int32_t proxy_timeout_ms;
};

// --help or --version among the options, wherever they stand: prints the
// usage or the version on standard output and returns true. Reads nothing
// else and leaves no other trace, so it comes before the start-up trace.
bool vorn_answer_help(int argc, char **argv);
// Fills opt from the command line (after defaults from the environment) and
// sets useX, error_rate and PXh; or says what it refuses. --help and
// --version are answered before, by vorn_answer_help.
VornStart vorn_parse_options(int argc, char **argv, VornOptions *opt);

// ---- The proxy (proxy_start.cpp) ----------------------------------------------------

// With opt.proxy: looks the unit up and puts the command port in proxy mode,
// the session headers naming the unit; or says why not.
VornStart vorn_proxy_from_start(const VornOptions &opt);

// ---- Recording from the start (record_start.cpp) ------------------------------------

// Keeps the command line for the session headers.
void vorn_record_keep_options(int argc, char **argv);
// With opt.record, starts recording into that file, its times counted from
// the program's start; or says why the file cannot be recorded into.
VornStart vorn_record_from_start(const VornOptions &opt);

// ---- Signals (signals.cpp) --------------------------------------------------------

// How long shutdown after a signal waits for a client that holds the command
// port to leave before it gives up on stopping the server.
constexpr int32_t kVornSignalGraceMs = 5000;

// Catches SIGTERM, SIGINT and SIGHUP (unless SIGHUP is ignored, as under
// nohup). The first one sets done, which ends the program as "Quit" does, and
// wakes the main loop; a second one ends it at once by the signal's own
// action. Every other signal whose default action ends the program, unless
// ignored or handled by someone else at start, still ends it so, with the
// ready file removed first.
void vorn_signals_catch(void);
// Once done is set: ends the main loop's sleep, the one under way or the next
// (vorn_main_sleep, vorn_main_wait). Safe in a signal handler and from any
// thread.
void vorn_wake_main(void);
// The main loop's sleep between motion passes: ms, or until woken; other
// signals that arrive meanwhile do not lengthen it.
void vorn_main_sleep(int32_t ms);
// From now on data arriving on fd ends vorn_main_wait; false when the
// kernel cannot tell of it (vorn_main_wait is then a plain vorn_main_sleep).
// After vorn_signals_catch, from the main thread.
bool vorn_main_watch(int fd);
// The same sleep, ended early also by data on the watched descriptor (or by
// its end, or a SIGURG from outside): 1 then, else 0. Main thread only.
int vorn_main_wait(int32_t ms);
// The first signal caught, or 0.
int vorn_signal_caught(void);
// Stops the command server (TCPIP_TerminateServerThread), which waits for the
// client holding the connection to leave. Without a signal it waits as long
// as that takes; once one is caught, at most kVornSignalGraceMs more. False
// when it gave up: the server thread then still runs and serves its client.
bool vorn_stop_server(TcpipServerInfo *info);
// True when a client is connected to port of this process: one of its
// accepted TCP connections there that the client has not closed.
bool vorn_client_connected(uint16_t port);

// ---- Readiness (ready.cpp) -------------------------------------------------------

// Removes an old VORNSIM_READY_FILE, so that the file appears only once this
// run is ready.
void vorn_ready_forget(void);
// Start-up is complete: writes VORNSIM_READY_FILE, if set, in one rename
// ("port=N", "control_port=N", "pid=N" lines), then prints the readiness line
// with the ports (0 for none) on standard error; or says why the file could
// not be written (and prints no readiness line).
VornStart vorn_ready(int32_t port, int32_t control_port);
// Removes the ready file written by vorn_ready, unless it is no longer the
// one this run wrote (another simulator given the same name has written its
// own since); safe in a signal handler.
void vorn_ready_remove(void);

#endif
