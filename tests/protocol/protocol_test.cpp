// What vornsim and vornctl both speak, called directly: the status frame,
// JSON written and read, the control channel's error replies and numbers
// checked whole.
#include "protocol/control_channel.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Calls the protocol functions directly, without a process or socket, and compares their results
// with literal texts and values. Frames are first encoded against fixed texts; the round trip
// through the decoder then builds on that encoding. The JSON tests compare whole output strings,
// so a misplaced comma or escape shows. Where a parser must refuse its input, the output variable
// starts with a marker value that has to survive. The tests share no state and can run in any
// order.
std::string encoded(const VornFrame &f)
{
    // The extra byte holds the terminating NUL, which the conversion to std::string on return
    // needs to find the end.
    char buf[kVornFrameLength + 1];
    vorn_frame_encode(f, buf, sizeof buf);
    return buf;
}

TEST(Frame, EncodesTheStatusByteAndBothPositions)
{
    VornFrame closed;
    closed.shutter_closed = true;
    closed.decker = 300;
    closed.prism = 5;
    VornFrame all{true, true, true, true, true, 1023, 1023};
    VornFrame lamps;
    lamps.lamp_hc = lamps.lamp_hear = true;
    lamps.decker = 0x1ab;
    struct {
        VornFrame frame;
        const char *text;
    } cases[] = {
        {VornFrame{}, "00  00 00  00 00 !!"},
        {closed, "08  01 2c  00 05 !!"},
        {all, "1f  03 ff  03 ff !!"},
        {lamps, "05  01 ab  00 00 !!"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encoded(c.frame), c.text);
}

TEST(Frame, EachIndicatorHasItsOwnBit)
{
    unsigned seen = 0;
    for (const auto &bit : kVornFrameBits) {
        VornFrame f;
        // The table holds pointers to members, so this sets one indicator and leaves the others
        // off; the status byte must then equal that entry's mask alone.
        f.*bit.indicator = true;
        char status[3] = {};
        std::snprintf(status, sizeof status, "%02x", bit.mask);
        EXPECT_EQ(encoded(f).substr(0, 2), status) << bit.name;
        // Checked before the mask is added to seen, so an indicator sharing a bit with an earlier
        // one fails under its own name.
        EXPECT_EQ(seen & bit.mask, 0u) << bit.name;
        seen |= bit.mask;
    }
    EXPECT_EQ(seen, 0x1fu);  // bits 5 to 7 stay 0
}

// The frame as it has always been formatted, the oracle for the encoder:
// each position by its low 16 bits, whatever its value.
std::string formatted(const VornFrame &f, size_t size = kVornFrameLength + 1)
{
    unsigned status = 0;
    for (const auto &bit : kVornFrameBits)
        status |= f.*bit.indicator ? bit.mask : 0;
    std::string text(size + 8, '#');
    std::snprintf(text.data(), size, "%02x  %02x %02x  %02x %02x !!", status, (f.decker >> 8) & 0xff, f.decker & 0xff,
                  (f.prism >> 8) & 0xff, f.prism & 0xff);
    return text;
}

TEST(Frame, EncodesAsTheFormatAlwaysDidEveryStatusAndPosition)
{
    // The positions the unit reports, their edges, and values outside them.
    const int32_t positions[] = {0,    1,    15,    16,    255, 256,  300,       1023,
                                 1024, 4095, 65535, 65536, -1,  -256, INT32_MIN, INT32_MAX};
    const size_t n = std::size(positions);
    for (unsigned status = 0; status < 32; ++status) {
        for (size_t i = 0; i < n; ++i) {
            VornFrame f;
            for (const auto &bit : kVornFrameBits)
                f.*bit.indicator = (status & bit.mask) != 0;
            f.decker = positions[i];
            f.prism = positions[(i + 3) % n];
            std::string text(kVornFrameLength + 1 + 8, '#');
            vorn_frame_encode(f, text.data(), kVornFrameLength + 1);
            ASSERT_EQ(text, formatted(f)) << "status " << status << ", decker " << f.decker << ", prism " << f.prism;
        }
    }
}

// A smaller buffer gets the frame cut where the format would cut it, and
// nothing beyond its end is touched; an exact-size allocation shows an
// overrun to the sanitizers.
TEST(Frame, CutToTheBufferAsTheFormatCutIt)
{
    VornFrame f{false, true, true, false, true, 0x2c1, 0x3fe};
    for (size_t size = 0; size <= kVornFrameLength + 2; ++size) {
        std::string text(size + 8, '#');
        vorn_frame_encode(f, text.data(), size);
        EXPECT_EQ(text, formatted(f, size)) << "size " << size;
        if (size > 0) {
            auto exact = std::make_unique<char[]>(size);
            vorn_frame_encode(f, exact.get(), size);
            EXPECT_EQ(std::string(exact.get()), formatted(f, size).c_str()) << "size " << size;
        }
    }
}

TEST(Frame, DecodesWhatItEncodes)
{
    // Five indicators give 32 combinations, each tried with six positions.
    for (unsigned status = 0; status < 32; ++status) {
        // 255 and 256 sit on either side of the carry from low to high byte: 00 ff, then 01 00.
        for (int32_t position : {0, 1, 255, 256, 300, 1023}) {
            VornFrame f;
            for (const auto &bit : kVornFrameBits)
                f.*bit.indicator = (status & bit.mask) != 0;
            f.decker = position;
            // Mirroring keeps the two positions different (300 goes with 723), so a decoder that
            // swaps them is caught.
            f.prism = 1023 - position;
            // Starts with every indicator on and impossible positions, so a field the decoder
            // fails to write shows up.
            VornFrame back{true, true, true, true, true, -1, -1};
            ASSERT_TRUE(vorn_frame_decode(encoded(f), &back)) << encoded(f);
            for (const auto &bit : kVornFrameBits)
                EXPECT_EQ(back.*bit.indicator, f.*bit.indicator) << bit.name << " in " << encoded(f);
            EXPECT_EQ(back.decker, f.decker);
            EXPECT_EQ(back.prism, f.prism);
        }
    }
    VornFrame upper;
    // The encoder writes lower-case hex, but the decoder has to take upper case as well.
    ASSERT_TRUE(vorn_frame_decode("1F  03 FF  00 0A !!", &upper));
    EXPECT_TRUE(upper.lamp_hear);
    EXPECT_EQ(upper.decker, 1023);
    EXPECT_EQ(upper.prism, 10);
}

TEST(Frame, RefusesWhatIsNotAFrame)
{
    // Some entries keep the right length and break only the layout or a digit: moved blanks, a
    // sign, a leading blank or a tab, which a lenient number parser would let through.
    const char *texts[] = {
        "",
        "asdf !!",
        "08  01 2c  00 05 !!\r\n",  // with the reply's CR LF
        "08  01 2c  00 05 !",
        "08  01 2c  00 05 !!!",
        "08 01 2c  00 05  !!",
        "08  01 2c  00 05 ??",
        "0g  01 2c  00 05 !!",
        "08  01 2c  00 -5 !!",
        " 8  01 2c  00 05 !!",
        "08\t 01 2c  00 05 !!",
    };
    for (const char *t : texts) {
        VornFrame f;
        // A refused text must leave the caller's frame as it was, not half filled.
        f.decker = 77;
        EXPECT_FALSE(vorn_frame_decode(t, &f)) << t;
        EXPECT_EQ(f.decker, 77) << "changed by " << t;
    }
}

// A "C" command is answered by a status frame (or the simulated error): its
// command word, the first delimited by blanks, tabs and line feeds, starts with C.
TEST(Frame, TellsTheRequestsAnsweredByAFrame)
{
    struct {
        std::string request;
        bool frame;
    } cases[] = {
        {"C", true},      {"C01000001", true}, {"Close", true},  {" \t\nC0111", true},
        {"C\r\n", true},  {"version", false},  {"c0111", false}, {"", false},
        {" \t\n", false}, {"\rC", false},      {"x C", false},   {std::string("\0C", 2), false},
    };
    for (auto &c : cases)
        EXPECT_EQ(vorn_frame_requested(c.request), c.frame) << c.request;
}

TEST(Json, WritesValuesWithTheirCommas)
{
    struct {
        std::string (*build)();
        const char *json;
    } cases[] = {
        {[] {
             std::string o;
             VornJson(o).open_object().close_object();
             return o;
         },
         "{}"},
        {[] {
             std::string o;
             VornJson(o).open_array().close_array();
             return o;
         },
         "[]"},
        {[] {
             std::string o;
             VornJson(o).open_object().key("a").integer(-5).key("b").boolean(false).key("c").string("x").close_object();
             return o;
         },
         R"({"a":-5,"b":false,"c":"x"})"},
        {[] {
             std::string o;
             VornJson j(o);
             j.open_array().string("error").string("delay 250").open_object().close_object().integer(4294967295LL);
             j.close_array();
             return o;
         },
         R"(["error","delay 250",{},4294967295])"},
        {[] {
             std::string o;
             VornJson j(o);
             j.open_object().key("request").string("C").key("frame").open_object().key("decker").integer(1);
             j.close_object().key("t").number(1.5, "%.3f").key("scale").number(0.25, "%.9g").close_object();
             return o;
         },
         R"({"request":"C","frame":{"decker":1},"t":1.500,"scale":0.25})"},
        {[] {
             std::string o;
             VornJson(o).open_object().key("request").string("get").key("reply").raw(R"({"ok":true})").close_object();
             return o;
         },
         R"({"request":"get","reply":{"ok":true}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.build(), c.json);
}

TEST(Json, GoesOnWhereItLeftOffInAnotherString)
{
    std::string first, second;
    VornJson j(first);
    j.open_array().integer(1);
    // Only the target string changes; the nesting and comma state stay with the writer. Here first
    // ends as "[1" and second becomes ",2]".
    j.write_to(second);
    j.integer(2).close_array();
    EXPECT_EQ(first + second, "[1,2]");
}

TEST(Json, StringsKeepEveryByte)
{
    struct {
        std::string bytes;
        const char *json;
    } cases[] = {
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\r\n\t", R"("\r\n\t")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1f\x7f\x80\xff", R"("\u0001\u001f\u007f\u0080\u00ff")"},
        {"", R"("")"},
    };
    for (const auto &c : cases) {
        std::string out = "<";
        vorn_json_string(out, c.bytes);
        EXPECT_EQ(out, std::string("<") + c.json);
    }
}

// JSON read back: every kind, and where what is not JSON goes wrong.
TEST(JsonRead, ReadsEveryKindAndWritesItBackCompact)
{
    struct {
        const char *text, *compact;
    } cases[] = {
        {" { \"a\" : [ 1 , -2.5e+3 , 0.0 , true , false , null ] } ", R"({"a":[1,-2.5e+3,0.0,true,false,null]})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"\t\"x\"\r", R"("x")"},
        {R"("\u0041\u00e9\n")", R"("A\u00e9\n")"},
        {R"("\u20ac\ud83d\ude00 \u00ff")", R"("\u20ac\ud83d\ude00 \u00ff")"},
        {"\"\xe2\x82\xac\xf0\x9f\x98\x80\"", R"("\u20ac\ud83d\ude00")"},
        {R"({"":{"":[{}]}})", R"({"":{"":[{}]}})"},
        {"-0", "-0"},
        {"1E5", "1E5"},
    };
    for (const auto &c : cases) {
        VornJsonValue v;
        std::string why, out;
        ASSERT_TRUE(vorn_json_parse(c.text, &v, &why)) << c.text << ": " << why;
        vorn_json_write(out, v);
        EXPECT_EQ(out, c.compact);
    }
    VornJsonValue v;
    ASSERT_TRUE(vorn_json_parse(R"({"a":1,"b":[true,"x"]})", &v, nullptr));
    ASSERT_NE(v.find("b"), nullptr);
    EXPECT_EQ(v.find("b")->items.at(1).text, "x");
    EXPECT_TRUE(v.find("b")->items.at(0).truth);
    EXPECT_EQ(v.find("c"), nullptr);
    EXPECT_EQ(v.find("b")->find("a"), nullptr);
}

TEST(JsonRead, RefusesWhatIsNotJsonSayingWhere)
{
    std::string deepest = std::string(kVornJsonDeepest, '[') + std::string(kVornJsonDeepest, ']');
    struct {
        std::string text, why;
    } cases[] = {
        {"", "unexpected end of line"},
        {"  ", "unexpected end of line"},
        {"{", "unexpected end of line"},
        {R"({"a":1,})", "unexpected '}' at byte 8"},
        {R"({"a" 1})", "unexpected '1' at byte 6"},
        {R"({a:1})", "unexpected 'a' at byte 2"},
        {"[1 2]", "unexpected '2' at byte 4"},
        {"[1,]", "unexpected ']' at byte 4"},
        {"01", "unexpected '1' after the value at byte 2"},
        {"1 2", "unexpected '2' after the value at byte 3"},
        {"+1", "unexpected '+' at byte 1"},
        {".5", "unexpected '.' at byte 1"},
        {"1.", "unexpected end of line"},
        {"1.e3", "unexpected 'e' at byte 3"},
        {"1e", "unexpected end of line"},
        {"-", "unexpected end of line"},
        {"tru", "unexpected end of line"},
        {"nul1", "unexpected '1' at byte 4"},
        {"NaN", "unexpected 'N' at byte 1"},
        {"\x01", "unexpected byte 0x01 at byte 1"},
        {"\"abc", "unexpected end of line"},
        {"\"a\tb\"", "unescaped control byte 0x09 in a string at byte 3"},
        {"\"\xc3\"", "not UTF-8 at byte 2"},
        {"\"\xc0\x80\"", "not UTF-8 at byte 2"},
        {"\"\xe0\x80\xaf\"", "not UTF-8 at byte 2"},      // "/" in three bytes
        {"\"\xf0\x8f\xbf\xbf\"", "not UTF-8 at byte 2"},  // U+FFFF in four
        {"\"\xed\xa0\x80\"", "not UTF-8 at byte 2"},
        {"\"\xf4\x90\x80\x80\"", "not UTF-8 at byte 2"},
        {"\"\xff\"", "not UTF-8 at byte 2"},
        {R"("\x")", "unexpected 'x' in an escape at byte 3"},
        {R"("\u12g4")", "unexpected 'g' in a \\u escape at byte 6"},
        {R"("\u12)", "unexpected end of line"},
        {R"("\ud800")", "a high surrogate escape without its low one at byte 2"},
        {R"("\ud800\u0041")", "a high surrogate escape without its low one at byte 2"},
        {R"("x\udc00")", "a low surrogate escape without its high one at byte 3"},
        {R"([{"a":1,"b":2,"a":3}])", "the key \"a\" twice in the object at byte 2"},
        {"[" + deepest + "]", "nested deeper than 32 levels at byte 33"},
        {std::string(100000, '['), "nested deeper than 32 levels at byte 33"},
    };
    for (const auto &c : cases) {
        VornJsonValue v;
        v.text = "kept";
        std::string why;
        EXPECT_FALSE(vorn_json_parse(c.text, &v, &why)) << c.text.substr(0, 80);
        EXPECT_EQ(why, c.why) << c.text.substr(0, 80);
        EXPECT_EQ(v.text, "kept");
    }
    VornJsonValue v;
    EXPECT_TRUE(vorn_json_parse(deepest, &v, nullptr));
}

TEST(JsonRead, StringsGiveTheBytesTheirCharactersStandFor)
{
    struct {
        std::string utf8;
        bool bytes;
        std::string expected;
        unsigned long beyond;
    } cases[] = {
        {"plain", true, "plain", 0},
        {"\xc3\xa9\xc3\xbf", true, "\xe9\xff", 0},
        {std::string("\0", 1), true, std::string("\0", 1), 0},
        {"\xc4\x80", false, "", 0x100},
        {"a\xe2\x82\xac", false, "", 0x20ac},
        {"\xf0\x9f\x98\x80", false, "", 0x1f600},
        {"\xe9", false, "", 0},  // not UTF-8
    };
    for (const auto &c : cases) {
        std::string bytes = "kept";
        unsigned long beyond = 0;
        EXPECT_EQ(vorn_json_bytes(c.utf8, &bytes, &beyond), c.bytes) << c.utf8;
        EXPECT_EQ(bytes, c.bytes ? c.expected : "kept") << c.utf8;
        EXPECT_EQ(beyond, c.beyond) << c.utf8;
    }
}

TEST(ControlChannel, ErrorRepliesHaveOneShape)
{
    EXPECT_EQ(vorn_control_error("unknown name 'x\"y'"), R"({"error":"unknown name 'x\"y'"})");
    EXPECT_TRUE(vorn_control_is_error(vorn_control_error("")));
    EXPECT_FALSE(vorn_control_is_error(R"({"ok":true})"));
    // The error test looks at the very start of the text, so even one leading blank makes it
    // false.
    EXPECT_FALSE(vorn_control_is_error(R"( {"error":"x"})"));
}

TEST(Numbers, WholeNumbersAreAllOfTheTextAndInRange)
{
    struct {
        std::string text;
        long low, high;
        bool ok;
        long value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"+7", 0, 10, true, 7},
        {"-3", -5, 5, true, -3},
        {"007", 0, 10, true, 7},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"5x", 0, 10, false, 0},
        {"0x5", 0, 10, false, 0},
        {std::string("5\0"
                     "1",
                     3),
         0, 100, false, 0},
        {"9223372036854775807", LONG_MIN, LONG_MAX, true, LONG_MAX},
        {"-9223372036854775808", LONG_MIN, LONG_MAX, true, LONG_MIN},
        {"9223372036854775808", LONG_MIN, LONG_MAX, false, 0},
    };
    for (const auto &c : cases) {
        long value = 12345;
        EXPECT_EQ(vorn_parse_whole(c.text, c.low, c.high, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
    }
}

TEST(Numbers, DecimalsHaveDigitsAndNothingElse)
{
    struct {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        {"1", true, 1},      {"0.5", true, 0.5},    {".5", true, 0.5},    {"5.", true, 5},   {"-2.5", true, -2.5},
        {"1e3", true, 1000}, {"1E-3", true, 0.001}, {"+1e+2", true, 100}, {"", false, 0},    {".", false, 0},
        {"e3", false, 0},    {"1e", false, 0},      {"0x10", false, 0},   {"inf", false, 0}, {"nan", false, 0},
        {"1 ", false, 0},    {"1e999", false, 0},
    };
    for (const auto &c : cases) {
        double value = -7;
        EXPECT_EQ(vorn_parse_decimal(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -7) << c.text;
    }
}

TEST(Numbers, HostAndPortSplitAtTheLastColon)
{
    struct {
        const char *text;
        bool ok;
        const char *host;
        long port;
    } cases[] = {
        {"unit:10001", true, "unit", 10001},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"[::1]:65535", true, "[::1]", 65535},
        {"a:b:7", true, "a:b", 7},
        {"unit", false, "", 0},
        {":10001", false, "", 0},
        {"unit:", false, "", 0},
        {"unit:0", false, "", 0},
        {"unit:65536", false, "", 0},
        {"unit:+1", false, "", 0},
        {"unit:-1", false, "", 0},
        {"unit:1x", false, "", 0},
        {"unit: 1", false, "", 0},
        {"unit:10001:", false, "", 0},
    };
    for (const auto &c : cases) {
        std::string_view host = "untouched";
        long port = -7;
        EXPECT_EQ(vorn_parse_host_port(c.text, &host, &port), c.ok) << c.text;
        EXPECT_EQ(host, c.ok ? c.host : "untouched") << c.text;
        EXPECT_EQ(port, c.ok ? c.port : -7) << c.text;
    }
}

}  // namespace
