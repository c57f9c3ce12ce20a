// The main of every test program. The libraries read the programs'
// environment variables in the test process itself (the stop word, the
// font, the trace's HOME), so they are removed before any test runs and HOME
// is a folder of the run's own: no test passes or fails by what the caller's
// shell holds, and none writes into the caller's home. A test that needs one
// of them sets it itself.
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testsupport::TempDir home;
    testsupport::clear_program_env(home.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
