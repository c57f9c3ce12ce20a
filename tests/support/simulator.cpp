/*
 * Starts the simulator with ports, a home and an environment of its own, and talks to it over
 * loopback connections. Prepared settles all of these before the base class Child forks, and the
 * private constructor then keeps the ports and the ready file's path. ready() watches that file
 * for this process's pid, while request() and ask() allow ten seconds for connecting.
 */
#include "tests/support/simulator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace testsupport {

Child::Env program_env(const std::string &home, const Child::Env &chosen)
{
    Child::Env env;
    // The order decides who wins: the listed variables are marked for removal, then HOME is set,
    // then the chosen entries replace either.
    for (const char *name : kProgramEnvironment)
        env[name] = std::nullopt;
    env["HOME"] = home;
    for (const auto &[name, value] : chosen)
        env[name] = value;
    return env;
}

void clear_program_env(const std::string &home)
{
    for (const char *name : kProgramEnvironment)
        unsetenv(name);
    setenv("HOME", home.c_str(), 1);
}

uint16_t fresh_port()
{
    static std::mutex lock;
    // free_port closes its socket before it returns, so the kernel may offer the same number again
    // before the first receiver listens on it. The set, shared by all threads under the lock,
    // remembers what was given.
    static std::set<uint16_t> given;
    std::lock_guard<std::mutex> guard(lock);
    uint16_t port = free_port();
    // The kernel hands out its ports in turn; a few tries find a new one.
    for (int i = 0; i < 1000 && given.count(port); ++i)
        port = free_port();
    given.insert(port);
    return port;
}

// The command line, environment and ports of a start, settled before the
// process is made.
struct Simulator::Prepared {
    std::vector<std::string> argv;
    Child::Env env;
    uint16_t port = 0, control = 0;
    std::string ready;

    explicit Prepared(const Launch &launch)
    {
        // A port the arguments name already (a control port the test chose) is not given again.
        auto pick = [&] {
            uint16_t p = fresh_port();
            while (std::find(launch.args.begin(), launch.args.end(), std::to_string(p)) != launch.args.end())
                p = fresh_port();
            return p;
        };
        argv.push_back(launch.program);
        if (launch.headless)
            argv.push_back("-X");
        if (launch.command_port) {
            port = launch.port ? launch.port : pick();
            argv.insert(argv.end(), {"-p", std::to_string(port)});
        }
        if (launch.control_port) {
            control = launch.control ? launch.control : pick();
            argv.insert(argv.end(), {"-c", std::to_string(control)});
        }
        argv.insert(argv.end(), launch.args.begin(), launch.args.end());
        env = program_env(launch.home, launch.env);
        auto chosen = launch.env.find("VORNSIM_READY_FILE");
        if (chosen == launch.env.end())
            env["VORNSIM_READY_FILE"] = launch.home + "/ready";
        // An entry with an empty optional removes the variable from the child and leaves this path
        // empty, so ready() returns false at once.
        ready = env["VORNSIM_READY_FILE"].value_or("");
    }
};

// The temporary Prepared lives until the delegated constructor is done, so the base class and the
// members read the same settled values.
Simulator::Simulator(const Launch &launch) : Simulator(Prepared(launch), launch) {}

Simulator::Simulator(const Prepared &prepared, const Launch &launch)
    : Child(prepared.argv, prepared.env, launch.home, launch.stderr_fd, launch.stdout_fd), port_(prepared.port),
      control_(prepared.control), ready_(prepared.ready)
{
}

bool Simulator::ready(std::chrono::milliseconds limit)
{
    if (ready_.empty())
        return false;
    // The file is written whole, by a rename, its pid line after the ports;
    // an earlier process's may still lie there.
    const std::string mine = "\npid=" + std::to_string(pid()) + "\n";
    // The line feeds around the pid make the whole line match: pid 12 is not found in "pid=123".
    auto written = [&] { return read_file(ready_).find(mine) != std::string::npos; };
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!written()) {
        // The file is read once more here, as it may have been written between the last look and
        // the child's end or the deadline.
        if (!running() || std::chrono::steady_clock::now() >= deadline)
            return written();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string Simulator::request(const std::string &text)
{
    Client c;
    if (!c.connect(port_, std::chrono::seconds(10)))
        return "";
    return c.request(text);
}

std::string ask(Client &kept, uint16_t port, const std::string &line)
{
    // The connection stays open in kept for the next call; a new one is made only when it holds no
    // descriptor.
    if (kept.fd() < 0 && !kept.connect(port, std::chrono::seconds(10)))
        return "(no connection)";
    if (!kept.send(line + "\n"))
        return "(send failed)";
    std::string reply = kept.receive_lines(1, std::chrono::seconds(10));
    // receive_lines also returns when the peer closes or time runs out, so the reply may lack its
    // line feed or be empty.
    if (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return reply;
}

int run_vornctl(const std::string &program, const std::string &home, std::vector<std::string> args, std::string &out,
                std::string &err)
{
    args.insert(args.begin(), program);
    return run_to_end(args, program_env(home), home, out, err);
}

}  // namespace testsupport
