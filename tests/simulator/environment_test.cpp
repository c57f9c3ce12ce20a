// The launcher's list of the environment variables the programs read, which
// it clears for every start, against the look-ups in the sources: a variable
// read but not listed would reach the programs from the caller's shell.
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace {

// Every name that a getenv, genv2 or genv3 call of the sources spells out.
std::set<std::string> names_read(const std::string &root)
{
    const std::regex lookup(R"re(\b(?:getenv|genv2|genv3)\(\s*"(\w+)"(?:\s*,\s*"(\w+)")?)re");
    std::set<std::string> names;
    for (const char *folder : {"base", "util", "net", "ipc", "toolkit", "protocol", "simulator", "vornctl"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root + "/" + folder)) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h")))
                continue;
            const std::string text = testsupport::read_file(path);
            for (std::sregex_iterator m(text.begin(), text.end(), lookup), end; m != end; ++m) {
                names.insert((*m)[1]);
                // genv3's second name is looked up too.
                if ((*m)[2].matched && m->str().rfind("genv3", 0) == 0)
                    names.insert((*m)[2]);
            }
        }
    }
    return names;
}

TEST(Environment, TheLauncherClearsEveryVariableTheSourcesRead)
{
    const std::set<std::string> read = names_read(VORNSIM_SOURCE_DIR);
    const std::set<std::string> listed(std::begin(testsupport::kProgramEnvironment),
                                       std::end(testsupport::kProgramEnvironment));
    // The look-ups are found at all: these are read today.
    for (const char *known : {"HOME", "VORNSIM_SEED", "TCPIP_STOPWORD", "QWKFONT"})
        EXPECT_TRUE(read.count(known)) << known << " not found in the sources";
    for (const std::string &name : read)
        EXPECT_TRUE(listed.count(name)) << name << " is read but not in kProgramEnvironment";
    for (const std::string &name : listed)
        EXPECT_TRUE(read.count(name)) << name << " is listed but read nowhere";
    // And what the launcher gives a program: each removed, HOME its own.
    const testsupport::Child::Env env = testsupport::program_env("/home-of-the-test", {{"VORNSIM_SEED", "7"}});
    for (const std::string &name : listed) {
        ASSERT_TRUE(env.count(name)) << name;
        if (name == "HOME")
            EXPECT_EQ(env.at(name), "/home-of-the-test");
        else if (name == "VORNSIM_SEED")
            EXPECT_EQ(env.at(name), "7");
        else
            EXPECT_FALSE(env.at(name).has_value()) << name;
    }
}

}  // namespace
