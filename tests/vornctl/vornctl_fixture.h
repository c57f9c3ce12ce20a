// The fixture of vornctl's tests: a real simulator on free loopback ports,
// vornctl run to its end, and the simulator's control channel asked.
#ifndef VORNSIM_TESTS_VORNCTL_VORNCTL_FIXTURE_H
#define VORNSIM_TESTS_VORNCTL_VORNCTL_FIXTURE_H

#include "tests/support/client.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vornctl_test {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::free_port;
using testsupport::TempDir;

class Vornctl : public ::testing::Test {
protected:
    // With `control`, the simulator also gets a control port (-c).
    void start_simulator(std::vector<std::string> extra = {}, bool control = false)
    {
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), extra, {{"VORNSIM_SEED", seed_}}};
        launch.control_port = control;
        sim_ = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim_->port();
        // Without a control port, one that nothing listens on.
        control_ = control ? sim_->control_port() : testsupport::fresh_port();
        ASSERT_TRUE(sim_->ready()) << sim_->err();
    }
    // Runs vornctl with args; returns its exit status, output in out/err.
    int run(std::vector<std::string> args, std::string &out, std::string &err)
    {
        return testsupport::run_vornctl(VORNCTL_BIN, home_.path(), args, out, err);
    }
    // The same with `input` on its standard input.
    int run_with_input(const std::string &input, const std::vector<std::string> &args, std::string &out,
                       std::string &err)
    {
        std::string file = home_.file("input");
        testsupport::write_file(file, input);
        std::string command = "exec \"$0\" \"$@\" < '" + file + "'";
        std::vector<std::string> argv = {"/bin/sh", "-c", command, VORNCTL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run_to_end(argv, testsupport::program_env(home_.path()), home_.path(), out, err);
    }
    // vornctl with args reading what the shell command `producer` writes;
    // its output goes to the file $OUT, which the producer may watch.
    int run_fed_by(const std::string &producer, const std::vector<std::string> &args, std::string &out,
                   std::string &err)
    {
        std::string file = home_.file("fed.out");
        testsupport::write_file(file, "");
        std::vector<std::string> argv = {"/bin/sh", "-c", "(" + producer + ") | \"$0\" \"$@\" > \"$OUT\"", VORNCTL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string ignored;
        int status = testsupport::run_to_end(argv, testsupport::program_env(home_.path(), {{"OUT", file}}),
                                             home_.path(), ignored, err);
        out = testsupport::read_file(file);
        return status;
    }
    // One control command on its own connection; the reply line without its LF.
    std::string ask(const std::string &line)
    {
        testsupport::Client c;
        return testsupport::ask(c, control_, line);
    }
    // The requests the command port received, from its history, one a line.
    std::string requests_seen()
    {
        std::string seen;
        for (const std::string &request : testsupport::json_strings(ask("history"), "request"))
            seen += request + "\n";
        return seen;
    }
    TempDir home_;
    std::string seed_ = "99";  // VORNSIM_SEED of the next simulator started
    uint16_t port_ = 0, control_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
};

}  // namespace vornctl_test

#endif
