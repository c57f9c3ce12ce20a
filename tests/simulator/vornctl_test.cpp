// vornctl end to end against the real simulator.
#include "tests/support/client.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::free_port;
using testsupport::TempDir;

namespace {

// GoogleTest builds this fixture afresh for each test, so every test has a home folder, ports and
// simulator of its own. A test that needs a server calls start_simulator() first; run() only
// starts vornctl, which uses the port given in its arguments.
class Vornctl : public ::testing::Test {
protected:
    // With `control`, the simulator also gets a control port (-c).
    void start_simulator(std::vector<std::string> extra = {}, bool control = false)
    {
        port_ = free_port();
        // Neither port is held once free_port() returns, so the kernel may pick the same one
        // twice; the loop keeps the two apart.
        do
            control_ = free_port();
        while (control_ == port_);
        if (control)
            extra.insert(extra.end(), {"-c", std::to_string(control_)});
        std::vector<std::string> args = {VORNSIM_BIN, "-X", "-p", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<Child>(args, Child::Env{{"HOME", home_.path()}, {"VORNSIM_SEED", "99"}},
                                       home_.path());
        // The probe retries until the simulator listens, so that vornctl, started next, is not
        // refused. ASSERT_TRUE leaves only this helper: the test body still runs on after a
        // failure.
        testsupport::Client probe;
        ASSERT_TRUE(probe.connect(port_, 10s));
    }
    // Runs vornctl with args; returns its exit status, output in out/err.
    int run(std::vector<std::string> args, std::string &out, std::string &err)
    {
        args.insert(args.begin(), VORNCTL_BIN);
        return testsupport::run_to_end(args, Child::Env{{"HOME", home_.path()}}, home_.path(), out, err);
    }
    TempDir home_;
    uint16_t port_ = 0, control_ = 0;
    // Declared after home_ and so destroyed first: the simulator is killed before its working
    // folder is removed.
    std::unique_ptr<Child> sim_;
};

TEST_F(Vornctl, SendsEachRequestAndDecodesFrames)
{
    start_simulator();
    std::string out, err;
    // Replies come in the order of the arguments. "what now" is one argument and goes out as one
    // request, space included; its error reply leaves the exit status at 0.
    EXPECT_EQ(run({"-p", std::to_string(port_), "-d", "version", "C0111", "what now", "C"}, out, err), 0) << err;
    // Comparing the whole text also shows that just the frames get a decoded line: the version and
    // error replies have none.
    EXPECT_EQ(out,
              "2016-09-12\n"
              "0f  00 00  00 00 !!\n"
              "  shutter=closed hc=on neon=on hear=on decker=0 prism=0\n"
              "-Eunknown command 'what now'\n"
              "08  00 00  00 00 !!\n"
              "  shutter=closed hc=off neon=off hear=off decker=0 prism=0\n");
    // Without -d the replies are printed as they are.
    EXPECT_EQ(run({"-H", "127.0.0.1", "-p", std::to_string(port_), "C"}, out, err), 0);
    EXPECT_EQ(out, "08  00 00  00 00 !!\n");
}

TEST_F(Vornctl, MarksSimulatedErrors)
{
    // At this rate virtually every reply after the first is a simulated error.
    start_simulator({"-e", "1000000"});
    std::string out, err;
    EXPECT_EQ(run({"-p", std::to_string(port_), "-d", "C", "C"}, out, err), 0);
    // Searching for both lines as one string shows that the note directly follows the reply it
    // belongs to.
    EXPECT_NE(out.find("asdf !!\n  simulated error\n"), std::string::npos) << out;
}

TEST_F(Vornctl, ControlChannelCommands)
{
    start_simulator({}, true);
    std::string control = std::to_string(control_), out, err;
    // The rows share one simulator and run in order: the first opens the shutter, the second sees
    // the frame change to 18 on the main port, and the third reads the 1 back.
    struct { std::vector<std::string> args; int status; std::string out; } cases[] = {
        // The words after the options make one command line.
        {{"-c", control, "set", "shutter_open", "1"}, 0, "{\"ok\":true}\n"},
        {{"-p", std::to_string(port_), "C"}, 0, "18  00 00  00 00 !!\n"},
        {{"-c", control, "get shutter_open"}, 0, "{\"shutter_open\":1}\n"},
        {{"-H", "127.0.0.1", "-t", "2", "-c", control, "faults"}, 0, "[]\n"},
        // An error reply is printed too, and gives status 1.
        {{"-c", control, "set", "shutter_open", "7"}, 1,
         "{\"error\":\"shutter_open takes a whole number in 0..1\"}\n"},
        {{"-c", control, "launch"}, 1,
         "{\"error\":\"unknown command 'launch' (get, set, freeze, run, step, fault, faults, time, history, "
         "reset)\"}\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.args, out, err), c.status) << c.args.back() << err;
        EXPECT_EQ(out, c.out) << c.args.back();
    }
    // Here vornctl itself gives up, so the text is looked for in err, not out. The 1025 bytes are
    // one more than the stated maximum.
    struct { std::vector<std::string> args; const char *message; } refused[] = {
        {{"-c", control}, "usage: vornctl"},
        {{"-c", "0", "get"}, "vornctl: control port '0' is not a number in 1..65535"},
        {{"-c", control, std::string(1025, 'x')}, "vornctl: a control command is at most 1024 bytes long"},
        {{"-c", std::to_string(free_port()), "get"}, "vornctl: tcpip: connect() failed"},
    };
    for (auto &c : refused) {
        EXPECT_EQ(run(c.args, out, err), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(Vornctl, FailuresExitWithOne)
{
    std::string out, err;
    EXPECT_EQ(run({"-p", std::to_string(free_port()), "version"}, out, err), 1);
    EXPECT_NE(err.find("vornctl: tcpip: connect() failed\n"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    // No simulator is started in this test: these messages come from the arguments alone.
    struct { std::vector<std::string> args; const char *message; } cases[] = {
        {{}, "usage: vornctl"},
        {{"-p", "70000", "version"}, "vornctl: port '70000' is not a number in 1..65535"},
        {{"-t", "0", "version"}, "vornctl: time limit '0'"},
        {{"-z", "version"}, "usage: vornctl"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.args, out, err), 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
