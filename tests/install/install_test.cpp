// The libraries as other programs get them: installed from this build, and
// unpacked from the Debian packages. A plain C program is compiled against
// the installed headers and archives with gcc alone and run against a real
// simulator, a private X server and System V semaphores.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "tests/ipc/scratch_set.h"
#include "tests/support/client.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/xserver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::free_port;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string source_dir = VORNSIM_SOURCE_DIR;
const std::string build_dir = VORNSIM_BUILD_DIR;
const char *const headers[] = {"util/utils.h", "net/tcpip.h", "ipc/ptlib.h", "toolkit/qvl.h"};
const std::string c_flags = "-std=c99 -Wall -Wextra -pedantic -Werror";

// Result of a shell command line run in dir: exit status and all its output.
struct Ran {
    int status;
    std::string output;
};

Ran shell(const std::string &command, const std::string &dir, Child::Env env = {},
          std::chrono::milliseconds limit = 300s)
{
    Child child({"/bin/sh", "-c", command}, env, dir);
    const int status = child.wait(limit);
    return {status, child.out() + child.err()};
}

std::string sh_quote(const std::string &text) { return "'" + text + "'"; }

// An installed tree: prefix (ROOT/usr for a package) and its library folder.
struct Tree {
    std::string prefix;
    std::string libdir;

    std::string pkg_config() const
    {
        return "PKG_CONFIG_PATH=" + sh_quote(prefix + "/" + libdir + "/pkgconfig") + " pkg-config";
    }
    // Compiler flags and libraries of all four libraries, from pkg-config.
    std::string flags(const std::string &what) const
    {
        return "$(" + pkg_config() + " " + what + " vornsim-utils vornsim-tcpip vornsim-ptlib vornsim-qvl)";
    }
};

// Installs this build into dir/prefix, as a user of the build would.
Tree install_build(const TempDir &dir)
{
    Tree tree{dir.file("prefix"), VORNSIM_INSTALL_LIBDIR};
    Ran r = shell("cmake --install " + sh_quote(build_dir) + " --prefix " + sh_quote(tree.prefix), dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    return tree;
}

// Compiles the C client against the tree; the program's path, or "" (with a
// test failure) when it does not compile.
std::string build_c_client(const Tree &tree, const TempDir &dir)
{
    const std::string exe = dir.file("c_client");
    Ran r = shell("gcc " + c_flags + " -o " + sh_quote(exe) + " " + tree.flags("--cflags") + " " +
                      sh_quote(source_dir + "/tests/install/c_client.c") + " " + tree.flags("--libs"),
                  dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0 ? exe : "";
}

// Starts vornsim -X from the given program file on a free port; request()
// waits until it is ready, and quit() ends it in order.
class Simulator {
public:
    Simulator(const std::string &program, const TempDir &home) : sim_(testsupport::Launch{program, home.path()}) {}
    uint16_t port() const { return sim_.port(); }
    std::string request(const std::string &text) { return sim_.ready() ? sim_.request(text) : "(not ready)"; }
    int quit()
    {
        request("Quit");
        return sim_.wait(20s);
    }
    std::string err() const { return sim_.err(); }

private:
    testsupport::Simulator sim_;
};

// Runs the C client against a simulator, a private X server and a scratch
// semaphore set; every part must report ok.
void run_c_client(const std::string &exe, const std::string &vornsim, const TempDir &dir)
{
    testsupport::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    Simulator sim(vornsim, dir);
    ASSERT_EQ(sim.request("version"), "2016-09-12\r\n") << sim.err();
    uint16_t own_port = free_port();
    while (own_port == sim.port())
        own_port = free_port();
    ipctest::ScratchSet set;

    Child client({exe, std::to_string(sim.port()), std::to_string(own_port), dir.path(), x.display(),
                  std::to_string(set.number())},
                 testsupport::program_env(dir.path()), dir.path());
    EXPECT_EQ(client.wait(60s), 0) << client.out() << client.err();
    EXPECT_EQ(client.out(), "ok tcpip\nok utils\nok ptlib\nok qvl\n") << client.err();
    EXPECT_EQ(set.id(), -1) << "the client removes its semaphore set";
    EXPECT_EQ(sim.quit(), 0) << sim.err();
}

TEST(InstalledLibraries, PlainCProgramUsesEveryLibrary)
{
    TempDir dir;
    const Tree tree = install_build(dir);
    const std::string exe = build_c_client(tree, dir);
    ASSERT_FALSE(exe.empty());
    run_c_client(exe, VORNSIM_BIN, dir);
}

// Each header on its own, as the first include of a C and of a C++ file.
TEST(InstalledLibraries, EachHeaderCompilesAloneAsCAndCxx)
{
    TempDir dir;
    const Tree tree = install_build(dir);
    const std::string include = sh_quote(tree.prefix + "/include/vornsim");
    const struct {
        const char *compiler;
        const char *flags;
        const char *suffix;
    } languages[] = {
        {"gcc", "-std=c99 -Wall -Wextra -pedantic -Werror", ".c"},
        {"g++", "-std=c++98 -Wall -Wextra -pedantic -Werror", ".cpp"},
        {"g++", "-std=c++20 -Wall -Wextra -pedantic -Werror", ".cpp"},
    };
    for (const char *header : headers) {
        for (const auto &lang : languages) {
            const std::string file = dir.file("only" + std::string(lang.suffix));
            write_file(file, "#include \"" + std::string(header) + "\"\nint main(void) { return 0; }\n");
            Ran r = shell(std::string(lang.compiler) + " " + lang.flags + " -fsyntax-only -I" + include + " " +
                              sh_quote(file),
                          dir.path());
            EXPECT_EQ(r.status, 0) << header << " with " << lang.flags << ":\n" << r.output;
        }
    }
}

// Every function that the installed headers declare links into a C program:
// none is left behind with C++ linkage or without a definition.
TEST(InstalledLibraries, EveryDeclaredFunctionLinksFromC)
{
    TempDir dir;
    const Tree tree = install_build(dir);
    std::string all;
    for (const char *header : headers)
        all += "#include \"" + std::string(header) + "\"\n";
    write_file(dir.file("all.c"), all);
    // gcc lists every prototype it has seen, with the file it came from.
    Ran r = shell("gcc " + c_flags + " -fsyntax-only -aux-info prototypes.txt " + tree.flags("--cflags") + " all.c",
                  dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    std::set<std::string> names;
    const std::regex prototype(R"(^/\* (\S+):\d+:\w+ \*/ [^(]*\b(\w+) \()");
    std::istringstream lines(read_file(dir.file("prototypes.txt")));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, prototype) && m[1].str().find("/include/vornsim/") != std::string::npos)
            names.insert(m[2]);
    }
    for (const char *expected :
         {"genv2", "TCPIP_StartupServerThread", "ip_mutex_lock", "QWK_ClearAutoQueue", "UDP_SingleRequest", "precess"})
        EXPECT_TRUE(names.count(expected)) << expected << " not found among the prototypes";

    std::string program = all + "#include <stdio.h>\ntypedef void (*any_function)(void);\n"
                                "static any_function const table[] = {\n";
    for (const std::string &name : names)
        program += "    (any_function)" + name + ",\n";
    program += "};\nint main(void)\n{\n    size_t i, present = 0;\n"
               "    for (i = 0; i < sizeof table / sizeof table[0]; ++i)\n"
               "        present += table[i] != 0;\n"
               "    printf(\"%u\\n\", (unsigned)present);\n    return 0;\n}\n";
    write_file(dir.file("every.c"), program);
    r = shell("gcc " + c_flags + " -o every " + tree.flags("--cflags") + " every.c " + tree.flags("--libs"),
              dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    r = shell("./every", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::to_string(names.size()) + "\n");
}

// The list of the Debian packages that DebianPackage.MadeByTheScript made,
// one a line, for DebianPackage.UnpackedPackagesServeProgramsAndConsumers.
const std::string deb_list = build_dir + "/package/debs.txt";

bool dpkg_deb_missing() { return std::system("command -v dpkg-deb >/dev/null 2>&1") != 0; }

// The Debian packages, built by scripts/package, which also runs lintian,
// failing on its errors. CTest runs this alone (building may take every
// core) and before the test that unpacks them.
TEST(DebianPackage, MadeByTheScript)
{
    std::filesystem::remove(deb_list);
    if (dpkg_deb_missing())
        GTEST_SKIP() << "dpkg-deb is not installed: the Debian packages are not tested here";
    TempDir dir;
    Ran made = shell(sh_quote(source_dir + "/scripts/package") + " " + sh_quote(build_dir + "/package"), dir.path(), {},
                     900s);
    ASSERT_EQ(made.status, 0) << made.output;
    // Standard output ends with the .deb files, one a line.
    std::string debs;
    std::istringstream lines(made.output);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 4 && line.compare(line.size() - 4, 4, ".deb") == 0 && line[0] == '/')
            debs += line + "\n";
    ASSERT_EQ(std::count(debs.begin(), debs.end(), '\n'), 3) << made.output;
    write_file(deb_list, debs);
}

// The packages of DebianPackage.MadeByTheScript unpacked into a scratch root
// as dpkg would place them, without touching the machine's own files: the
// programs, the libraries for consumers, and the Python package with its
// pytest plugin.
TEST(DebianPackage, UnpackedPackagesServeProgramsAndConsumers)
{
    if (dpkg_deb_missing())
        GTEST_SKIP() << "dpkg-deb is not installed: the Debian packages are not tested here";
    ASSERT_TRUE(std::filesystem::exists(deb_list))
        << deb_list << " is missing: DebianPackage.MadeByTheScript, which CTest runs first, failed or did not run";
    TempDir dir;
    std::vector<std::string> debs;
    std::istringstream lines(read_file(deb_list));
    for (std::string line; std::getline(lines, line);)
        debs.push_back(line);
    ASSERT_EQ(debs.size(), 3u);

    const std::string root = dir.file("root");
    for (const std::string &deb : debs) {
        Ran r = shell("dpkg-deb -x " + sh_quote(deb) + " " + sh_quote(root), dir.path());
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::string list;
    for (const std::string &deb : debs)
        list += " " + sh_quote(deb);
    Ran fields = shell("for d in" + list + "; do dpkg-deb -f \"$d\" Package Architecture Depends Recommends; done",
                       dir.path());
    // netbase: /etc/protocols, which the network library's "tcp" look-up reads.
    for (const char *expected :
         {"Package: vornsim\nArchitecture: [^\n]*\nDepends: [^\n]*libx11-6",
          "Package: vornsim\nArchitecture: [^\n]*\nDepends: ([^\n]*, )?netbase(,|\n)",
          "Package: vornsim-dev\nArchitecture: [^\n]*\nDepends: libx11-dev, netbase\n",
          "Package: python3-vornsim\nArchitecture: all\nDepends: python3, vornsim\nRecommends: python3-pytest\n"})
        EXPECT_TRUE(std::regex_search(fields.output, std::regex(expected))) << expected << "\n" << fields.output;
    for (const char *f : {"usr/share/man/man1/vornsim.1.gz", "usr/share/man/man5/vornsim-session.5.gz",
                          "usr/include/vornsim/net/tcpip.h", "usr/lib/python3/dist-packages/vornsim/plugin.py",
                          "usr/lib/python3/dist-packages/vornsim_client.py",
                          "usr/lib/python3/dist-packages/vornsim-2016.9.12.dist-info/entry_points.txt"})
        EXPECT_TRUE(std::filesystem::exists(root + "/" + f)) << f;
    // Each package names its licence in Debian's machine-readable form.
    for (const char *package : {"vornsim", "vornsim-dev", "python3-vornsim"}) {
        std::string copyright = read_file(root + "/usr/share/doc/" + package + "/copyright");
        EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
                  0u)
            << package;
        EXPECT_NE(copyright.find("Files: *\nCopyright: "), std::string::npos) << package;
        EXPECT_NE(copyright.find("License: Apache-2.0\n"), std::string::npos) << package;
        EXPECT_NE(copyright.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos) << package;
    }

    // The packaged program answers.
    {
        Simulator sim(root + "/usr/bin/vornsim", dir);
        EXPECT_EQ(sim.request("version"), "2016-09-12\r\n") << sim.err();
        EXPECT_EQ(sim.quit(), 0) << sim.err();
    }

    // Consumers against the unpacked tree, whose libraries sit in a
    // Debian-style multiarch folder.
    Ran arch = shell("dpkg-architecture -qDEB_HOST_MULTIARCH", dir.path());
    ASSERT_EQ(arch.status, 0) << arch.output;
    const Tree tree{root + "/usr", "lib/" + arch.output.substr(0, arch.output.find('\n'))};
    Ran check = shell(sh_quote(source_dir + "/tests/install/check_install.sh") + " --prefix " + sh_quote(tree.prefix) +
                          " " + tree.libdir + " " + sh_quote(source_dir + "/tests/install/consumer"),
                      dir.path());
    EXPECT_EQ(check.status, 0) << check.output;

    const std::string exe = build_c_client(tree, dir);
    ASSERT_FALSE(exe.empty());
    run_c_client(exe, root + "/usr/bin/vornsim", dir);

    // The Python package where Debian's python3 finds it: a user's tests run
    // with its pytest plugin, naming the fixtures and nothing more.
    Ran plugin = shell(sh_quote(source_dir + "/tests/install/check_python_plugin.sh") + " /usr/bin/python3 " +
                           sh_quote(root + "/usr/bin/vornsim") + " " +
                           sh_quote(root + "/usr/lib/python3/dist-packages"),
                       dir.path());
    EXPECT_EQ(plugin.status, 0) << plugin.output;
}

}  // namespace
