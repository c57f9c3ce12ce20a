// Session files: lines written and read back byte for byte, and every bad
// line refused with its number and reason.
#include "protocol/control_channel.h"
#include "protocol/json.h"
#include "protocol/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string every_byte(int from, int to)
{
    std::string bytes;
    for (int b = from; b <= to; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

// Every field of a line, so that a comparison shows what differs.
std::string shown(const VornSessionLine &l)
{
    std::string out;
    VornJson json(out);
    json.open_object().key("kind").integer(static_cast<int>(l.kind)).key("line").integer(l.line);
    json.key("t").number(l.t, "%.17g").key("conn").integer(l.conn).key("peer_port").integer(l.peer_port);
    json.key("request").string(l.request).key("reply").string(l.reply).key("fault").string(l.fault);
    json.key("power_on").boolean(l.power_on).key("control").string(l.control);
    const VornSessionHeader &h = l.header;
    json.key("version").integer(h.version).key("program").string(h.program).key("program_version");
    json.string(h.program_version).key("seed").integer(h.seed).key("seed_from").string(h.seed_from);
    json.key("options").open_array();
    for (const std::string &o : h.options)
        json.string(o);
    json.close_array().key("start").string(h.start).key("proxy").string(h.proxy).close_object();
    return out;
}

// The line's text as the reader takes it: without its LF.
std::string_view text_of(const std::string &line) { return std::string_view(line).substr(0, line.size() - 1); }

VornSessionLine header_line(std::vector<std::string> options, long seed, std::string proxy = {})
{
    VornSessionLine l;
    l.header.seed = seed;
    l.header.options = std::move(options);
    l.header.start = "2026-12-31T04:07:15.123Z";
    l.header.proxy = std::move(proxy);
    return l;
}

VornSessionLine event_line(VornSessionKind kind, double t)
{
    VornSessionLine l;
    l.kind = kind;
    l.t = t;
    return l;
}

const char kHeader[] = R"({"format":"vornsim-session","version":1,"program":"Vorn-Simulator",)"
                       R"("program_version":"2016-09-12","seed":42,"options":["-X"],)"
                       R"("start":"2026-12-31T04:07:15.123Z"})";

TEST(Session, WritesEachKindAsOneCompactLine)
{
    VornSessionHeader h;
    h.seed = -7;
    h.options = {"-X", "-c", "12001"};
    h.start = "2026-12-31T04:07:15.123Z";
    VornSessionHeader proxied = h;
    proxied.proxy = "unit.example:10001";
    proxied.options.clear();
    VornSessionHeader seeded = h;
    seeded.seed_from = "VORNSIM_SEED";
    struct {
        std::string line, expected;
    } cases[] = {
        {vorn_session_header(h), R"({"format":"vornsim-session","version":1,"program":"Vorn-Simulator",)"
                                 R"("program_version":"2016-09-12","seed":-7,"options":["-X","-c","12001"],)"
                                 R"("start":"2026-12-31T04:07:15.123Z"})"},
        {vorn_session_header(proxied), R"({"format":"vornsim-session","version":1,"program":"Vorn-Simulator",)"
                                       R"("program_version":"2016-09-12","seed":-7,"options":[],)"
                                       R"("start":"2026-12-31T04:07:15.123Z","proxy":"unit.example:10001"})"},
        {vorn_session_header(seeded), R"({"format":"vornsim-session","version":1,"program":"Vorn-Simulator",)"
                                      R"("program_version":"2016-09-12","seed":-7,"seed_from":"VORNSIM_SEED",)"
                                      R"("options":["-X","-c","12001"],"start":"2026-12-31T04:07:15.123Z"})"},
        {vorn_session_open(0.101, 1, 40122), R"({"t":0.101,"event":"open","conn":1,"peer_port":40122})"},
        {vorn_session_request(0.104, 1, "C01000001", "0c  01 2c  00 05 !!\r\n"),
         R"({"t":0.104,"conn":1,"request":"C01000001","reply":"0c  01 2c  00 05 !!\r\n"})"},
        {vorn_session_request(1.2034, 2, "C", "0c  01 2c  00 !!\r\n", "garble"),
         R"({"t":1.203,"conn":2,"request":"C","reply":"0c  01 2c  00 !!\r\n","fault":"garble"})"},
        {vorn_session_request(2, 2, "version", "", "silence"),
         R"({"t":2.000,"conn":2,"request":"version","reply":"","fault":"silence"})"},
        {vorn_session_close(0.5, 1), R"({"t":0.500,"event":"close","conn":1})"},
        {vorn_session_power(1, false), R"({"t":1.000,"event":"power off"})"},
        {vorn_session_power(2, true), R"({"t":2.000,"event":"power on"})"},
        {vorn_session_control(1.2, "fault error", R"({"ok":true})"),
         R"({"t":1.200,"control":"fault error","reply":{"ok":true}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.line, c.expected + "\n");
}

TEST(Session, ReadsBackEveryKindAsWritten)
{
    VornSessionLine open = event_line(VornSessionKind::open, 0.101);
    open.conn = 1;
    open.peer_port = 65535;
    VornSessionLine close = event_line(VornSessionKind::close, 12345.678);
    close.conn = 9223372036854775807L;
    // Every byte, in requests of at most 255 bytes and in one reply.
    VornSessionLine low = event_line(VornSessionKind::request, 0);
    low.conn = 1;
    low.request = every_byte(0, 254);
    low.reply = every_byte(0, 255);
    VornSessionLine high = low;
    high.request = every_byte(255, 255) + "C\r\n";
    high.reply = "";
    high.fault = "split 3 20";
    VornSessionLine on = event_line(VornSessionKind::power, 3.5), off = on;
    on.power_on = true;
    VornSessionLine control = event_line(VornSessionKind::control, 0.25);
    control.control = every_byte(0, 9) + every_byte(11, 255);
    control.reply = R"({"error":"fault takes a kind: \u00ff\r"})";
    VornSessionLine faults = control;
    faults.control = "faults";
    faults.reply = R"([{"fault":"delay 200","times":3},{"fault":"drop","chance":0.25},"error"])";
    VornSessionLine clocked = header_line({"-X"}, 1767154035);
    clocked.header.seed_from = "clock";
    struct {
        VornSessionLine line;
        long number;
    } cases[] = {
        {header_line({"-X", "-c", "12001"}, 42), 1},
        {clocked, 1},
        {header_line({every_byte(1, 255), ""}, -9223372036854775807L - 1, "[::1]:10001"), 1},
        {header_line({}, 0, "unit:1"), 1},
        {open, 2},
        {close, 3},
        {low, 4},
        {high, 5},
        {on, 6},
        {off, 7},
        {control, 8},
        {faults, 9},
    };
    for (auto &c : cases) {
        c.line.line = c.number;
        std::string written = vorn_session_line(c.line);
        VornSessionLine read;
        std::string error;
        ASSERT_TRUE(vorn_session_parse(text_of(written), c.number, &read, &error)) << error << "\n" << written;
        EXPECT_EQ(shown(read), shown(c.line));
        EXPECT_EQ(vorn_session_line(read), written);
    }
}

// The strings are the history's: vorn_json_string, every byte kept, and the
// line is printable ASCII whatever bytes it carries.
TEST(Session, EscapesBytesAsTheHistoryDoes)
{
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, static_cast<char>(b)), escaped;
        vorn_json_string(escaped, byte);
        std::string line = vorn_session_request(1, 1, byte, byte + "\r\n", byte);
        std::string expected = R"({"t":1.000,"conn":1,"request":)" + escaped + R"(,"reply":)" +
                               escaped.substr(0, escaped.size() - 1) + R"(\r\n","fault":)" + escaped + "}\n";
        EXPECT_EQ(line, expected) << b;
        for (char c : text_of(line))
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << b << " gives " << static_cast<int>(c);
    }
    struct {
        std::string bytes;
        const char *json;
    } cases[] = {
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f\x7f", R"("\u001f\u007f")"},
        {"\x80\xff", R"("\u0080\u00ff")"},
        {"\r\n\t", R"("\r\n\t")"},
        {"\"\\/", R"("\"\\/")"},
    };
    for (const auto &c : cases) {
        std::string line = vorn_session_control(0, c.bytes, "{}");
        EXPECT_EQ(line, std::string(R"({"t":0.000,"control":)") + c.json + R"(,"reply":{}})" + "\n");
    }
}

TEST(Session, ReadsTheEscapesOfEveryWriter)
{
    // What another JSON writer may make of the same bytes: other escapes,
    // raw UTF-8 for U+0080..U+00FF, blanks between the tokens.
    struct {
        const char *json;
        std::string bytes;
    } cases[] = {
        {R"("\u0041\u00e9\u00FF")", "A\xe9\xff"},
        {"\"\xc3\xa9\xc3\xbf\"", "\xe9\xff"},
        {R"("\/\b\f")", "/\b\f"},
        {R"("")", ""},
    };
    for (const auto &c : cases) {
        std::string text = std::string(R"( { "t" : 1 , "conn" : 1 , "request" : )") + c.json + R"( , "reply" : "" } )";
        VornSessionLine l;
        std::string error;
        ASSERT_TRUE(vorn_session_parse(text, 2, &l, &error)) << error;
        EXPECT_EQ(l.request, c.bytes) << c.json;
        EXPECT_EQ(l.t, 1.0);
    }
}

TEST(Session, IgnoresKeysItDoesNotKnow)
{
    const char *texts[] = {
        R"({"t":0.5,"event":"close","conn":3,"why":"client"})",
        R"({"unknown":{"deep":[[[{"a":null}]]],"x":"\u20ac\ud83d\ude00"},"t":0.5,"conn":3,"event":"close"})",
        R"({"t":0.5,"event":"close","conn":3,"bytes":12345678901234567890123,"ok":true,"n":-1.5e-300})",
    };
    for (const char *text : texts) {
        VornSessionLine l;
        std::string error;
        ASSERT_TRUE(vorn_session_parse(text, 2, &l, &error)) << error << "\n" << text;
        EXPECT_EQ(vorn_session_line(l), "{\"t\":0.500,\"event\":\"close\",\"conn\":3}\n") << text;
    }
    VornSessionLine h;
    std::string error;
    std::string header = std::string(kHeader).insert(1, R"("recorder":{"host":"lab-7"},)");
    ASSERT_TRUE(vorn_session_parse(header, 1, &h, &error)) << error;
    EXPECT_EQ(h.header.seed, 42);
}

TEST(Session, RefusesANewerVersionBeforeAnythingElse)
{
    struct {
        const char *text, *error;
    } cases[] = {
        {R"({"format":"vornsim-session","version":2})",
         "line 1: session format version 2 is newer than this vornctl reads (1)"},
        {R"({"format":"vornsim-session","version":17,"seed":"any","future":[1]})",
         "line 1: session format version 17 is newer than this vornctl reads (1)"},
        {R"({"format":"vornsim-session","version":0})",
         "line 1: session format version 0 does not exist: they count from 1"},
    };
    for (const auto &c : cases) {
        VornSessionLine l;
        std::string error;
        EXPECT_FALSE(vorn_session_parse(c.text, 1, &l, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    VornSession session;
    std::string error;
    EXPECT_FALSE(vorn_session_read(R"({"format":"vornsim-session","version":2,"new":"shape"})"
                                   "\n{\"t\":1,\"kind\":\"new\"}\n",
                                   &session, &error));
    EXPECT_EQ(error, "line 1: session format version 2 is newer than this vornctl reads (1)");
}

TEST(Session, RequestsHoldWhatOneReceiveTakes)
{
    std::string at_most(kVornSessionLongestRequest, '\x80');
    for (std::string request : {at_most, at_most + "C"}) {
        std::string line = vorn_session_request(0.5, 1, request, "");
        VornSessionLine l;
        std::string error;
        bool read = vorn_session_parse(text_of(line), 2, &l, &error);
        EXPECT_EQ(read, request.size() <= TCPIP_REQUEST_SIZE - 1) << request.size();
        if (read)
            EXPECT_EQ(l.request, request);
        else
            EXPECT_EQ(error, "line 2: \"request\" holds 256 bytes, more than the 255 it can");
    }
}

TEST(Session, RefusesBadLinesWithTheirNumberAndWhy)
{
    std::string header = kHeader;
    auto with = [&header](const char *from, const char *to) {
        std::string h = header;
        h.replace(h.find(from), std::string(from).size(), to);
        return h;
    };
    struct {
        long number;
        std::string text, error;
    } cases[] = {
        {2, "", "line 2: empty: every line holds one JSON object"},
        {7, R"({"t":0.1,"event":"close","conn":1)", "line 7: not JSON: unexpected end of line"},
        {7, R"({"t":0.1,"event":"close","conn":1}})", "line 7: not JSON: unexpected '}' after the value at byte 35"},
        {3, "close at 0.1", "line 3: not JSON: unexpected 'c' at byte 1"},
        {3, R"({"t":0.1,"t":0.2,"event":"power on"})", "line 3: not JSON: the key \"t\" twice in the object at byte 1"},
        {3, R"([{"t":0.1,"event":"power on"}])", "line 3: not a JSON object"},
        {3, R"("power on")", "line 3: not a JSON object"},
        {1, R"({"t":0.1,"event":"power on"})",
         "line 1: not a session header (it has no \"format\"): a session starts with one"},
        {1, with("vornsim-session", "vornsim-trace"),
         "line 1: not a vornsim-session file: \"format\" is \"vornsim-trace\""},
        {1, with("\"version\":1", "\"version\":\"1\""), "line 1: \"version\" must be a whole number"},
        {1, with("\"version\":1", "\"version\":1.0"), "line 1: \"version\" must be a whole number"},
        {1, with("\"version\":1,", ""), "line 1: \"version\" is missing"},
        {1, with("\"program\":\"Vorn-Simulator\",", ""), "line 1: \"program\" is missing"},
        {1, with("\"seed\":42", "\"seed\":4.2"), "line 1: \"seed\" must be a whole number (a 64-bit integer)"},
        {1, with("\"seed\":42", "\"seed\":9223372036854775808"),
         "line 1: \"seed\" must be a whole number (a 64-bit integer)"},
        {1, with("[\"-X\"]", "\"-X\""), "line 1: \"options\" must be an array of strings"},
        {1, with("[\"-X\"]", "[\"-X\",1]"), "line 1: \"options\" must be an array of strings"},
        {1, with("[\"-X\"]", "[\"\\u0100\"]"),
         "line 1: \"options\" holds U+0100, which stands for no byte: its characters are bytes, U+0000 to U+00FF"},
        {1, with(".123Z", "Z"),
         "line 1: \"start\" must be a UTC time to the millisecond, as 2026-12-31T04:07:15.123Z, not "
         "\"2026-12-31T04:07:15Z\""},
        {1, with("12-31T", "13-31T"),
         "line 1: \"start\" must be a UTC time to the millisecond, as 2026-12-31T04:07:15.123Z, not "
         "\"2026-13-31T04:07:15.123Z\""},
        {1, with("}", ",\"seed_from\":1}"), "line 1: \"seed_from\" must be a string"},
        {1, with("}", ",\"proxy\":\"unit\"}"),
         "line 1: \"proxy\" must be HOST:PORT with a PORT in 1..65535, not \"unit\""},
        {1, with("}", ",\"proxy\":\":10001\"}"),
         "line 1: \"proxy\" must be HOST:PORT with a PORT in 1..65535, not \":10001\""},
        {1, with("}", ",\"proxy\":\"unit:+1\"}"),
         "line 1: \"proxy\" must be HOST:PORT with a PORT in 1..65535, not \"unit:+1\""},
        {4, header, "line 4: a session header, where an event belongs: one file holds one session"},
        {5, R"({"t":1})", "line 5: not a session event: no \"event\", \"request\" or \"control\""},
        {5, R"({"t":1,"request":"C","reply":"","control":"run"})",
         "line 5: both \"request\" and \"control\": a line is one event"},
        {5, R"({"event":"power on"})", "line 5: \"t\" is missing"},
        {5, R"({"t":-0.001,"event":"power on"})", "line 5: \"t\" must be a number of seconds, 0 to 1000000000"},
        {5, R"({"t":"1.0","event":"power on"})", "line 5: \"t\" must be a number of seconds, 0 to 1000000000"},
        {5, R"({"t":1e999,"event":"power on"})", "line 5: \"t\" must be a number of seconds, 0 to 1000000000"},
        // Beyond: the time would no longer come back as written.
        {5, R"({"t":1000000000.001,"event":"power on"})", "line 5: \"t\" must be a number of seconds, 0 to 1000000000"},
        {5, R"({"t":1,"event":"reboot"})", "line 5: unknown event \"reboot\""},
        {5, R"({"t":1,"event":"power\u0000on"})", "line 5: unknown event \"power\\u0000on\""},
        {5, R"({"t":1,"event":7})", "line 5: \"event\" must be a string"},
        {5, R"({"t":1,"event":"open","peer_port":4000})", "line 5: \"conn\" is missing"},
        {5, R"({"t":1,"event":"open","conn":0,"peer_port":4000})", "line 5: \"conn\" must be a whole number from 1"},
        {5, R"({"t":1,"event":"close","conn":-2})", "line 5: \"conn\" must be a whole number from 1"},
        {5, R"({"t":1,"event":"close","conn":1e3})", "line 5: \"conn\" must be a whole number from 1"},
        {5, R"({"t":1,"event":"open","conn":1})", "line 5: \"peer_port\" is missing"},
        {5, R"({"t":1,"event":"open","conn":1,"peer_port":65536})",
         "line 5: \"peer_port\" must be a whole number in 1..65535"},
        {6, R"({"t":1,"conn":1,"request":"C"})", "line 6: \"reply\" is missing"},
        {6, R"({"t":1,"conn":1,"request":["C"],"reply":""})", "line 6: \"request\" must be a string"},
        {6, R"({"t":1,"conn":1,"request":"C\u20ac","reply":""})",
         "line 6: \"request\" holds U+20AC, which stands for no byte: its characters are bytes, U+0000 to U+00FF"},
        {6, R"({"t":1,"conn":1,"request":"C","reply":"","fault":null})", "line 6: \"fault\" must be a string"},
        {8, R"({"t":1,"control":"run","reply":"ok"})", "line 8: \"reply\" must be a JSON object or array"},
        {8, R"({"t":1,"control":"run"})", "line 8: \"reply\" is missing"},
        {8, R"({"t":1,"control":"run\nfreeze","reply":{"ok":true}})",
         "line 8: \"control\" holds a line feed: it is one command line"},
        {8, R"({"t":1,"control":")" + std::string(kVornControlLongestLine + 1, 'x') + R"(","reply":{}})",
         "line 8: \"control\" holds 1025 bytes, more than the 1024 it can"},
        {9, R"({"t":1,"request":")" + std::string(kVornSessionLongestLine, 'x') + R"("})",
         "line 9: longer than 1048576 bytes"},
    };
    for (const auto &c : cases) {
        VornSessionLine l;
        l.conn = 77;
        std::string error;
        EXPECT_FALSE(vorn_session_parse(c.text, c.number, &l, &error)) << c.text.substr(0, 200);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(l.conn, 77) << "changed by " << c.text.substr(0, 200);
    }
}

const char kSession[] =
    R"({"format":"vornsim-session","version":1,"program":"Vorn-Simulator","program_version":"2016-09-12","seed":42,"options":["-X","-c","12001"],"start":"2026-12-31T04:07:15.123Z"}
{"t":0.101,"event":"open","conn":1,"peer_port":40122}
{"t":0.204,"conn":1,"request":"C01000001","reply":"0c  00 00  00 00 !!\r\n"}
{"t":0.310,"control":"fault garble","reply":{"ok":true}}
{"t":0.402,"conn":1,"request":"C","reply":"08  00 05  00 !!\r\n","fault":"garble"}
{"t":0.500,"event":"close","conn":1}
{"t":1.000,"event":"power off"}
{"t":2.000,"event":"power on"}
)";

// Reads a session through a real file and each reader.
class SessionFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/session_test.XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void write(const std::string &text)
    {
        std::FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string path_;
};

TEST_F(SessionFile, ReadsEveryLineInOrder)
{
    // A line longer than one block of the stream's reads, and the lines around it.
    std::string long_reply = kSession + vorn_session_open(3, 2, 40124) +
                             vorn_session_request(3.1, 2, "C", std::string(100000, '\xff')) +
                             vorn_session_close(3.2, 2);
    for (std::string text : {std::string(kSession), std::string(kSession).substr(0, sizeof kSession - 2), long_reply}) {
        write(text);
        VornSession from_file, from_text;
        std::string error;
        ASSERT_TRUE(vorn_session_load(path_.c_str(), &from_file, &error)) << error;
        ASSERT_TRUE(vorn_session_read(text, &from_text, &error)) << error;
        EXPECT_EQ(from_file.header.options, (std::vector<std::string>{"-X", "-c", "12001"}));
        EXPECT_EQ(from_file.header.seed, 42);
        std::vector<std::string> lines;
        for (const VornSessionLine &l : from_file.events)
            lines.push_back(std::to_string(l.line) + " " + vorn_session_line(l));
        std::vector<std::string> expected;
        size_t at = text.find('\n') + 1;
        for (long number = 2; at < text.size(); ++number) {
            size_t end = text.find('\n', at);
            expected.push_back(std::to_string(number) + " " + text.substr(at, end - at) + "\n");
            at = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_EQ(lines, expected);
        ASSERT_EQ(from_text.events.size(), from_file.events.size());
        for (size_t i = 0; i < from_text.events.size(); ++i)
            EXPECT_EQ(shown(from_text.events[i]), shown(from_file.events[i]));
    }
}

TEST_F(SessionFile, RefusesTheFileAtItsFirstBadLine)
{
    std::string session = kSession;
    std::string long_line = "{\"t\":1,\"x\":\"" + std::string(kVornSessionLongestLine, 'x') + "\"}\n";
    struct {
        std::string text, error;
    } cases[] = {
        {"", "line 1: the file is empty: a session starts with its header"},
        {"\n", "line 1: empty: every line holds one JSON object"},
        {session.substr(session.find('\n') + 1),
         "line 1: not a session header (it has no \"format\"): a session starts with one"},
        {session + session, "line 9: a session header, where an event belongs: one file holds one session"},
        {session + "\n", "line 9: empty: every line holds one JSON object"},
        {session + "{\"t\":3,\"conn\":2,\"request\":\"C\",\"reply\":\"\"}\n",
         "line 9: connection 2 was not opened on an earlier line"},
        {session + "{\"t\":3,\"event\":\"close\",\"conn\":2}\n{\"t\":3,\"event\":\"power on\"",
         "line 9: connection 2 was not opened on an earlier line"},
        {session + "{\"t\":3,\"event\":\"power on\"", "line 9: not JSON: unexpected end of line"},
        {session + long_line, "line 9: longer than 1048576 bytes"},
        {session + long_line.substr(0, 70000), "line 9: not JSON: unexpected end of line"},
    };
    for (const auto &c : cases) {
        write(c.text);
        VornSession file, text;
        file.header.seed = text.header.seed = 77;
        std::string from_file, from_text;
        EXPECT_FALSE(vorn_session_load(path_.c_str(), &file, &from_file));
        EXPECT_EQ(from_file, path_ + ": " + c.error);
        EXPECT_FALSE(vorn_session_read(c.text, &text, &from_text));
        EXPECT_EQ(from_text, c.error);
        EXPECT_EQ(file.header.seed, 77);
        EXPECT_EQ(text.header.seed, 77);
        EXPECT_TRUE(file.events.empty());
    }
    std::string error;
    VornSession none;
    EXPECT_FALSE(vorn_session_load("/nonexistent/session", &none, &error));
    EXPECT_EQ(error, "/nonexistent/session: No such file or directory");
    EXPECT_FALSE(vorn_session_load("/", &none, &error));
    EXPECT_EQ(error, "/: Is a directory");
}

TEST(Session, TimesAreRoundedAsTheHistoryRoundsThem)
{
    // The history writes "%.3f"; an event's t must read the same, halfway
    // cases and large uptimes included, where a product with 1000 would
    // round the other way.
    const double times[] = {0,    0.0005,  0.0015,     0.0025,      1.0005,       2.675,   0.1 + 0.2,
                            1e-9, 59.9995, 86399.9995, 123456.7895, 1e9 + 0.0005, 3e7 / 7, 4503599627370495.5};
    for (double t : times) {
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.3f", t);
        EXPECT_EQ(vorn_session_power(t, true), std::string("{\"t\":") + printed + ",\"event\":\"power on\"}\n") << t;
    }
}

TEST(Session, StartIsUtcToTheMillisecond)
{
    using std::chrono::milliseconds;
    struct {
        long long ms;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1798690035123, "2026-12-31T04:07:15.123Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto &c : cases) {
        std::chrono::system_clock::time_point when(milliseconds(c.ms));
        EXPECT_EQ(vorn_session_time(when), c.text);
        // A microsecond later is still the same millisecond.
        EXPECT_EQ(vorn_session_time(when + std::chrono::microseconds(999)), c.text);
    }
}

}  // namespace
