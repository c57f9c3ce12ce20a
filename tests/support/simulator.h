// Test and benchmark helpers: the one way to start the simulator (vornsim)
// and the programs that talk to it, each with an environment of the caller's
// choosing alone, whatever the shell that runs the suite holds. Free of
// GoogleTest, so the benchmark programs use it too.
//
// Typical use:
//   testsupport::Launch launch{VORNSIM_BIN, home.path()};
//   launch.control_port = true;                  // -c on a free port
//   launch.env = {{"VORNSIM_SEED", "42"}};        // set on purpose
//   testsupport::Simulator sim(launch);
//   ASSERT_TRUE(sim.ready()) << sim.err();
//   sim.ask("time 0.01");                        // the control channel
//   testsupport::Client c;
//   c.connect(sim.port());                       // the command port
#ifndef VORNSIM_TESTS_SUPPORT_SIMULATOR_H
#define VORNSIM_TESTS_SUPPORT_SIMULATOR_H

#include "tests/support/client.h"
#include "tests/support/process.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Every environment variable that vornsim and vornctl read, with the file
// that reads it. Each is removed for every start, and from the test programs'
// own environment (tests/support/main.cpp), except what a test sets on
// purpose; HOME is always a folder of the test's own. A test looks up every
// name the sources read and finds it here.
inline constexpr const char *kProgramEnvironment[] = {
    "HOME",                  // util/: the trace's debug.log, parameter and log files
    "VORNSIM_SEED",          // simulator/main.cpp
    "VORNSIM_CONTROL_PORT",  // simulator/options.cpp
    "VORNSIM_READY_FILE",    // simulator/ready.cpp
    "VORNSIM_RECORD",        // simulator/options.cpp
    "VORNSIM_PROXY",         // simulator/options.cpp
    "DISPLAY",               // simulator/options.cpp
    "VORNSIMFONT",           // simulator/options.cpp
    "TCPIP_STOPWORD",        // net/common.cpp
    "QWKFONT",               // toolkit/qvl_core.cpp
    "MYBIN",                 // util/process.cpp: programs the library starts
    "MYSOUNDS",              // util/sound.cpp: sounds the library plays
};

// The environment for a program started in home: every variable of the list
// removed, HOME set to home, then `chosen` on top (a value sets a variable,
// an empty optional removes it).
Child::Env program_env(const std::string &home, const Child::Env &chosen = {});

// The same for this process's own environment, before anything reads it.
void clear_program_env(const std::string &home);

// A port on 127.0.0.1 that nothing listened on a moment ago and that this
// process has not handed out before, so simulators started side by side
// never get the same one.
uint16_t fresh_port();

// One line on the control channel at port, on `kept` (connected first when it
// is not): the reply without its LF, or "(no connection)" / "(send failed)".
std::string ask(Client &kept, uint16_t port, const std::string &line);

// What to start.
struct Launch {
    std::string program;                 // vornsim's path
    std::string home;                    // its HOME and working folder (the caller's to keep)
    std::vector<std::string> args = {};  // after -X, -p PORT and -c PORT
    Child::Env env = {};                 // the variables a test sets (or removes) on purpose
    bool headless = true;                // -X first
    bool command_port = true;            // -p PORT; else the args choose (-p 0)
    bool control_port = false;           // -c PORT
    uint16_t port = 0, control = 0;      // those PORTs; 0 for a fresh one
    int stderr_fd = -1, stdout_fd = -1;  // as Child takes them; else files in home
};

// A started simulator. Its ready file is VORNSIM_READY_FILE of the launch's
// env when a test sets one, else "ready" in home; ready() waits for it,
// since a port that listens is not yet a program that is ready.
class Simulator : public Child {
public:
    explicit Simulator(const Launch &launch);

    uint16_t port() const { return port_; }             // 0 without the launch's -p
    uint16_t control_port() const { return control_; }  // 0 without the launch's -c
    const std::string &ready_file() const { return ready_; }
    // True once the ready file names this process; false when the process
    // ended first or the limit passed.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // One line on this simulator's own kept control connection (ask below).
    std::string ask(const std::string &line) { return testsupport::ask(control_client_, control_, line); }
    // One request on a new command connection: its reply up to CR LF, or ""
    // when none came.
    std::string request(const std::string &text);

private:
    struct Prepared;
    Simulator(const Prepared &prepared, const Launch &launch);
    uint16_t port_ = 0, control_ = 0;
    std::string ready_;
    Client control_client_;
};

// Runs vornctl (its path) to its end in home, with the environment of
// program_env: its exit status, its output in out and err.
int run_vornctl(const std::string &program, const std::string &home, std::vector<std::string> args, std::string &out,
                std::string &err);

}  // namespace testsupport

#endif
