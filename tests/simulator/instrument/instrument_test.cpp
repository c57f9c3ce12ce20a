// The command handler and the motion model, called directly.
#include "net/tcpip.h"
#include "simulator/command_server.h"
#include "simulator/control/channel.h"
#include "simulator/control/commands.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/command.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "tests/support/free_port.h"
#include "tests/support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class Instrument : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (VornWord *w : {&decker, &decker_plus, &decker_minus, &prism, &prism_plus, &prism_minus, &shutter_open,
                            &lamp_hc, &lamp_neon, &lamp_hear, &error_count, &done})
            write_state(*w, 0);
        write_state(shutter_closed, 1);
        write_state(error_rate, 1);
        vorn_seed(20161209, false);
        // A "C" waits 1 ms instead of 100: these tests look at its reply, and
        // the one that looks at the wait sets the scales it needs.
        vorn_clock_enable();
        vorn_clock_set_scale(0.01);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        stderr_ = testing::internal::GetCapturedStderr();
        vorn_clock_set_scale(1);
    }

    // The buffer is filled with '#' first, so a reply left without its terminating null would show
    // up as trailing '#' characters. The handler has to return 0 for every request sent this way,
    // unknown commands and "Quit" included.
    static std::string ask(const std::string &request)
    {
        char reply[TCPIP_REPLY_SIZE];
        std::memset(reply, '#', sizeof reply);
        EXPECT_EQ(handle_tcpip_request(request.c_str(), reply), 0);
        return reply;
    }
    std::string stderr_;
};

TEST_F(Instrument, CommandTable)
{
    struct {
        const char *request, *reply;
    } cases[] = {
        {"version", "2016-09-12\r\n"},
        {"version\n", "2016-09-12\r\n"},
        {"version extra words", "2016-09-12\r\n"},
        {"\tversion", "2016-09-12\r\n"},
        // Carriage returns do not delimit the command word.
        {"version\r\n", "-Eunknown command 'version\r\n'\r\n"},
        {"Version", "-Eunknown command 'Version'\r\n"},
        {"", "-Eunknown command ''\r\n"},
        {" \t\n", "-Eunknown command ' \t\n'\r\n"},
        {"cx", "-Eunknown command 'cx'\r\n"},
        {"hello world", "-Eunknown command 'hello world'\r\n"},
    };
    for (auto c : cases)
        EXPECT_EQ(ask(c.request), c.reply) << "request: " << c.request;
    EXPECT_EQ(read_state(done), 0);
    EXPECT_EQ(ask("Quit"), "ok\r\n");
    EXPECT_EQ(read_state(done), 1);
}

TEST_F(Instrument, CommandWordSetsLampsAndMotion)
{
    // Expected flags: hc, neon, hear, prism-, prism+, decker-, decker+.
    struct {
        const char *word;
        int flags[7];
    } cases[] = {
        {"C01000001", {1, 0, 0, 0, 0, 0, 1}},
        {"C01000010", {1, 0, 0, 0, 0, 1, 0}},
        {"Cx1111111", {1, 1, 1, 1, 1, 1, 1}},
        {"C011", {1, 1, 0, 0, 0, 0, 0}},  // short word: the rest off
        {"C", {0, 0, 0, 0, 0, 0, 0}},
        {"Close", {0, 0, 0, 0, 0, 0, 0}},
        {"C?0010100 1111111", {0, 0, 1, 0, 1, 0, 0}},  // later words ignored
        {"C00000000111", {0, 0, 0, 0, 0, 0, 0}},       // beyond position 8 ignored
        {"C02000001", {0, 0, 0, 0, 0, 0, 1}},          // only "1" sets
    };
    VornWord *flags[] = {&lamp_hc, &lamp_neon, &lamp_hear, &prism_minus, &prism_plus, &decker_minus, &decker_plus};
    for (auto c : cases) {
        for (VornWord *f : flags)
            write_state(*f, 1);
        std::string reply = ask(c.word);
        EXPECT_EQ(reply.size(), 21u) << c.word;
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(read_state(*flags[i]), c.flags[i]) << c.word << " flag " << i;
    }
}

TEST_F(Instrument, StatusFrameBytes)
{
    // The first byte adds up 10 open, 08 closed, 04 hc, 02 neon and 01 hear, in hex: open, closed
    // and neon give 1a. Each position follows as two hex bytes, high byte first, so 300 is "01
    // 2c".
    struct {
        int open, closed, hc, neon, hear, decker, prism;
        const char *frame;
    } cases[] = {
        {0, 1, 0, 0, 0, 300, 5, "08  01 2c  00 05 !!\r\n"},
        {1, 0, 1, 1, 1, 1023, 1023, "17  03 ff  03 ff !!\r\n"},
        {1, 1, 0, 1, 0, 0, 256, "1a  00 00  01 00 !!\r\n"},
        {0, 0, 0, 0, 0, 255, 512, "00  00 ff  02 00 !!\r\n"},
    };
    for (auto c : cases) {
        write_state(shutter_open, c.open);
        write_state(shutter_closed, c.closed);
        write_state(decker, c.decker);
        write_state(prism, c.prism);
        // The lamps come from the command word itself.
        std::string word = std::string("C0") + char('0' + c.hc) + char('0' + c.neon) + char('0' + c.hear);
        EXPECT_EQ(ask(word), c.frame);
    }
}

TEST_F(Instrument, EchoLinesOnStandardError)
{
    ask("version");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "handle_tcpip_request(version)\n... 2016-09-12\r\n");
    testing::internal::CaptureStderr();
}

TEST_F(Instrument, TickMovesWithinStepsAndClamps)
{
    write_state(decker_plus, 1);
    write_state(prism_minus, 1);
    write_state(decker, 1000);
    write_state(prism, 30);
    // Forty ticks are enough to reach both limits even at the smallest step of 1: the decker has
    // 23 to go and the prism 30.
    for (int i = 0; i < 40; ++i) {
        int32_t d = read_state(decker), p = read_state(prism);
        vorn_tick();
        int32_t up = read_state(decker) - d, down = p - read_state(prism);
        // Below this bound the clamp cannot shorten a step, since 1015 + 7 is still 1022. The
        // prism's bound works the same way: 18 - 17 leaves 1.
        if (d < 1016) {
            EXPECT_GE(up, 1);
            EXPECT_LE(up, 7);
        }
        if (p > 17) {
            EXPECT_GE(down, 1);
            EXPECT_LE(down, 17);
        }
        EXPECT_LE(read_state(decker), 1023);
        EXPECT_GE(read_state(prism), 0);
    }
    EXPECT_EQ(read_state(decker), 1023);  // held at the limit while pushed outward
    EXPECT_EQ(read_state(prism), 0);
    // Both flags of one axis: both steps apply, each within its range.
    write_state(decker_minus, 1);
    write_state(decker, 500);
    // Each step is 1 to 7, so the two opposed ones differ by at most 7 - 1 = 6. Twenty ticks drift
    // at most 120 from 500, which keeps the limits out of play.
    for (int i = 0; i < 20; ++i) {
        int32_t d = read_state(decker);
        vorn_tick();
        EXPECT_LE(std::abs(read_state(decker) - d), 6);
    }
    // Flags off: nothing moves.
    write_state(decker_plus, 0);
    write_state(decker_minus, 0);
    write_state(prism_minus, 0);
    int32_t d = read_state(decker), p = read_state(prism);
    // One tick is enough, because a moving axis advances by at least 1.
    vorn_tick();
    EXPECT_EQ(read_state(decker), d);
    EXPECT_EQ(read_state(prism), p);
}

TEST_F(Instrument, DefaultRateNeverErrs)
{
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(ask("C").find(" !!\r\n"), std::string::npos);
    // The length tells a real frame from the shorter simulated error reply.
    EXPECT_EQ(ask("C").size(), 21u);
    EXPECT_EQ(read_state(error_count), 0);
}

TEST_F(Instrument, ErrorInjectionAppliesFlagsAndCountsRuns)
{
    write_state(error_rate, 2);
    int errors = 0, good = 0;
    for (int i = 0; i < 30; ++i) {
        // Alternating the words makes both flags change on every pass, so a command whose flags
        // were dropped would be noticed.
        const char *word = (i % 2) ? "C0001" : "C00000001";
        int32_t before = read_state(error_count);
        std::string reply = ask(word);
        // The flags take effect whether or not the reply is a simulated error.
        EXPECT_EQ(read_state(lamp_hear), i % 2);
        EXPECT_EQ(read_state(decker_plus), 1 - i % 2);
        if (reply == "asdf !!\r\n") {
            ++errors;
            EXPECT_EQ(read_state(error_count), before + 1);
        } else {
            ++good;
            EXPECT_EQ(reply.size(), 21u);
            EXPECT_EQ(read_state(error_count), 0);
        }
        // Only "C" commands draw or touch the count.
        int32_t count = read_state(error_count);
        ask("version");
        ask("bogus");
        EXPECT_EQ(read_state(error_count), count);
    }
    // Makes sure that both branches above really ran.
    EXPECT_GT(errors, 0);
    EXPECT_GT(good, 0);
}

TEST_F(Instrument, EchoLinesOfACommandWordToo)
{
    std::string reply = ask("C0100000 rest");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "handle_tcpip_request(C0100000 rest)\n... " + reply);
    EXPECT_EQ(reply, "0c  00 00  00 00 !!\r\n");
    testing::internal::CaptureStderr();
}

TEST_F(Instrument, CommandWordShowsItsPartsThroughTheShowHook)
{
    // Static because a lambda without captures can still reach it. It survives a repeated run of
    // the test, hence the clear.
    static std::vector<std::pair<VornPart, bool>> shown;
    shown.clear();
    vorn_show_through([](VornPart part, bool full) { shown.emplace_back(part, full); });
    ask("C01000001");
    ask("version");
    ask("Quit");
    vorn_show_through(nullptr);
    ask("C");  // without a panel nothing is shown
    // One "C" command shows the three parts once each, in this order; "version" and "Quit" add
    // nothing.
    std::vector<std::pair<VornPart, bool>> expected = {
        {VornPart::decker, true}, {VornPart::prism, true}, {VornPart::lamps, true}};
    EXPECT_EQ(shown, expected);
}

TEST_F(Instrument, ControlChannelComesBetweenThePortAndTheProtocol)
{
    // While the channel runs, the requests go through it: a queued drop
    // answers in place of the protocol, and each request is kept with the
    // reply it got. Once it stops, the protocol answers again, unkept.
    const char *failed = "";
    ASSERT_EQ(vorn_control_start(testsupport::free_port(), &failed), 0) << failed;
    EXPECT_EQ(vorn_control_command("fault drop"), "{\"ok\":true}");
    EXPECT_EQ(ask("C01"), "");
    EXPECT_EQ(ask("version"), "2016-09-12\r\n");
    ASSERT_TRUE(vorn_control_stop(-1));
    EXPECT_EQ(ask("version"), "2016-09-12\r\n");
    std::string history = vorn_control_command("history");
    EXPECT_EQ(testsupport::json_strings(history, "request"), (std::vector<std::string>{"C01", "version"}));
    EXPECT_EQ(testsupport::json_strings(history, "reply"), (std::vector<std::string>{"", "2016-09-12\r\n"}));
    // The drop answered in place of the protocol: nothing was carried out.
    EXPECT_EQ(read_state(lamp_hc), 0);
    // The echo shows what the channel answered.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "handle_tcpip_request(C01)\n... handle_tcpip_request(version)\n... 2016-09-12\r\n"
                   "handle_tcpip_request(version)\n... 2016-09-12\r\n");
    testing::internal::CaptureStderr();
}

TEST_F(Instrument, ErrorAfterKErrorsInARowFollowsTheLaw)
{
    // With rate N a reply after k simulated errors in a row is one with
    // probability ((N-1)/N)^(k+1). Drawn without the delay, under a seed.
    write_state(error_rate, 3);
    vorn_seed(7, true);  // as VORNSIM_SEED seeds it
    constexpr int kDraws = 20000;
    int seen[3] = {}, errors[3] = {};
    char reply[64];
    for (int i = 0; i < kDraws; ++i) {
        int32_t k = read_state(error_count);
        vorn_answer("C", VornInstant{}, reply, sizeof reply, 0);
        bool error = std::strcmp(reply, "asdf !!\r\n") == 0;
        EXPECT_EQ(read_state(error_count), error ? k + 1 : 0);
        if (k < 3) {
            ++seen[k];
            errors[k] += error;
        }
    }
    const double expected[3] = {2.0 / 3, 4.0 / 9, 8.0 / 27};
    for (int k = 0; k < 3; ++k) {
        ASSERT_GT(seen[k], 1000) << "k = " << k;
        double rate = static_cast<double>(errors[k]) / seen[k];
        EXPECT_NEAR(rate, expected[k], 0.03) << "k = " << k << ", " << seen[k] << " replies";
    }
}

// The reply delay of a "C" goes by in the given wait, which is told the
// instant to wait until, counted from the request's arrival: in slices of at
// most 100 ms of real time once the clock is scaled, each ending exactly
// where it should, whenever the wait before it returned. A wait cut short
// ends it at once, and the reply never forms: nothing drawn, nothing sent,
// the word's lamps and motion set all the same.
const VornInstant kArrived = std::chrono::steady_clock::now() - std::chrono::seconds(1);
std::vector<std::chrono::nanoseconds> waited;  // each wait's instant, after the arrival
size_t cut_at = 0;                             // the wait that is cut short (1 for the first), 0 for none

bool recording_wait(VornInstant until)
{
    waited.push_back(until - kArrived);
    return waited.size() != cut_at;
}

TEST_F(Instrument, ReplyDelayGoesByInTheWaitAndEndsWhenItIsCut)
{
    using ms = std::chrono::milliseconds;
    using us = std::chrono::microseconds;
    struct {
        double scale;
        size_t cut_at;
        std::vector<std::chrono::nanoseconds> waits;
        const char *reply;
    } cases[] = {
        {1, 0, {ms(100)}, "0c  00 00  00 00 !!\r\n"},
        {0.01, 0, {ms(1)}, "0c  00 00  00 00 !!\r\n"},
        {0.001, 0, {us(100)}, "0c  00 00  00 00 !!\r\n"},
        {3, 0, {ms(100), ms(200), ms(300)}, "0c  00 00  00 00 !!\r\n"},
        {2.5, 0, {ms(100), ms(200), ms(250)}, "0c  00 00  00 00 !!\r\n"},
        {1, 1, {ms(100)}, ""},
        {3, 2, {ms(100), ms(200)}, ""},
    };
    vorn_clock_enable();
    for (const auto &c : cases) {
        ASSERT_TRUE(vorn_clock_set_scale(c.scale));
        waited.clear();
        cut_at = c.cut_at;
        // Where the reply is cut, a draw would all but surely be a simulated error.
        write_state(error_rate, c.cut_at ? 1000000 : 1);
        write_state(error_count, 0);
        write_state(lamp_hc, 0);
        char reply[64];
        EXPECT_EQ(vorn_answer("C01", kArrived, reply, sizeof reply, kVornReplyDelayMs, recording_wait), c.cut_at == 0);
        EXPECT_STREQ(reply, c.reply) << c.scale;
        EXPECT_EQ(waited, c.waits) << c.scale;
        EXPECT_EQ(read_state(error_count), 0) << c.scale;  // no draw for a reply that never formed
        EXPECT_EQ(read_state(lamp_hc), 1) << c.scale;
    }
    vorn_clock_set_scale(1);
}

// The delay counts from the request's arrival, so that the work around it
// takes none of its time; but the reply never comes sooner than the delay
// after that arrival, whatever the clock's scale.
TEST_F(Instrument, ReplyNeverComesBeforeItsDelay)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    vorn_clock_enable();
    for (double scale : {1.0, 0.01, 2.5}) {
        ASSERT_TRUE(vorn_clock_set_scale(scale));
        std::chrono::duration<double, std::milli> least(kVornReplyDelayMs * scale);
        for (auto before : {0ms, 30ms}) {  // just now, and a while ago
            VornInstant arrived = Clock::now() - before;
            char reply[64];
            EXPECT_TRUE(vorn_answer("C01", arrived, reply, sizeof reply, kVornReplyDelayMs));
            EXPECT_GE(Clock::now() - arrived, least) << scale;
            EXPECT_EQ(std::string(reply), "0c  00 00  00 00 !!\r\n");
        }
        auto called = Clock::now();
        EXPECT_EQ(ask("C01"), "0c  00 00  00 00 !!\r\n");
        EXPECT_GE(Clock::now() - called, least) << scale;
    }
    vorn_clock_set_scale(1);
}

// Every reply is cut to the caller's buffer as a format would cut it (at
// most size - 1 characters and a NUL, nothing at all into 0 bytes), and
// nothing beyond the buffer is touched; an exact-size allocation shows an
// overrun to the sanitizers.
TEST_F(Instrument, RepliesAreCutToTheCallersBuffer)
{
    write_state(decker, 0x2c1);
    write_state(prism, 0x3fe);
    struct {
        std::string request;
        int32_t error_rate;
    } cases[] = {
        {"version", 1}, {"Quit", 1},      {"hello world", 1}, {std::string(255, 'x'), 1},
        {"C01", 1},     {"C01", 1000000},  // a status frame, and all but surely the simulated error
    };
    for (const auto &c : cases) {
        write_state(error_rate, c.error_rate);
        auto answer = [&](char *reply, size_t size) {
            write_state(error_count, 0);
            vorn_answer(c.request, VornInstant{}, reply, size, 0);
        };
        char whole[TCPIP_REPLY_SIZE];
        answer(whole, sizeof whole);
        std::string full = whole;
        ASSERT_TRUE(full.ends_with("\r\n")) << c.request;
        for (size_t size = 0; size <= full.size() + 2; ++size) {
            std::string reply(size + 8, '#'), expected(size + 8, '#');
            std::snprintf(expected.data(), size, "%s", full.c_str());
            answer(reply.data(), size);
            ASSERT_EQ(reply, expected) << c.request << ", size " << size;
            if (size > 0) {
                auto exact = std::make_unique<char[]>(size);
                answer(exact.get(), size);
                ASSERT_EQ(std::string(exact.get()), expected.c_str()) << c.request << ", size " << size;
            }
        }
    }
    EXPECT_EQ(read_state(error_count), 1);  // the last one was the simulated error
}

TEST_F(Instrument, MotionStepsSpanTheirWholeRange)
{
    struct {
        const char *axis;
        VornWord *position, *flag;
        int sign, smallest, largest;
    } cases[] = {
        {"decker up", &decker, &decker_plus, 1, 1, 7},
        {"decker down", &decker, &decker_minus, -1, 1, 7},
        {"prism up", &prism, &prism_plus, 1, 1, 17},
        {"prism down", &prism, &prism_minus, -1, 1, 17},
    };
    for (auto &c : cases) {
        write_state(*c.flag, 1);
        // Both start values lie outside the possible steps, so the first tick replaces them.
        int smallest = 1000, largest = 0;
        for (int i = 0; i < 2000; ++i) {
            write_state(*c.position, 500);  // far from both limits
            vorn_tick();
            // The sign turns downward moves into positive step sizes.
            int step = (read_state(*c.position) - 500) * c.sign;
            smallest = std::min(smallest, step);
            largest = std::max(largest, step);
        }
        // Left on, this flag would also act in the next case of the same axis, and the measured
        // step would be the difference of two.
        write_state(*c.flag, 0);
        // Equality, not a bound: both ends of the range must occur and nothing may go past them.
        EXPECT_EQ(smallest, c.smallest) << c.axis;
        EXPECT_EQ(largest, c.largest) << c.axis;
    }
}

// A seed gives the draws it always gave, stream by stream, in both modes: a
// run recorded under VORNSIM_SEED (or with reset SEED) repeats on a later
// build. The faults' chance draws under one holding of the lock draw as
// single draws do.
TEST_F(Instrument, SeededStreamsDrawAsTheyAlwaysHave)
{
    using Draws = std::vector<int32_t>;
    struct {
        long seed;
        bool separate;
        Draws decker, prism, errors, faults;
    } cases[] = {
        {7,
         true,
         {1213069266, 159501404, 990019153, 1932044476},
         {1031565873, 2008677507, 48518499, 508620687},
         {833063023, 2142256991, 1049974983, 440205551},
         {1614410734, 2105280985, 1213189039, 1115486692}},
        {-42,
         true,
         {213098124, 36664327, 840364803, 1835915447},
         {728929118, 1468677060, 981543836, 1194304337},
         {264168752, 1401142992, 468996268, 1249585456},
         {150663219, 596975380, 1794944553, 1860397712}},
        // Shared: the motion and the errors take turns in lrand48's sequence; the faults keep their own.
        {20161209,
         false,
         {1102770384, 770786737, 897499249, 163160629},
         {2089408475, 1688570987, 331102648, 32418843},
         {1484517357, 236986420, 1444157182, 1292841456},
         {1484190758, 811648923, 1369644598, 404955956}},
    };
    for (const auto &c : cases) {
        vorn_seed(c.seed, c.separate);
        for (auto [stream, expected] : {std::pair{VornStream::decker, &c.decker},
                                        {VornStream::prism, &c.prism},
                                        {VornStream::errors, &c.errors},
                                        {VornStream::faults, &c.faults}}) {
            Draws drawn;
            for (size_t i = 0; i < expected->size(); ++i)
                drawn.push_back(vorn_random(stream, 2147483647));
            EXPECT_EQ(drawn, *expected) << c.seed << ", stream " << static_cast<int>(stream);
        }
        std::vector<bool> single, batched;
        vorn_seed(c.seed, c.separate);
        for (int i = 0; i < 64; ++i)
            single.push_back(vorn_random(VornStream::faults, 2147483647) < 0.3 * 2147483648.0);
        vorn_seed(c.seed, c.separate);
        VornFaultDraws draws;
        for (int i = 0; i < 64; ++i)
            batched.push_back(draws.chance(0.3));
        EXPECT_EQ(batched, single) << c.seed;
    }
}

}  // namespace
