// The automatic event dispatcher, the poll interval and emptying a queue.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "tests/toolkit/menu_support.h"
#include "toolkit/qvl.h"

#include <X11/Xatom.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using menutest::ListDriver;
using testsupport::read_pixel;
using testsupport::xtest_button;
using testsupport::xtest_move;
using Clock = std::chrono::steady_clock;

// Holds the widgets in the order their callbacks ran. The Dispatch fixture empties it after each
// test, so counts start at zero.
std::vector<void *> activated;  // widgets whose callbacks ran
// The callback receives the address of its widget, so a test can tell which of several widgets
// sharing this function was activated.
int remember(void *widget)
{
    activated.push_back(widget);
    return 0;
}

TEST(DispatchClosed, ClosedMainWindowGivesNothingAndBlinksNothing)
{
    // The LED is set to blink with 50 left, less than the interval of 100. An unchanged countdown
    // shows that the closed window's list is left alone.
    QwkLed led{};
    led.state = QWK_BLINK;
    led.countdown = 50;
    QwkListEntry entries[2] = {{&led, nullptr}, {nullptr, nullptr}};
    QwkMainWindow closed{};
    closed.leds = QwkList{entries, 1, 2, PTHREAD_MUTEX_INITIALIZER};
    XEvent event;
    int interval = 100;
    EXPECT_EQ(QWK_AutoEvent(&closed, &event, &interval), 0);
    EXPECT_EQ(led.countdown, 50);
    EXPECT_EQ(interval, 100);
    QWK_ClearAutoQueue(&closed);  // nothing to do, and no crash
}

TEST(DispatchSleep, IntervalClimbsByTheStepUpToTheMaximum)
{
    struct Case {
        int interval, step, maximum;
        int next;
    } cases[] = {{20, 100, 100, 100}, {100, 100, 100, 100}, {0, 30, 100, 30}, {40, 30, 60, 60}};
    // Each call sleeps for the current interval and only then raises it, capped at the maximum: 20
    // + 100 is cut to 100, 0 + 30 gives 30, and 40 + 30 is cut to 60. The new interval is both
    // stored and returned.
    for (const Case &k : cases) {
        int interval = k.interval;
        auto start = Clock::now();
        EXPECT_EQ(QWK_Sleep(&interval, k.step, k.maximum), k.next);
        auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(interval, k.next);
        // Only a lower bound is checked, against the interval from before the call, because a
        // sleep may last longer than asked.
        EXPECT_GE(slept.count(), k.interval) << k.interval;
    }
}

// Fixture that drives the dispatcher by hand on an open main window. Input and synthetic events
// come from the probe's separate connection, as they would from a user or another client.
class Dispatch : public menutest::MenuWindowTest {
protected:
    void TearDown() override
    {
        // A test that stopped between a press and its release would leave the button held down, so
        // the buttons are let go before the base class cleans up.
        release_buttons();
        activated.clear();
        MenuWindowTest::TearDown();
    }
    // Polls until the dispatcher hands back an event that matches, or 10 s.
    bool returns(const std::function<bool(const XEvent &)> &match, XEvent *out = nullptr)
    {
        return testsupport::wait_until([&] {
            XEvent event;
            int interval = 0;
            // Events that do not match are dropped, so whatever came before the match is lost to
            // later checks.
            while (QWK_AutoEvent(&mwin_, &event, &interval)) {
                if (match(event)) {
                    if (out)
                        *out = event;
                    return true;
                }
            }
            return false;
        });
    }
    // Runs the dispatcher until nothing is queued.
    void settle()
    {
        // Events caused by earlier requests are in the queue once this returns, so they are
        // handled in this run and do not turn up later.
        QWK_Sync_Ext(mwin_.display);
        XEvent event;
        int interval = 0;
        for (int i = 0; i < 1000; ++i) {
            interval = 0;
            // A result of 0 alone is not enough, since it is also returned for an event that a
            // widget consumed. Any event sets the interval to 20, so an interval still at 0 means
            // that nothing was queued. This is why it is reset in each round; the limit of 1000
            // keeps the loop from running forever.
            if (!QWK_AutoEvent(&mwin_, &event, &interval) && interval == 0)
                break;
        }
    }
    void send_expose(Window w, int count)
    {
        XEvent e{};
        e.xexpose.type = Expose;
        e.xexpose.window = w;
        e.xexpose.width = 10;
        e.xexpose.height = 10;
        e.xexpose.count = count;
        // The server marks the event as sent by a client, which lets tests tell it from a real
        // exposure. It reaches the clients that selected ExposureMask on the window.
        XSendEvent(probe(), w, False, ExposureMask, &e);
        XSync(probe(), False);
    }
    void paint_black(Window w)
    {
        GC gc = XCreateGC(probe(), w, 0, nullptr);
        XSetForeground(probe(), gc, BlackPixel(probe(), 0));
        // The rectangle is larger than the widgets and is clipped to the window, so the whole of a
        // widget turns black.
        XFillRectangle(probe(), w, gc, 0, 0, 500, 500);
        XFreeGC(probe(), gc);
        XSync(probe(), False);
    }
    // Maps a window of the probe's over a part of the screen (root
    // coordinates of a window's corner plus an offset) and takes it away
    // again: what lay under it is exposed.
    void uncover(Window under, int x, int y, int width, int height)
    {
        // Drawing still waiting on the toolkit's connection has to reach the server before the
        // window is covered, or it could arrive in the middle.
        QWK_Sync_Ext(mwin_.display);
        testsupport::cover_and_uncover(probe(), under, x, y, width, height);
        // Every exposure the server sent is queued once this returns.
        QWK_Sync_Ext(mwin_.display);
    }
    // A blinking LED on a 10 x 10 window at (360, 10).
    void make_led(QwkLed *led)
    {
        led->mwin = &mwin_;
        led->display = mwin_.display;
        led->window = QWK_CreateSimpleWindow(&mwin_, 360, 10, 10, 10, qwk_app->black);
        led->pixel = qwk_app->black;
        // The off colour equals the window's background, so the LED shows green only once it has
        // been drawn in the lit state.
        led->off_color = qwk_app->black;
        led->on_color = qwk_app->green;
        // At 600, a pass with an interval of 100 lowers the countdown without reaching zero, so
        // the LED does not switch over during the test.
        led->countdown = 600;
        led->state = QWK_BLINK;
        // The dispatcher finds the LED through the main window's list, so one that is not added
        // there neither blinks nor is repainted.
        QwkListEntry entry{led, nullptr};
        QWK_AddList(&mwin_.leds, &entry);
    }
};

TEST_F(Dispatch, IdlePassBlinksButtonsAndLedsByTheIntervalAndKeepsIt)
{
    QwkButton first{}, second{};
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &first, 10, 10, 80, 24, "A", nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &second, 10, 40, 80, 24, "B", nullptr), 0u);
    QwkLed led{};
    make_led(&led);
    QWK_Sync_Ext(mwin_.display);
    // Whichever widget blinks, in whichever place of its list, and in either
    // way, is advanced by the interval; the others keep their countdown.
    struct Case {
        int first, second, led;
    } cases[] = {
        {QWK_BLINK, 0, QWK_BLINK}, {0, QWK_BLINK, 0}, {QWK_BLINK_BG, 0, 0}, {0, 0, QWK_BLINK_BG}, {0, 0, 0},
    };
    for (const Case &k : cases) {
        QWK_Lock(0);
        first.state = k.first;
        second.state = k.second;
        led.state = k.led;
        first.countdown = second.countdown = led.countdown = 600;
        QWK_Unlock();
        QWK_ClearXQueue_Ext(mwin_.display);
        XEvent event;
        int interval = 100;
        EXPECT_EQ(QWK_AutoEvent(&mwin_, &event, &interval), 0);
        EXPECT_EQ(interval, 100);
        EXPECT_EQ(first.countdown, k.first ? 500 : 600) << k.first << " " << k.second << " " << k.led;
        EXPECT_EQ(second.countdown, k.second ? 500 : 600) << k.first << " " << k.second << " " << k.led;
        EXPECT_EQ(led.countdown, k.led ? 500 : 600) << k.first << " " << k.second << " " << k.led;
    }
}

TEST_F(Dispatch, KeysInAnEditWindowAreConsumedAndOnTheMainWindowReturned)
{
    // Without KeyPressMask the server would not report keys on the main window, and the second
    // half of the test would wait in vain.
    QWK_SelectInput(&mwin_, ExposureMask | KeyPressMask);
    QwkEditWindow edit{};
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &edit, 10, 150, 150, 24, "", 0, nullptr), 0u);
    QWK_Sync_Ext(mwin_.display);
    ASSERT_TRUE(viewable(edit.window));
    int x, y;
    centre(edit.window, &x, &y);
    // Within the focus window X sends a key to the window under the pointer, so moving the pointer
    // decides who gets the letter.
    xtest_move(probe(), x, y);
    settle();
    testsupport::xtest_key(probe(), "a");
    bool typed = testsupport::wait_until([&] {
        XEvent event;
        int interval = 0;
        while (QWK_AutoEvent(&mwin_, &event, &interval))
            EXPECT_NE(event.type, KeyPress);
        // The letter is accepted in either of the two buffers, so the test does not depend on
        // which one the edit window fills first.
        return std::strchr(edit.text, 'a') != nullptr || std::strchr(edit.input, 'a') != nullptr;
    });
    EXPECT_TRUE(typed);

    int mx, my;
    testsupport::root_position(probe(), mwin_.window, &mx, &my);
    // The edit window spans x 10 to 160 and y 150 to 174, so the point (300, 200) lies on the bare
    // main window.
    xtest_move(probe(), mx + 300, my + 200);
    settle();
    testsupport::xtest_key(probe(), "b");
    XEvent key;
    EXPECT_TRUE(returns([](const XEvent &e) { return e.type == KeyPress; }, &key));
    EXPECT_EQ(key.xkey.window, mwin_.window);
}

TEST_F(Dispatch, ButtonPressesGoToEditWindowsThenButtonsThenMenus)
{
    QwkEditWindow edit{};
    QwkButton button{};
    QwkMenu menu{};
    // All three widgets share one callback, so the recorded addresses show which of them reacted
    // and in what order.
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &edit, 10, 150, 150, 24, "", 0, remember), 0u);
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button, 10, 10, 80, 24, "B", remember), 0u);
    ASSERT_NE(QWK_CreateAutoDrop(&mwin_, &menu, 150, 10, 80, 24, "File", remember), 0u);
    QWK_AddMenuEntry(&menu, "Exit", 0);
    QWK_Sync_Ext(mwin_.display);
    ASSERT_TRUE(viewable(menu.window));
    settle();

    // A click on the button: consumed, the callback runs.
    int x, y;
    centre(button.window, &x, &y);
    testsupport::xtest_click(probe(), x, y, 1);
    std::vector<int> returned;
    EXPECT_TRUE(testsupport::wait_until([&] {
        XEvent event;
        int interval = 0;
        // Other events, such as a release or a crossing, may come back to the caller. Their types
        // are collected, and only a returned ButtonPress counts as an error.
        while (QWK_AutoEvent(&mwin_, &event, &interval))
            returned.push_back(event.type);
        return activated.size() == 1;
    }));
    EXPECT_EQ(activated, std::vector<void *>{&button});
    for (int type : returned)
        EXPECT_NE(type, ButtonPress);

    // A press on the menu: its list opens; choosing Exit runs its callback.
    centre(menu.window, &x, &y);
    xtest_move(probe(), x, y);
    // The button stays down here; the driver releases it over the entry, which makes the choice.
    xtest_button(probe(), 1, true);
    {
        // The driver works on its own connection while this thread keeps calling the dispatcher.
        // It moves 10 right and 12 down from the list's corner, onto the first entry, and lets go.
        ListDriver driver(display_name(), [&](Display *d, Window list) {
            int lx, ly;
            testsupport::root_position(d, list, &lx, &ly);
            xtest_move(d, lx + 10, ly + 12);
            xtest_button(d, 1, false);
        });
        EXPECT_TRUE(testsupport::wait_until([&] {
            XEvent event;
            int interval = 0;
            while (QWK_AutoEvent(&mwin_, &event, &interval))
                EXPECT_NE(event.type, ButtonPress);
            return activated.size() == 2;
        }));
        // The driver has to be finished before its result is read.
        driver.join();
        EXPECT_TRUE(driver.saw_list());
    }
    ASSERT_EQ(activated.size(), 2u);
    EXPECT_EQ(activated[1], &menu);
    EXPECT_EQ(menu.selected, 0);

    // A press on the edit window is not consumed by anyone: it comes back.
    settle();
    centre(edit.window, &x, &y);
    testsupport::xtest_click(probe(), x, y, 1);
    XEvent press;
    EXPECT_TRUE(returns([](const XEvent &e) { return e.type == ButtonPress; }, &press));
    EXPECT_EQ(press.xbutton.window, edit.window);
    // The edit window has a callback too, but a click must not run it, so the count stays at 2.
    EXPECT_EQ(activated.size(), 2u);
}

TEST_F(Dispatch, OnlyTheLastExposureOfTheMainWindowRepaintsTheWidgets)
{
    QwkMenu menu{};
    ASSERT_NE(QWK_CreateAutoDrop(&mwin_, &menu, 150, 10, 80, 24, "File", nullptr), 0u);
    QwkLed led{};
    make_led(&led);
    QWK_SelectInput_Ext(mwin_.display, led.window, ExposureMask);
    QWK_Sync_Ext(mwin_.display);
    ASSERT_TRUE(viewable(menu.window));
    settle();
    paint_black(menu.window);
    led.state |= QWK_BLINK_ON;  // lit, but not drawn yet

    struct Case {
        Window window;
        int count;
        bool repaints;
    } cases[] = {
        {mwin_.window, 2, false},
        {led.window, 0, false},
        {mwin_.window, 0, true},
    };
    for (const Case &k : cases) {
        send_expose(k.window, k.count);
        XEvent event;
        ASSERT_TRUE(returns(
            [&](const XEvent &e) { return e.type == Expose && e.xexpose.window == k.window && e.xexpose.send_event; },
            &event))
            << k.count;
        EXPECT_EQ(event.xexpose.count, k.count);
        QWK_Sync_Ext(mwin_.display);
        EXPECT_EQ(read_pixel(probe(), menu.window, 40, 3), k.repaints ? qwk_app->beige : qwk_app->black) << k.count;
        EXPECT_EQ(read_pixel(probe(), led.window, 5, 5), k.repaints ? qwk_app->green : qwk_app->black) << k.count;
    }
}

TEST_F(Dispatch, WidgetUncoveredAloneRepaintsItself)
{
    QwkButton button{};
    QwkEditWindow edit{};
    QwkMenu menu{};
    ASSERT_NE(QWK_CreateAutoDButton(&mwin_, &button, 10, 10, 80, 24, "Lamp", qwk_app->green, nullptr), 0u);
    button.value = 1;
    // Setting the value does not draw anything by itself; the update shows the filled box before
    // it is covered.
    QWK_UpdateButton(&button);
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &edit, 10, 50, 80, 24, "1023", QWK_CONFIRM, nullptr), 0u);
    QWK_DisableEditWindow(&edit, QWK_DISABLED);  // a display field, like the panel's
    ASSERT_NE(QWK_CreateAutoDrop(&mwin_, &menu, 10, 90, 80, 24, "File", nullptr), 0u);
    settle();
    struct {
        const char *kind;
        Window window;
        int x, y;  // a pixel of the widget's drawing, black when drawn
    } cases[] = {
        {"button frame", button.window, 79, 12},
        {"edit text", edit.window, 0, 0},  // any black pixel of the text
        {"menu triangle", menu.window, 72, 8},
    };
    for (auto &c : cases) {
        // Only the widget's own 80 x 24 area is covered, so the repaint has to come from the
        // widget's exposure and not from one of the main window.
        uncover(c.window, 0, 0, 80, 24);
        settle();
        QWK_Sync_Ext(mwin_.display);
        // Where the text has its black pixels depends on the font, so a share of the area is
        // measured: 2 percent of 80 x 24 is about 38 pixels.
        if (c.window == edit.window)
            EXPECT_GT(menutest::share(probe(), edit.window, 0, 0, 80, 24, qwk_app->black), 0.02) << c.kind;
        else
            EXPECT_EQ(read_pixel(probe(), c.window, c.x, c.y), qwk_app->black) << c.kind;
    }
    // The check box is filled again too.
    EXPECT_GT(menutest::share(probe(), button.window, 0, 0, 80, 24, qwk_app->green), 0.02);
}

TEST_F(Dispatch, UncoveringTheMainWindowRepaintsEachWidgetOnce)
{
    QwkButton button{};
    QwkEditWindow edit{};
    QwkMenu menu{};
    ASSERT_NE(QWK_CreateAutoDButton(&mwin_, &button, 10, 10, 80, 24, "Lamp", qwk_app->green, nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &edit, 10, 50, 80, 24, "1023", QWK_CONFIRM, nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoDrop(&mwin_, &menu, 10, 90, 80, 24, "File", nullptr), 0u);
    settle();
    // What one repaint of the three costs on the main window's connection.
    auto requests = [&] {
        QWK_Lock(0);
        // Xlib numbers the requests of a connection one after the other, so the difference between
        // two readings is the number of requests issued in between.
        unsigned long n = XNextRequest(mwin_.display);
        QWK_Unlock();
        return n;
    };
    unsigned long before = requests();
    // One update of each widget gives the cost to compare with, so the test needs no fixed number
    // that would change with the drawing code.
    QWK_UpdateEditWindow(&edit);
    QWK_UpdateButton(&button);
    QWK_UpdateMenu(&menu);
    unsigned long once = requests() - before;
    ASSERT_GT(once, 0u);

    // Everything at once: the main window and each widget are exposed.
    uncover(mwin_.window, 0, 0, 200, 200);
    // The count is read again only now, because the syncs inside uncover are requests on the same
    // connection.
    before = requests();
    XEvent event;
    int interval = 0;
    int main_exposures = 0;
    for (int i = 0; i < 1000; ++i) {
        interval = 0;
        int returned = QWK_AutoEvent(&mwin_, &event, &interval);
        if (returned && event.type == Expose && event.xexpose.window == mwin_.window)
            ++main_exposures;
        // Stops as settle does: nothing returned and the interval untouched means an empty queue,
        // whereas a consumed exposure also returns 0 but sets the interval.
        if (!returned && interval == 0)
            break;  // nothing queued
    }
    EXPECT_GT(main_exposures, 0);
    // If a widget were drawn for its own exposure and again for the main window's, the count would
    // be higher than one round of updates.
    EXPECT_EQ(requests() - before, once);
}

TEST_F(Dispatch, CloseRequestAndKeyboardMappingComeBack)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = mwin_.window;
    ev.xclient.message_type = XInternAtom(probe(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(probe(), "WM_DELETE_WINDOW", False));
    XSendEvent(probe(), mwin_.window, False, NoEventMask, &ev);
    XSync(probe(), False);
    int interval = 100;
    XEvent event;
    ASSERT_TRUE(returns([](const XEvent &e) { return e.type == QWK_WMCLOSE; }, &event));

    // A keyboard-mapping change, which no event mask selects (servers with
    // the keyboard extension tell Xlib clients in their own way; the core
    // event is put into the queue here as it arrives from other servers).
    XEvent change{};
    change.xmapping.type = MappingNotify;
    change.xmapping.display = mwin_.display;
    change.xmapping.request = MappingKeyboard;
    change.xmapping.first_keycode = XKeysymToKeycode(probe(), XK_a);
    change.xmapping.count = 1;
    QWK_Lock(0);
    XPutBackEvent(mwin_.display, &change);
    QWK_Unlock();
    testing::internal::CaptureStderr();
    bool mapped = returns([](const XEvent &e) { return e.type == MappingNotify; }, &event);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mapped);
    char line[64];
    std::snprintf(line, sizeof line, "XRefreshKeyboardMapping on display=%p\n", static_cast<void *>(mwin_.display));
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // Any event sets the interval to 20.
    interval = 100;
    send_expose(mwin_.window, 3);
    EXPECT_TRUE(testsupport::wait_until([&] { return QWK_AutoEvent(&mwin_, &event, &interval) == 1; }));
    EXPECT_EQ(interval, 20);
}

TEST_F(Dispatch, ClearAutoQueueSendsAgainToTheFirst32ExposedWindowsInReverse)
{
    std::vector<Window> windows;
    QWK_Lock(0);
    for (int i = 0; i < 40; ++i) {
        Window w = XCreateSimpleWindow(mwin_.display, mwin_.window, (i % 10) * 20, (i / 10) * 20, 10, 10, 0,
                                       qwk_app->black, qwk_app->white);
        XSelectInput(mwin_.display, w, ExposureMask);
        XMapWindow(mwin_.display, w);
        windows.push_back(w);
    }
    QWK_Unlock();
    QWK_Sync_Ext(mwin_.display);
    // Something else queued as well, which is discarded.
    XEvent other{};
    other.xclient.type = ClientMessage;
    other.xclient.window = mwin_.window;
    other.xclient.format = 32;
    XSendEvent(probe(), mwin_.window, False, NoEventMask, &other);
    XSync(probe(), False);
    QWK_Sync_Ext(mwin_.display);

    QWK_ClearAutoQueue(&mwin_);
    QWK_Sync_Ext(mwin_.display);
    std::vector<Window> resent;
    int others = 0;
    QWK_Lock(0);
    while (XPending(mwin_.display) > 0) {
        XEvent e;
        XNextEvent(mwin_.display, &e);
        if (e.type == Expose && e.xexpose.send_event)
            resent.push_back(e.xexpose.window);
        else
            ++others;
    }
    QWK_Unlock();
    std::vector<Window> expected(windows.rbegin() + 8, windows.rend());
    EXPECT_EQ(resent, expected);
    EXPECT_EQ(others, 0);
}

}  // namespace
