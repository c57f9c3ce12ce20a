// The toolkit's base: opening, colours, fonts, the lock and the error handlers.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl_core_internal.h"

#include "tests/support/xserver.h"

#include <X11/Xatom.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Splits at newlines. A final newline adds no empty entry, so "a\nb\n" gives two lines and an
// empty text gives none.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Reads the FONT property, which carries the name of the font the server opened, not the pattern
// it was asked for. A null font or a missing property gives "", so a caller's search for a name
// part then fails.
std::string font_property(Display *display, XFontStruct *font)
{
    unsigned long atom = 0;
    if (font == nullptr || !XGetFontProperty(font, XA_FONT, &atom))
        return "";
    // The atom is only a number; its text comes from the server in memory that the caller has to
    // release with XFree, so it is copied into the string first.
    char *name = XGetAtomName(display, atom);
    std::string text = name ? name : "";
    if (name)
        XFree(name);
    for (char &c : text)  // servers report the names in mixed case
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Takes every free cell of a colormap, read-write, each with a colour of its
// own; returns how many were taken.
int fill_colormap(Display *display, Colormap map)
{
    int taken = 0;
    // A size that succeeds is tried again, and one that fails is halved, until even a single cell
    // is refused and n becomes 0. With 200 free cells: 256 fails, 128 fits, 128 fails, 64 fits,
    // then 64, 32 and 16 fail, 8 fits, and the remaining tries fail, so taken is 200.
    for (int n = 256; n >= 1;) {
        unsigned long pixels[256];
        // No plane masks are asked for, and the cells come read-write. A later XAllocColor cannot
        // share such a cell, even when it happens to hold the right colour.
        if (!XAllocColorCells(display, map, False, nullptr, 0, pixels, n)) {
            n /= 2;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            XColor c{};
            c.pixel = pixels[i];
            // Multiplying by 257 spreads an 8-bit value over the 16-bit range: 0 stays 0 and 255
            // becomes 65535. Pixel 3 gets red 771, green 252 * 257 = 64764 and blue 21 * 257 =
            // 5397.
            c.red = static_cast<unsigned short>(pixels[i] * 257);
            c.green = static_cast<unsigned short>((255 - pixels[i]) * 257);
            c.blue = static_cast<unsigned short>((pixels[i] * 7 % 256) * 257);
            c.flags = DoRed | DoGreen | DoBlue;
            XStoreColor(display, map, &c);
        }
        taken += n;
    }
    // Other connections see the map filled only after the server has handled the requests, so they
    // are waited for here.
    XSync(display, False);
    return taken;
}

// Fixture for tests that open the library on the test server. It closes what a test left open,
// also when a failed ASSERT ended the test early.
class Toolkit : public testsupport::XServerTest {
protected:
    Toolkit() = default;
    explicit Toolkit(const std::string &screen) : XServerTest(screen) {}
    void TearDown() override
    {
        // Tests that close the library themselves leave qwk_app null, so this does not close it a
        // second time.
        if (qwk_app && qwk_app->display)
            QVL_CloseLib(0);
    }
    QwkApp *open()
    {
        QwkApp *app = QVL_OpenLib(display_name(), QVL_VERSION);
        // EXPECT only records the failure and still returns the pointer. A caller has to check for
        // null itself before using the result.
        EXPECT_NE(app, nullptr);
        return app;
    }
};

class Toolkit8 : public Toolkit {
protected:
    // With a depth of 8 the default colormap has 256 cells that can run out, which the colour
    // tests of this fixture depend on.
    Toolkit8() : Toolkit("1024x768x8") {}
};

TEST_F(Toolkit, AcceptsVersionWordsOfThisLibraryVersion)
{
    // The low four bits are shifted away before the comparison: 0x4080, 0x408F and 0x4081 all
    // become 0x408.
    for (int version : {0x4080, 0x408F, 0x4081}) {
        QwkApp *app = QVL_OpenLib(display_name(), version);
        ASSERT_NE(app, nullptr) << std::hex << version;
        EXPECT_EQ(qwk_app, app);
        EXPECT_STREQ(app->display_name, display_name());
        EXPECT_EQ(app->width, 1280);
        EXPECT_EQ(app->height, 1024);
        EXPECT_EQ(app->depth, 24);
        EXPECT_EQ(app->local_colormap, 0);
        ASSERT_NE(app->main_windows, nullptr);
        EXPECT_EQ(app->main_windows[0], nullptr);
        EXPECT_NE(qvl_wmDeleteMessage, static_cast<Atom>(None));
        // Each round closes the library before the next one opens it, and closing has to reset the
        // global pointer.
        QVL_CloseLib(1);
        EXPECT_EQ(qwk_app, nullptr);
    }
}

TEST(QvlVersionDeathTest, OtherVersionWordsAbortWithTheAssertion)
{
    // The threadsafe style runs the test binary again for the child process, so the child does not
    // inherit the state of threads started earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Shifted right by four these give 0x409, 0x308 and 0x040, none of which is 0x408.
    for (int version : {0x4090, 0x3080, 0x0408}) {
        // The check comes first, so the display is never contacted.
        EXPECT_EXIT(QVL_OpenLib(":65000", version), testing::KilledBySignal(SIGABRT),
                    "QVL_OpenLib: Assertion `\\(version>>4\\)==\\(0x4080>>4\\)' failed\\.")
            << std::hex << version;
    }
}

TEST(QvlOpen, RefusesOverlongDisplayNamesAndUnreachableDisplays)
{
    std::string name(200, 'x');
    // Both refusals have to be silent: the caller learns of them from the null pointer alone, and
    // anything on stderr fails the test.
    CaptureStderr();
    EXPECT_EQ(QVL_OpenLib(name.c_str(), QVL_VERSION), nullptr);
    EXPECT_EQ(QVL_OpenLib("127.0.0.1:64999", QVL_VERSION), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(Toolkit, DeepScreenDarkensAntiqueAndBeigeByFivePercent)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    Display *d = probe();
    Colormap map = DefaultColormap(d, DefaultScreen(d));
    for (auto [name, pixel] : {std::pair{"AntiqueWhite", app->antique}, std::pair{"beige", app->beige}}) {
        XColor exact, screen;
        ASSERT_TRUE(XLookupColor(d, map, name, &exact, &screen));
        XColor dark{};
        dark.red = static_cast<unsigned short>(static_cast<float>(screen.red) * 0.95f);
        dark.green = static_cast<unsigned short>(static_cast<float>(screen.green) * 0.95f);
        dark.blue = static_cast<unsigned short>(static_cast<float>(screen.blue) * 0.95f);
        ASSERT_TRUE(XAllocColor(d, map, &dark));
        ASSERT_TRUE(XAllocColor(d, map, &screen));
        EXPECT_EQ(pixel, dark.pixel) << name;
        EXPECT_NE(pixel, screen.pixel) << name;
    }
    // The plain colours are the named ones, also as module values.
    for (auto [name, pixel, module] :
         {std::tuple{"white", app->white, white}, std::tuple{"black", app->black, black},
          std::tuple{"green", app->green, green}, std::tuple{"lightgrey", app->lgrey, lgrey}}) {
        XColor exact, screen;
        ASSERT_TRUE(XAllocNamedColor(d, map, name, &screen, &exact));
        EXPECT_EQ(pixel, screen.pixel) << name;
        EXPECT_EQ(module, pixel) << name;
    }
}

TEST_F(Toolkit8, EightBitScreenUsesTheNamedColours)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->depth, 8);
    EXPECT_EQ(app->local_colormap, 0);
    for (auto [name, pixel] : {std::pair{"AntiqueWhite", app->antique}, std::pair{"beige", app->beige},
                               std::pair{"brown", app->brown}, std::pair{"orange", app->orange}}) {
        XColor exact, screen;
        // XLookupColor only translates the name and takes no cell, so the check does not disturb
        // the map.
        ASSERT_TRUE(XLookupColor(probe(), app->colormap, name, &exact, &screen));
        XColor got{};
        got.pixel = pixel;
        // On a colormapped screen a pixel is just a cell number, so the colour stored in the cell
        // is compared instead of the pixel. Here antique and beige have to match their names
        // without darkening.
        XQueryColor(probe(), app->colormap, &got);
        EXPECT_EQ(got.red, screen.red) << name;
        EXPECT_EQ(got.green, screen.green) << name;
        EXPECT_EQ(got.blue, screen.blue) << name;
    }
}

TEST_F(Toolkit8, FullDefaultColormapGivesAPrivateCopy)
{
    Display *hog = probe();
    Colormap shared = DefaultColormap(hog, DefaultScreen(hog));
    // From here on the shared map has no free cell, so the library cannot get its own colours
    // there.
    ASSERT_GT(fill_colormap(hog, shared), 32);

    CaptureStderr();
    QwkApp *app = QVL_OpenLib(display_name(), QVL_VERSION);
    std::string err = GetCapturedStderr();
    ASSERT_NE(app, nullptr) << err;
    // The message is compared as a whole, so any protocol error printed while opening would fail
    // the test as well.
    EXPECT_EQ(err, "QVL_OpenLib(): create local colormap\n");
    EXPECT_EQ(app->local_colormap, 1);
    EXPECT_NE(app->colormap, shared);

    // The first 32 cells look the same in both maps.
    XColor a[32], b[32];
    for (int i = 0; i < 32; ++i) {
        // Both arrays ask for the same pixels, 0 to 31; only the map differs between the two
        // queries below.
        a[i] = XColor{};
        a[i].pixel = static_cast<unsigned long>(i);
        b[i] = a[i];
    }
    XQueryColors(hog, shared, a, 32);
    // Colormap ids are valid across the whole server, so the probe's connection can query a map
    // that the library created.
    XQueryColors(hog, app->colormap, b, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(a[i].red, b[i].red) << i;
        EXPECT_EQ(a[i].green, b[i].green) << i;
        EXPECT_EQ(a[i].blue, b[i].blue) << i;
    }
    // The standard colours are where they belong in the private map.
    XColor exact, screen, got{};
    ASSERT_TRUE(XLookupColor(hog, app->colormap, "red", &exact, &screen));
    got.pixel = app->red;
    XQueryColor(hog, app->colormap, &got);
    EXPECT_EQ(got.red, screen.red);
    EXPECT_EQ(got.green, screen.green);

    // A main window on the private map gets it.
    QwkMainWindow mwin{};
    ASSERT_NE(QWK_OpenMainWindow(&mwin, QWK_TOPLEFT, 50, 50, nullptr, "t", "i", 1), 0u);
    // The attributes are read on another connection, so the server must first have handled the
    // requests that created the window.
    QWK_Sync_Ext(mwin.display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(hog, mwin.window, &attributes);
    EXPECT_EQ(attributes.colormap, app->colormap);
    QWK_CloseMainWindow(&mwin);

    // Closing with a private map must not cause a protocol error, which the library's error
    // handler would print here.
    CaptureStderr();
    QVL_CloseLib(1);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Leaves exactly `free_cells` cells free in a new colormap and lets the
// standard colours fill it.
TEST_F(Toolkit8, BrownAndOrangeFallBackWhenTheMapRunsOut)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    struct Case {
        int free_cells;
        bool brown_own, orange_own;
    } cases[] = {{10, false, false}, {11, true, false}, {12, true, true}};
    for (const Case &c : cases) {
        Colormap saved = app->colormap;
        Colormap map = XCreateColormap(app->display, app->root, DefaultVisual(app->display, app->screen), AllocNone);
        std::vector<unsigned long> pixels(256 - c.free_cells);
        ASSERT_TRUE(XAllocColorCells(app->display, map, False, nullptr, 0, pixels.data(),
                                     static_cast<unsigned int>(pixels.size())));
        app->colormap = map;
        EXPECT_EQ(qwk_AllocStdColors(app), 1);
        app->colormap = saved;
        if (c.brown_own) {
            EXPECT_NE(app->brown, app->grey) << c.free_cells;
        } else {
            EXPECT_EQ(app->brown, app->grey) << c.free_cells;
        }
        if (c.orange_own) {
            EXPECT_NE(app->orange, app->brown) << c.free_cells;
        } else {
            EXPECT_EQ(app->orange, app->brown) << c.free_cells;
        }
        XFreeColormap(app->display, map);
    }
    // Eight colours do not fit into seven cells.
    Colormap saved = app->colormap;
    Colormap map = XCreateColormap(app->display, app->root, DefaultVisual(app->display, app->screen), AllocNone);
    std::vector<unsigned long> pixels(256 - 7);
    ASSERT_TRUE(XAllocColorCells(app->display, map, False, nullptr, 0, pixels.data(),
                                 static_cast<unsigned int>(pixels.size())));
    app->colormap = map;
    EXPECT_EQ(qwk_AllocStdColors(app), 0);
    app->colormap = saved;
    XFreeColormap(app->display, map);
    XSync(app->display, False);
}

// Freeing a cell the client no longer holds is an error the server reports,
// so a colour freed beforehand shows whether QVL_CloseLib frees it too.
TEST_F(Toolkit8, CloseLibFreesTheTenColoursButNotBlackAndWhite)
{
    struct Case {
        const char *name;
        unsigned long QwkApp::*field;
        int flag;
        bool freed;
    } cases[] = {
        {"grey", &QwkApp::grey, 1, true},
        {"lgrey", &QwkApp::lgrey, 1, true},
        {"red", &QwkApp::red, 1, true},
        {"green", &QwkApp::green, 1, true},
        {"blue", &QwkApp::blue, 1, true},
        {"yellow", &QwkApp::yellow, 1, true},
        {"brown", &QwkApp::brown, 1, true},
        {"orange", &QwkApp::orange, 1, true},
        {"antique", &QwkApp::antique, 1, true},
        {"beige", &QwkApp::beige, 1, true},
        {"black", &QwkApp::black, 1, false},
        {"white", &QwkApp::white, 1, false},
        {"grey, flag 0", &QwkApp::grey, 0, false},
    };
    for (const Case &c : cases) {
        QwkApp *app = open();
        ASSERT_NE(app, nullptr);
        unsigned long pixel = app->*c.field;
        XFreeColors(app->display, app->colormap, &pixel, 1, 0);
        CaptureStderr();
        QVL_CloseLib(c.flag);
        std::string err = GetCapturedStderr();
        if (c.freed)
            EXPECT_NE(err.find("error_code=10"), std::string::npos) << c.name << err;  // BadAccess
        else
            EXPECT_EQ(err, "") << c.name;
    }
}

TEST_F(Toolkit, LockPollsAsLongAsAsked)
{
    ASSERT_NE(open(), nullptr);
    std::atomic<bool> held{false}, release{false};
    // The lock is held by another thread, so the tries in this thread have to fail until release
    // is set.
    std::thread holder([&] {
        QWK_Lock(0);
        held = true;
        while (!release)
            std::this_thread::sleep_for(5ms);
        QWK_Unlock();
    });
    // The timing starts only once the holder really has the lock; otherwise the first try could
    // succeed.
    ASSERT_TRUE(testsupport::wait_until([&] { return held.load(); }));

    auto t0 = Clock::now();
    EXPECT_EQ(QWK_Lock(100), 0);
    auto waited = Clock::now() - t0;
    // The bound lies 5 ms under the nominal 100 ms. The upper one is generous, since a busy
    // machine may stretch the sleeps.
    EXPECT_GE(waited, 95ms);  // five sleeps of 20 ms between six tries
    EXPECT_LT(waited, 5s);

    t0 = Clock::now();
    EXPECT_EQ(QWK_Lock(-1), 0);  // one try, no sleep
    EXPECT_LT(Clock::now() - t0, 1s);

    // The lock comes free after about 300 ms, well inside the 10 s wait, so this checks that a
    // waiting call succeeds as soon as it can and does not just time out.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        release = true;
    });
    EXPECT_EQ(QWK_Lock(10000), 1);
    QWK_Unlock();
    releaser.join();
    // With both threads joined nobody else can hold the lock, so the last call has to succeed.
    holder.join();
    EXPECT_EQ(QWK_Lock(0), 1);
    QWK_Unlock();
}

TEST(QvlMinMax, LargerAndSmaller)
{
    // The number of larger magnitude is negative, so a comparison that ignored the sign would give
    // the wrong answer.
    EXPECT_EQ(qwk_max(3, -4), 3);
    EXPECT_EQ(qwk_min(3, -4), -4);
}

TEST_F(Toolkit, ProtocolErrorPrintsSevenLinesAndTheProgramGoesOn)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    QWK_Lock(0);
    Window gone = XCreateSimpleWindow(app->display, app->root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(app->display, gone);
    XSync(app->display, False);
    CaptureStderr();
    XMapWindow(app->display, gone);
    XSync(app->display, False);
    std::string err = GetCapturedStderr();
    QWK_Unlock();

    auto got = lines(err);
    ASSERT_EQ(got.size(), 7u) << err;
    char first[128];
    std::snprintf(first, sizeof first, "qwk_error_handler (v4.080) on display=%p", static_cast<void *>(app->display));
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], "\ttype=0");
    EXPECT_EQ(got[2].rfind("\tserial=", 0), 0u);
    EXPECT_EQ(got[3], "\terror_code=3");    // BadWindow
    EXPECT_EQ(got[4], "\trequest_code=8");  // MapWindow
    EXPECT_EQ(got[5], "\tminor_code=0");
    EXPECT_EQ(got[6].rfind("\terror_text=BadWindow", 0), 0u);

    EXPECT_GT(QWK_TextWidth_Ext(app->gfc, "still here"), 0);
    QWK_Sync_Ext(app->display);
}

TEST_F(Toolkit, BrokenConnectionEndsTheProcessWithStatusZero)
{
    // In this style the child runs the test again from its start, the fixture's set-up included,
    // before it reaches the block below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit with 3 is reached only if the sync returns. Status 0 therefore shows that the fatal
    // error handler ended the process during the sync.
    EXPECT_EXIT(
        {
            QVL_OpenLib(display_name(), QVL_VERSION);
            server().kill_server();
            QWK_Sync_Ext(qwk_app->display);
            std::exit(3);
        },
        testing::ExitedWithCode(0), "qvllib-v4\\.080: fatal error-condition on X-Display=0x[0-9a-f]+");
}

TEST_F(Toolkit, SetFatalErrorHandlerReturnsThePreviousOne)
{
    ASSERT_NE(open(), nullptr);
    // A lambda without captures converts to the plain function pointer Xlib expects. It would end
    // the process with status 7, which does not happen while the connection holds.
    XIOErrorHandler mine = [](Display *) -> int { std::_Exit(7); };
    XIOErrorHandler previous = QWK_SetFatalErrorHandler(mine);
    EXPECT_NE(previous, nullptr);
    // Putting the old handler back checks the return value a second time and also keeps the test's
    // own handler from staying installed.
    EXPECT_EQ(QWK_SetFatalErrorHandler(previous), mine);
}

TEST(QvlFontName, IsBuiltExactlyAndRefusedWhenTooLong)
{
    char buf[128];
    EXPECT_TRUE(qvl_internal::font_name(buf, sizeof buf, "courier", "bold", 18));
    EXPECT_STREQ(buf, "-*-courier-bold-r-*-*-18-*-*-*-*-*-*-*");
    EXPECT_TRUE(qvl_internal::font_name(buf, sizeof buf, "lucidatypewriter", "bold", 18));
    EXPECT_STREQ(buf, "-*-lucidatypewriter-bold-r-*-*-18-*-*-*-*-*-*-*");
    // Whatever the fixed part leaves of 127 characters is room for the family.
    ASSERT_TRUE(qvl_internal::font_name(buf, sizeof buf, "", "", 18));
    // With empty family and weight the name is 27 characters long, so 127 - 27 = 100 letters still
    // fit and leave room for the terminating zero in the 128 bytes.
    std::string family(127 - std::strlen(buf), 'f');
    EXPECT_TRUE(qvl_internal::font_name(buf, sizeof buf, family.c_str(), "", 18));
    EXPECT_EQ(std::strlen(buf), 127u);
    family += 'f';
    // One letter more is refused, and the buffer then holds an empty string instead of a name cut
    // short.
    EXPECT_FALSE(qvl_internal::font_name(buf, sizeof buf, family.c_str(), "", 18));
    EXPECT_STREQ(buf, "");
}

TEST_F(Toolkit, DefaultFontFollowsQWKFONT)
{
    // The variable has to be set before opening, since the default font is chosen then. It is
    // removed at once so that later opens do not see it.
    setenv("QWKFONT", "lucidatypewriter", 1);
    QwkApp *app = QVL_OpenLib(display_name(), QVL_VERSION);
    unsetenv("QWKFONT");
    ASSERT_NE(app, nullptr);
    std::string name = font_property(app->display, app->gfc.font);
    EXPECT_NE(name.find("lucidatypewriter-bold-r-"), std::string::npos) << name;
    EXPECT_NE(name.find("-18-"), std::string::npos) << name;
    // The default font belongs to the opened library, so it has to be closed and opened again for
    // the changed environment to take effect.
    QVL_CloseLib(1);

    unsetenv("QWKFONT");
    app = open();
    ASSERT_NE(app, nullptr);
    name = font_property(app->display, app->gfc.font);
    EXPECT_NE(name.find("courier-bold-r-"), std::string::npos) << name;
    EXPECT_NE(name.find("-18-"), std::string::npos) << name;
}

TEST_F(Toolkit, UnknownOrOverlongFontsFallBackToFixed)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    // With the weight "bold" this family would make a name of 27 + 4 + 120 = 151 characters, too
    // long for the 127 that fit.
    std::string longname(120, 'q');
    struct Case {
        const char *family;
        const char *message;
    } cases[] = {
        {"no-such-family",
         "QWK_CreateGfC_Ext(): font '-*-no-such-family-bold-r-*-*-18-*-*-*-*-*-*-*' not found, using 'fixed'\n"},
        {longname.c_str(), "QWK_CreateGfC_Ext(): font name too long, using 'fixed'\n"},
    };
    for (const Case &c : cases) {
        CaptureStderr();
        QwkGfC gfc = QWK_CreateGfC_Ext(app->display, c.family, "bold", 18);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        // Falling back still has to give a usable font, so a text is measured with it as well.
        ASSERT_NE(gfc.font, nullptr);
        EXPECT_GT(QWK_TextWidth_Ext(gfc, "abc"), 0);
        // The created description belongs to the caller, who frees it. free_gfc is called with the
        // lock held, whereas QWK_CreateGfC_Ext above is called without it.
        QWK_Lock(0);
        qvl_internal::free_gfc(app->display, gfc);
        QWK_Unlock();
    }
}

TEST_F(Toolkit, TextIsMeasuredByItsInk)
{
    QwkApp *app = open();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(QWK_TextWidth_Ext(app->gfc, ""), 0);
    EXPECT_EQ(QWK_TextWidth_Ext(app->gfc, nullptr), 0);
    int one = QWK_TextWidth_Ext(app->gfc, "M");
    EXPECT_GT(one, 0);
    EXPECT_EQ(QWK_TextWidth_Ext(app->gfc, "MMMM"), 4 * one);  // courier is monospaced
    // "Ag" reaches above and below the baseline while "-" is a single stroke, so equal heights
    // would mean the font's line height was returned instead of the ink.
    EXPECT_GT(QWK_TextHeight_Ext(app->gfc, "Ag"), QWK_TextHeight_Ext(app->gfc, "-"));
    EXPECT_LE(QWK_TextHeight_Ext(app->gfc, "Ag"), app->gfc.font->ascent + app->gfc.font->descent);
    EXPECT_EQ(QWK_TextHeight_Ext(app->gfc, ""), 0);

    // Without a font description nothing measures, and nothing crashes.
    QwkGfC bare{app->gfc.gc, nullptr};
    EXPECT_EQ(QWK_TextWidth_Ext(bare, "abc"), 0);
    EXPECT_EQ(QWK_TextHeight_Ext(bare, "abc"), 0);
    QwkMainWindow mwin{};
    ASSERT_NE(QWK_OpenMainWindow(&mwin, QWK_TOPLEFT, 60, 40, nullptr, "t", "i", 1), 0u);
    // The window gets the description without a font too, so the calls that take a window meet the
    // same case as the _Ext calls.
    mwin.gfc = bare;
    EXPECT_EQ(QWK_TextWidth(&mwin, "abc"), 0);
    QWK_DrawString(&mwin, 5, 20, "abc");
    QWK_Sync_Ext(mwin.display);
    QWK_CloseMainWindow(&mwin);
}

}  // namespace
