// Speaking texts and playing sound files: what is passed to which program.
#include "tests/support/process.h"
#include "util/utils.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Clock = std::chrono::steady_clock;
// A fixed path outside the test's own directory, so SetUp and TearDown both remove it, and tests
// that use it must not run at the same time.
const char kSpeech[] = "/tmp/festival_utils";

bool wait_for_file(const std::string &path)
{
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (access(path.c_str(), F_OK) != 0) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until no child is left, or 10 seconds have passed. Children that have already ended are
// collected without a pause between them.
void reap_all()
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0)
            return;
        if (pid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A private PATH whose "festival" records its arguments, and a private HOME.
class PlaySound : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"HOME", "PATH", "MYSOUNDS", "VORNSIM_RECORD"}) {
            const char *v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
        ASSERT_EQ(symlink(RECORD_ARGS_BIN, (bin_ + "/festival").c_str()), 0);
        // The private directory comes first, so its festival is found before an installed one.
        setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
        unsetenv("MYSOUNDS");
        setenv("VORNSIM_RECORD", record_.c_str(), 1);
        unlink(kSpeech);
    }
    void TearDown() override
    {
        // Comes before the clean-up, so that a program still running does not lose the speech file
        // while it may be reading it.
        reap_all();
        unlink(kSpeech);
        for (auto &[name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // Does not remove the record. A test that plays twice must unlink it in between, or it gets
    // the first call's arguments again.
    std::vector<std::string> recorded_args()
    {
        std::vector<std::string> args;
        if (!wait_for_file(record_))
            return {"<not started>"};
        std::istringstream in(read_file(record_));
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }
    TempDir dir_;
    std::string bin_ = dir_.file("bin");
    // Built from dir_, as bin_ is, so dir_ must stay declared first.
    std::string record_ = dir_.file("festival.args");
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

TEST_F(PlaySound, EmptyTextDoesNothing)
{
    EXPECT_EQ(play_sound(""), 0);
    EXPECT_EQ(play_sound(nullptr), 0);
    EXPECT_NE(access(kSpeech, F_OK), 0);
    int status = 0;
    // -1 means that no child exists, so nothing was started for an empty or null text.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(PlaySound, QuotedTextIsSpokenFromAPrivateFile)
{
    // A file left from earlier, readable by all and longer than the new text.
    write_file(kSpeech, "an older and much longer text that must vanish");
    ASSERT_EQ(chmod(kSpeech, 0644), 0);
    EXPECT_EQ(play_sound("'Good evening'"), 0);
    // The new text has 14 characters and the old one 46, so a file that was not emptied first
    // would show the old tail.
    EXPECT_EQ(read_file(kSpeech), "'Good evening'");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report its target.
    ASSERT_EQ(lstat(kSpeech, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Opening an existing file does not change its mode, so the 0644 set above would show here if
    // the old file were simply reused.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"festival", "--tts", kSpeech}));

    unlink(record_.c_str());
    // A double quote in the middle also marks the argument as text to speak, whereas "bell.wav"
    // without quotes is taken as a sound file.
    EXPECT_EQ(play_sound("say \"hi\""), 0);
    EXPECT_EQ(read_file(kSpeech), "say \"hi\"");
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"festival", "--tts", kSpeech}));
}

TEST_F(PlaySound, PlantedLinkIsNotFollowed)
{
    std::string victim = dir_.file("victim");
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), kSpeech), 0);
    EXPECT_EQ(play_sound("'overwrite?'"), 0);
    EXPECT_EQ(read_file(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(kSpeech, &st), 0);
    // The link stays in place, neither followed nor replaced, and play_sound still returns 0.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The synthesiser is started regardless.
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"festival", "--tts", kSpeech}));
}

TEST_F(PlaySound, SoundFilesGoToThePlayerNotTheSynthesiser)
{
    write_file(dir_.file("bell.wav"), "RIFF");
    // The player is expected at this fixed path, so the result depends on the machine: without it,
    // playing gives -1.
    int expected = access("/usr/bin/aplay", X_OK) == 0 ? 0 : -1;
    EXPECT_EQ(play_sound("bell.wav"), expected);
    setenv("MYSOUNDS", dir_.path().c_str(), 1);
    EXPECT_EQ(play_sound("bell.wav"), expected);
    EXPECT_EQ(play_sound(dir_.file("bell.wav").c_str()), expected);
    // A missing record proves something only after the children have ended; before that, festival
    // might just be slow.
    reap_all();
    EXPECT_NE(access(record_.c_str(), F_OK), 0) << "festival was started for a sound file";
    EXPECT_NE(access(kSpeech, F_OK), 0);
    // A path that does not fit in 255 characters is refused.
    EXPECT_EQ(play_sound(std::string(300, 'n').c_str()), -1);
}

TEST_F(PlaySound, SoundFileIsFoundBelowMysoundsThenHomeThenHere)
{
    using V = std::vector<std::string>;
    using Env = std::optional<std::string>;
    // MYSOUNDS wins over HOME even when empty, which gives "" + "/" + "bell.wav". With neither set
    // the path starts at "./", and a sound that begins with a slash ignores both.
    struct {
        Env mysounds, home;
        const char *sound;
        std::string path;
    } cases[] = {
        {"/snd", "/home/obs", "bell.wav", "/snd/bell.wav"},
        {std::nullopt, "/home/obs", "bell.wav", "/home/obs/bell.wav"},
        {std::nullopt, std::nullopt, "bell.wav", "./bell.wav"},
        {"", "/home/obs", "bell.wav", "/bell.wav"},  // set but empty still counts
        {"/snd", "/home/obs", "/abs/gong.wav", "/abs/gong.wav"},
    };
    // A stand-in for the player at its fixed path, seen only by the child.
    if (std::string why = testsupport::private_mounts_missing(); !why.empty())
        GTEST_SKIP() << "no stand-in for /usr/bin/aplay here: " << why;
    std::string player_dir = dir_.file("player");
    ASSERT_EQ(mkdir(player_dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(RECORD_ARGS_BIN, (player_dir + "/aplay").c_str()), 0);
    for (auto &c : cases) {
        unlink(record_.c_str());
        // The mount and the environment changes stay in the forked child, so the parent has
        // nothing to undo between cases.
        testsupport::Forked child([&] {
            if (!testsupport::enter_private_mounts() ||
                mount(player_dir.c_str(), "/usr/bin", nullptr, MS_BIND, nullptr) != 0)
                return 2;
            for (auto [name, value] : {std::pair{"MYSOUNDS", c.mysounds}, std::pair{"HOME", c.home}}) {
                if (value)
                    setenv(name, value->c_str(), 1);
                else
                    unsetenv(name);
            }
            // The child waits for the player, so that it sees the stand-in.
            return play_sound(c.sound) == 0 && wait_for_file(record_) ? 0 : 1;
        });
        int status = child.wait(30000);
        EXPECT_EQ(status, 0) << c.path;
        // The record lies outside the mounted directory, so the parent can read what the child's
        // player wrote.
        EXPECT_EQ(recorded_args(), (V{"/usr/bin/aplay", c.path}));
    }
}

}  // namespace
