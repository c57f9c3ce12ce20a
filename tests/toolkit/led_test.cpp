// LEDs and the window utilities: blinking, repainting only on change, the
// automatic LED handler, window probes, raising, key translation, the bell.
#include "tests/toolkit/widget_fixture.h"

#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds LED records by hand, so that tests can set state, colours and countdown directly and then
// call the blink, update or automatic handler functions on them.
class Led : public widgettest::WidgetTest {
protected:
    // An LED in a new child window, dark and registered in the main window.
    void make(QwkLed *led, int x)
    {
        led->mwin = &mwin_;
        led->display = mwin_.display;
        led->window = QWK_CreateSimpleWindow(&mwin_, x, 10, 20, 20, qwk_app->grey);
        led->gfc = mwin_.gfc;
        // Records the colour now on screen. It has to match the window's background, because an
        // update that finds the wanted colour here sends no request.
        led->pixel = qwk_app->grey;
        led->off_color = qwk_app->grey;
        led->on_color = qwk_app->green;
        led->countdown = 600;
        led->state = 0;
        QwkListEntry entry{led, nullptr};
        QWK_AddList(&mwin_.leds, &entry);
    }
};

using WinUtil = widgettest::WidgetTest;

TEST_F(Led, BlinkCountdownRules)
{
    struct {
        // toggles_on_call is the call at which QWK_BLINK_ON first appears, or 0 if six calls never
        // set it. With 600 and steps of 100 the countdown reaches 0 at call 6.
        int state, countdown, elapsed, toggles_on_call, countdown_after;
    } cases[] = {
        {QWK_BLINK, 600, 100, 6, 600},
        {QWK_BLINK_BG, 50, 100, 1, 600},
        {QWK_BLINK, 600, 1000, 1, 600},
        {0, 600, 100, 0, 0},  // not blinking: countdown untouched
    };
    for (const auto &k : cases) {
        QwkLed led{};
        make(&led, 10);
        led.state = k.state;
        led.countdown = k.countdown;
        int toggled_on = 0;
        // Stops at the first toggle, so the countdown checked below is the one just restarted. It
        // is 600 even after an overshoot: 50 - 100 = -50 is not carried over.
        for (int call = 1; call <= 6 && toggled_on == 0; ++call) {
            QWK_BlinkLed(&led, k.elapsed);
            if (led.state & QWK_BLINK_ON)
                toggled_on = call;
        }
        EXPECT_EQ(toggled_on, k.toggles_on_call) << k.state << " " << k.countdown;
        if (k.toggles_on_call != 0) {
            EXPECT_EQ(led.countdown, k.countdown_after);
            EXPECT_EQ(led.pixel, qwk_app->green);
            EXPECT_EQ(pixel(led.window, 10, 10), qwk_app->green);
        } else {
            // Six steps of 100 would have used up the 600, so an unchanged value shows that a
            // steady LED does not count at all.
            EXPECT_EQ(led.countdown, k.countdown);
        }
    }
}

TEST_F(Led, UnchangedColourMakesNoRequest)
{
    QwkLed led{};
    make(&led, 10);
    sync();
    unsigned long before = requests();
    QWK_UpdateLed(&led);
    EXPECT_EQ(requests(), before);
    // Switches the wanted colour from off_color to on_color, so this update has to draw.
    led.state = QWK_BLINK_ON;
    QWK_UpdateLed(&led);
    EXPECT_GT(requests(), before);
    EXPECT_EQ(pixel(led.window, 5, 5), qwk_app->green);
    // Taken afresh, since the drawing above raised the count; the repeated update must then add
    // nothing.
    before = requests();
    QWK_UpdateLed(&led);
    EXPECT_EQ(requests(), before);
}

TEST_F(Led, ExposureOfTheOwnerRepaintsChangedLedsAndIsNotConsumed)
{
    QwkLed a{}, b{};
    make(&a, 10);
    make(&b, 40);
    // Changes a's wanted colour without drawing it, so a.pixel stays grey until some call repaints
    // the LED. b is left as it was, to show that it costs no requests.
    a.state = QWK_BLINK_ON;
    a.on_color = qwk_app->red;
    XEvent ev{};
    ev.xexpose.type = Expose;
    ev.xexpose.window = a.window;  // not the owner: nothing happens
    EXPECT_EQ(qwk_HandleAutoLed(&mwin_, &ev), 0);
    EXPECT_EQ(a.pixel, qwk_app->grey);
    ev.xexpose.window = mwin_.window;
    // XEvent is a union whose members share the type and window fields, so the event still names
    // the main window and only its type is wrong.
    ev.type = KeyPress;  // the owner, but not an exposure
    EXPECT_EQ(qwk_HandleAutoLed(&mwin_, &ev), 0);
    EXPECT_EQ(a.pixel, qwk_app->grey);
    ev.type = Expose;
    unsigned long before = requests();
    // Returns 0 although it repainted, so the exposure stays available to other handlers.
    EXPECT_EQ(qwk_HandleAutoLed(&mwin_, &ev), 0);
    EXPECT_EQ(requests() - before, 2u);  // background and clear of a; b is unchanged
    EXPECT_EQ(pixel(a.window, 5, 5), qwk_app->red);
    EXPECT_EQ(pixel(b.window, 5, 5), qwk_app->grey);
}

TEST_F(WinUtil, HostNameUsesOneSharedBufferOrTheCallers)
{
    char *first = QWK_HostName(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_GT(std::string(first).size(), 0u);
    // The same pointer comes back for each null argument, so a caller must not treat the result as
    // a private copy.
    EXPECT_EQ(QWK_HostName(nullptr), first);
    char mine[256];
    EXPECT_EQ(QWK_HostName(mine), mine);
    EXPECT_STREQ(mine, first);
}

TEST_F(WinUtil, ShiftQGivesCapitalQAndShiftAloneNothing)
{
    QWK_SelectInput(&mwin_, KeyPressMask);
    pointer_to(mwin_.window, 200, 150);    // focus follows the pointer
    testsupport::xtest_key(probe(), "Q");  // Shift, then q
    XEvent shift{}, q{};
    // Shift is pressed first and makes a KeyPress of its own, so the two events have to be taken
    // in this order. Shift has a KeySym but no character, hence the key 0.
    ASSERT_TRUE(take(KeyPress, mwin_.window, &shift));
    ASSERT_TRUE(take(KeyPress, mwin_.window, &q));
    EXPECT_EQ(QWK_GetKey(&shift.xkey), 0);
    EXPECT_EQ(QWK_GetKeySym(&shift.xkey), static_cast<KeySym>(XK_Shift_L));
    EXPECT_EQ(QWK_GetKey(&q.xkey), 'Q');
    EXPECT_EQ(QWK_GetKeySym(&q.xkey), static_cast<KeySym>(XK_Q));
}

TEST_F(WinUtil, BellPausesHalfASecondBetweenRings)
{
    auto start = std::chrono::steady_clock::now();
    QVL_Bell(3, 50);
    auto took = std::chrono::steady_clock::now() - start;
    // Three rings have two pauses between them, 2 * 500 ms = 1000 ms. The upper limit is wide so
    // that a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(10));

    QWK_Lock(0);
    // XNextRequest gives the serial number of the next request. If it is the same after the calls
    // with 0 and -2, nothing was sent on this connection.
    unsigned long before = XNextRequest(qwk_app->display);
    QWK_Unlock();
    QVL_Bell(0, 50);
    QVL_Bell(-2, 50);
    QWK_Lock(0);
    EXPECT_EQ(XNextRequest(qwk_app->display), before);
    QWK_Unlock();
}

TEST_F(WinUtil, TopWindowMapsUnmappedAndRefusesDestroyedQuietly)
{
    Window w = QWK_CreateSimpleWindow(&mwin_, 10, 10, 30, 30, qwk_app->white);
    QWK_Lock(0);
    XUnmapWindow(mwin_.display, w);
    QWK_Unlock();
    // The unmap went out on the main window's connection while QWK_IsWindow and QWK_IsMapped ask
    // on the toolkit's own. The server keeps no order between connections, so the first must be
    // through before the second asks.
    sync();
    EXPECT_EQ(QWK_IsWindow(w), 1);
    EXPECT_EQ(QWK_IsMapped(w), 0);
    EXPECT_EQ(QWK_TopWindow(w), 1);
    QWK_Sync_Ext(qwk_app->display);
    EXPECT_EQ(QWK_IsMapped(w), 1);
    EXPECT_EQ(QWK_TopWindow_Ext(mwin_.display, w), 1);  // mapped: raised

    QWK_Lock(0);
    XDestroyWindow(mwin_.display, w);
    QWK_Unlock();
    sync();
    // Asking about a destroyed window makes the server answer with an error. The probes must turn
    // that into 0 and print nothing.
    CaptureStderr();
    EXPECT_EQ(QWK_IsWindow(w), 0);
    EXPECT_EQ(QWK_IsWindow_Ext(mwin_.display, w), 0);
    EXPECT_EQ(QWK_IsMapped(w), 0);
    EXPECT_EQ(QWK_TopWindow(w), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(QWK_IsWindow_Ext(nullptr, mwin_.window), 0);
}

// An error still on its way from an earlier request is reported as usual and
// is not taken for the probe's answer.
TEST_F(WinUtil, EarlierRequestsErrorIsReportedNotTakenForTheProbe)
{
    Window w = QWK_CreateSimpleWindow(&mwin_, 10, 10, 30, 30, qwk_app->white);
    Window gone = QWK_CreateSimpleWindow(&mwin_, 50, 10, 30, 30, qwk_app->white);
    QWK_Lock(0);
    XDestroyWindow(qwk_app->display, gone);
    // Completes the destruction first, so that the map request after it is certain to fail.
    XSync(qwk_app->display, False);
    XMapWindow(qwk_app->display, gone);  // BadWindow, still unanswered
    QWK_Unlock();
    // The map request's error comes in during the next round trip, which is inside QWK_IsWindow,
    // so capture must already be on. Were that error taken for the probe's answer, the living w
    // would be reported as missing.
    CaptureStderr();
    EXPECT_EQ(QWK_IsWindow(w), 1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("\terror_code=3\n"), std::string::npos) << err;  // BadWindow
    EXPECT_EQ(QWK_IsMapped(w), 1);
    EXPECT_EQ(QWK_TopWindow(w), 1);
}

TEST_F(WinUtil, MappedChildOfUnmappedParentCountsAsMapped)
{
    Window parent = QWK_CreateSimpleWindow(&mwin_, 10, 10, 100, 100, qwk_app->white);
    Window child = QWK_CreateSimpleWindow_Ext(mwin_.display, parent, 5, 5, 20, 20, qwk_app->red);
    QWK_Lock(0);
    XUnmapWindow(mwin_.display, parent);
    QWK_Unlock();
    sync();
    EXPECT_EQ(QWK_IsMapped(parent), 0);
    // The child cannot be seen while its parent is unmapped. QWK_IsMapped reports the window's own
    // mapping, so 1 does not mean visible.
    EXPECT_EQ(QWK_IsMapped(child), 1);
}

TEST_F(WinUtil, SyntheticExposeArrivesWithCountZero)
{
    QWK_SendExpose_Ext(mwin_.display, mwin_.window);
    QWK_SendExpose_Ext(nullptr, mwin_.window);  // does nothing
    XEvent ev{};
    ASSERT_TRUE(testsupport::wait_until([&] {
        sync();
        // Real exposures from the server may be queued too. They have send_event unset and are
        // skipped; the return leaves the synthetic one in ev for the checks below.
        while (QWK_CheckEvent(&mwin_, ExposureMask, &ev))
            if (ev.xexpose.send_event)
                return true;
        return false;
    }));
    EXPECT_EQ(ev.xexpose.window, mwin_.window);
    EXPECT_EQ(ev.xexpose.count, 0);
    EXPECT_EQ(ev.xexpose.width, 0);
}

TEST_F(WinUtil, BordersAndCursorsReachTheServer)
{
    Window w = QWK_CreateSimpleWindow(&mwin_, 10, 10, 30, 30, qwk_app->white);
    QWK_WindowBorder_Ext(mwin_.display, w, qwk_app->red);
    EXPECT_EQ(pixel(mwin_.window, 10, 10), qwk_app->red);  // the 1-pixel border
    // Cursors have no read-back in the core protocol; they must at least not fail.
    CaptureStderr();
    QWK_SetCursor_Ext(mwin_.display, w, 150);
    QWK_BusyCursor(w);
    QWK_InputCursor(w);
    QWK_NormalCursor(w);
    QWK_NormalCursor_Ext(mwin_.display, w);
    // X reports errors late, so both syncs must come before the captured output is read, or a
    // failed cursor request would go unnoticed.
    sync();
    QWK_Sync_Ext(qwk_app->display);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(WinUtil, NewWidgetsAreKnownToTheToolkitsOwnConnectionAtOnce)
{
    // Widgets are made on the main window's connection; the operations that
    // take only a window id use the toolkit's own. Nothing is synced between.
    QwkButton buttons[5]{};
    QwkEditWindow edits[4]{};
    QwkMenu menus[5]{};
    struct {
        const char *kind;
        // Creation is wrapped in a function so that it runs inside the loop, after capture has
        // started, and is followed directly by the probe.
        std::function<Window()> make;
    } cases[] = {
        {"button", [&] { return QWK_CreateButton(&mwin_, &buttons[0], 5, 5, 50, 20, "b"); }},
        {"S-button", [&] { return QWK_CreateSButton(&mwin_, &buttons[1], 5, 5, 50, 20, QWK_ARROW_UP); }},
        {"D-button", [&] { return QWK_CreateDButton(&mwin_, &buttons[2], 5, 5, 50, 20, "d", qwk_app->green); }},
        {"auto button", [&] { return QWK_CreateAutoButton(&mwin_, &buttons[3], 5, 5, 50, 20, "a", nullptr); }},
        {"auto D-button",
         [&] { return QWK_CreateAutoDButton(&mwin_, &buttons[4], 5, 5, 50, 20, "a", qwk_app->green, nullptr); }},
        {"edit window", [&] { return QWK_CreateEditWindow(&mwin_, &edits[0], 5, 5, 50, 20, 1, "e", 0); }},
        {"auto edit", [&] { return QWK_CreateAutoEdit(&mwin_, &edits[1], 5, 5, 50, 20, "e", 0, nullptr); }},
        {"auto output", [&] { return QWK_CreateAutoOutput(&mwin_, &edits[2], 5, 5, 50, 20, "o"); }},
        {"disabled edit",
         [&] {
             // Disables the field before handing back its id, so the probe and cursor calls also
             // meet a window whose settings were changed after creation.
             Window w = QWK_CreateAutoEdit(&mwin_, &edits[3], 5, 5, 50, 20, "e", QWK_CONFIRM, nullptr);
             QWK_DisableEditWindow(&edits[3], QWK_DISABLED);
             return w;
         }},
        {"drop-down menu", [&] { return QWK_CreateDropMenu(&mwin_, &menus[0], 5, 5, 50, 20, "m"); }},
        {"auto drop-down", [&] { return QWK_CreateAutoDrop(&mwin_, &menus[1], 5, 5, 50, 20, "m", nullptr); }},
        {"pop-up menu", [&] { return QWK_CreatePopupMenu(&mwin_, &menus[2], 5, 5, 50, 20); }},
        {"auto pop-up", [&] { return QWK_CreateAutoPopup(&mwin_, &menus[3], 5, 5, 50, 20, nullptr); }},
        {"free menu", [&] { return QWK_CreateFreeMenu(&mwin_, &menus[4], 5, 5, 50, 20, 1); }},
        {"simple window", [&] { return QWK_CreateSimpleWindow(&mwin_, 5, 5, 50, 20, qwk_app->white); }},
        {"area", [&] { return QWK_CreateArea(&mwin_, 5, 5, 50, 20, qwk_app->white); }},
    };
    for (auto &c : cases) {
        CaptureStderr();
        Window w = c.make();
        // Kept for later: the expectations run after capture has ended, and the cursor calls
        // follow whatever the answer was.
        int exists = QWK_IsWindow(w);
        QWK_BusyCursor(w);
        QWK_InputCursor(w);
        QWK_NormalCursor(w);
        // Brings in any error the three cursor requests caused, so that it counts against this
        // case and not the next.
        QWK_Sync_Ext(qwk_app->display);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(exists, 1) << c.kind;
        EXPECT_EQ(err, "") << c.kind;
    }
}

}  // namespace
