// The widget registry and the event checks, waits and queues.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl.h"

#include "tests/support/xserver.h"
#include "tests/toolkit/toolkit_fixture.h"

#include <X11/Xatom.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::read_pixel;

// Checks the widget registry on bare QwkList records, with no server, and then the event checks
// and waits on a live one. The registry tests reach the list through List, which frees the entries
// afterwards. The event tests act from two connections: the toolkit's own, where direct Xlib calls
// are made between QWK_Lock and QWK_Unlock, and probe(), which plays another client that sends
// messages, changes properties and reads pixels. What one connection causes reaches the other
// later, so the tests sync or poll with wait_until.
int callback_a(void *) { return 1; }

// Owns one registry. The entries go back through free(), so they must come from the toolkit's own
// allocation or be null; a test that lends its own array has to take it away again before the
// destructor runs.
struct List {
    QwkList list{nullptr, 0, 0, PTHREAD_MUTEX_INITIALIZER};
    ~List()
    {
        std::free(list.entries);
        pthread_mutex_destroy(&list.lock);
    }
    std::vector<void *> widgets() const
    {
        std::vector<void *> out;
        for (int i = 0; i < list.count; ++i)
            out.push_back(list.entries[i].widget);
        return out;
    }
};

TEST(QvlRegistry, GrowsByEightKeepingATerminatingEntry)
{
    List l;
    int widgets[9];
    for (int i = 0; i < 9; ++i) {
        QwkListEntry e{&widgets[i], i == 0 ? callback_a : nullptr};
        // e ends with the round, so the registry must hold a copy of it.
        QWK_AddList(&l.list, &e);
        int count = i + 1;
        EXPECT_EQ(l.list.count, count);
        // One slot stays for the terminating entry: 8 slots hold 7 widgets, and the eighth widget
        // makes it 16.
        EXPECT_EQ(l.list.capacity, count <= 7 ? 8 : 16) << count;
        EXPECT_EQ(l.list.entries[count].widget, nullptr);
        EXPECT_EQ(l.list.entries[count].callback, nullptr);
    }
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(l.list.entries[i].widget, &widgets[i]);
    EXPECT_EQ(l.list.entries[0].callback, callback_a);
}

TEST(QvlRegistry, RemovesOnlyTheFirstOfTwinsAndIgnoresStrangers)
{
    int a, b, c;
    struct Case {
        std::vector<void *> before;
        void *remove;
        std::vector<void *> after;
    } cases[] = {
        {{&a, &b, &a}, &a, {&b, &a}},
        {{&a, &b, &a}, &c, {&a, &b, &a}},
        {{&a, &b}, &b, {&a}},
        {{}, &a, {}},
    };
    for (const Case &k : cases) {
        List l;
        for (void *w : k.before) {
            QwkListEntry e{w, nullptr};
            QWK_AddList(&l.list, &e);
        }
        int capacity = l.list.capacity;
        // The callback differs from the null one the entries were added with, so the match is by
        // widget alone.
        QwkListEntry gone{k.remove, callback_a};
        QWK_RemList(&l.list, &gone);
        EXPECT_EQ(l.widgets(), k.after);
        EXPECT_EQ(l.list.capacity, capacity);
        if (l.list.entries) {
            EXPECT_EQ(l.list.entries[l.list.count].widget, nullptr);
        }
    }
}

TEST(QvlRegistry, ListThatCannotGrowStaysAsItWas)
{
    List l;
    QwkListEntry slots[2] = {};
    l.list.entries = slots;
    // One free slot is left, as with 7 of 8, so another widget needs growth, and 8 more would pass
    // INT_MAX. slots has just two entries, so the call must give up before it touches index count.
    l.list.capacity = INT_MAX - 3;
    l.list.count = INT_MAX - 4;
    int w;
    QwkListEntry e{&w, nullptr};
    CaptureStderr();
    QWK_AddList(&l.list, &e);
    EXPECT_EQ(GetCapturedStderr(), "QWK_AddList(): out of memory\n");
    EXPECT_EQ(l.list.entries, slots);
    EXPECT_EQ(l.list.capacity, INT_MAX - 3);
    EXPECT_EQ(l.list.count, INT_MAX - 4);
    EXPECT_EQ(slots[0].widget, nullptr);
    // slots is on the stack, and ~List would hand it to free().
    l.list.entries = nullptr;
}

class Events : public toolkittest::ToolkitTest {
protected:
    // Plays the window manager: the message comes from the probe's connection. With NoEventMask
    // the server gives it to the client that created w, whatever that client selected.
    void send_client_message(Window w, Atom what)
    {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        // A close request is a WM_PROTOCOLS message whose first data item is the WM_DELETE_WINDOW
        // atom; another atom there is another protocol.
        ev.xclient.message_type = XInternAtom(probe(), "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(what);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(probe(), w, False, NoEventMask, &ev);
        XSync(probe(), False);
    }
};

TEST_F(Events, CloseRequestArrivesAsItsOwnType)
{
    Window w = QVL_OpenMainWindow(&mwin_, QWK_CENTER, 100, 100, nullptr, "t", "t", 1);
    ASSERT_NE(w, 0u);
    QWK_Sync_Ext(mwin_.display);
    Atom *protocols = nullptr;
    int n = 0;
    ASSERT_TRUE(XGetWMProtocols(probe(), w, &protocols, &n));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(protocols[0], XInternAtom(probe(), "WM_DELETE_WINDOW", False));
    XFree(protocols);

    // Another client message keeps its type; the close request gets 53.
    send_client_message(w, XInternAtom(probe(), "WM_TAKE_FOCUS", False));
    send_client_message(w, XInternAtom(probe(), "WM_DELETE_WINDOW", False));
    std::vector<int> types;
    XEvent ev;
    // Events of other types, such as the first exposures, are dropped on the way. The result of
    // the wait is not looked at, since a timeout leaves types short and fails the comparison.
    testsupport::wait_until([&] {
        while (QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, &ev))
            if (ev.type == ClientMessage || ev.type == QWK_WMCLOSE)
                types.push_back(ev.type);
        return types.size() >= 2;
    });
    EXPECT_EQ(types, (std::vector<int>{ClientMessage, QWK_WMCLOSE}));
}

TEST_F(Events, ClearingOneWindowsQueueKeepsTheOthers)
{
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 200, 100, nullptr, "t", "t", 1), 0u);
    Display *d = mwin_.display;
    Window a = QWK_CreateSimpleWindow(&mwin_, 10, 10, 30, 30, qwk_app->white);
    Window b = QWK_CreateSimpleWindow(&mwin_, 60, 10, 30, 30, qwk_app->white);
    QWK_SelectInput_Ext(d, a, ExposureMask);
    QWK_SelectInput_Ext(d, b, ExposureMask);
    QWK_Lock(0);
    // Width and height 0 stand for the whole window, and True asks for an Expose for it, so both
    // windows get several.
    for (int i = 0; i < 3; ++i) {
        XClearArea(d, a, 0, 0, 0, 0, True);
        XClearArea(d, b, 0, 0, 0, 0, True);
    }
    XSync(d, False);
    QWK_Unlock();

    QWK_ClearWindowQueue_Ext(d, a);
    XEvent ev;
    EXPECT_EQ(QWK_CheckWindowEvent_Ext(d, a, ExposureMask, &ev), 0);
    ASSERT_EQ(QWK_CheckWindowEvent(&mwin_, b, ExposureMask, &ev), 1);
    EXPECT_EQ(ev.xexpose.window, b);

    QWK_ClearXQueue_Ext(d);
    QWK_Lock(0);
    int left = XPending(d);
    QWK_Unlock();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(QWK_CheckWindowEvent_Ext(d, b, ExposureMask, &ev), 0);
}

TEST_F(Events, WaitsReturnOnceAnEventIsQueued)
{
    Window w = QVL_OpenMainWindow(&mwin_, QWK_TOPLEFT, 100, 100, nullptr, "t", "t", 1);
    ASSERT_NE(w, 0u);
    XEvent ev;
    EXPECT_EQ(QWK_WaitWindowEvent(&mwin_, w, ExposureMask, 10, &ev), 1);
    EXPECT_EQ(ev.type, Expose);
    // Leftover exposures would otherwise be the first event the next wait returns.
    QWK_ClearXQueue_Ext(mwin_.display);
    send_client_message(w, XInternAtom(probe(), "WM_DELETE_WINDOW", False));
    EXPECT_EQ(QWK_WaitEvent(&mwin_, &ev, 10), 1);
    EXPECT_EQ(ev.type, QWK_WMCLOSE);
    send_client_message(w, XInternAtom(probe(), "WM_DELETE_WINDOW", False));
    EXPECT_EQ(QWK_WaitEvent_Ext(mwin_.display, &ev, 10), 1);
    EXPECT_EQ(ev.type, QWK_WMCLOSE);
}

// An idle check looks at the socket alone; what it must still do, for each
// way of checking: flush what was drawn since the last check, also when the
// check before took an event Xlib had queued already (which flushes nothing),
// and take what arrives from other clients, at once or read by a round trip.
TEST_F(Events, IdleChecksFlushDrawingAndTakeWhatArrives)
{
    Window w = QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 200, 200, nullptr, "t", "t", 1);
    ASSERT_NE(w, 0u);
    // PropertyChangeMask lets the probe cause events here by changing a property of w.
    QWK_SelectInput(&mwin_, ExposureMask | PropertyChangeMask);
    ASSERT_TRUE(viewable(w));
    QWK_Lock(0);
    GC gc = XCreateGC(mwin_.display, w, 0, nullptr);  // foreground 0: black
    QWK_Unlock();
    const unsigned long black = BlackPixel(probe(), DefaultScreen(probe()));
    auto expose = [&] {
        XEvent e{};
        e.xexpose.type = Expose;
        e.xexpose.display = mwin_.display;
        e.xexpose.window = w;
        return e;
    };
    struct Check {
        const char *name;
        std::function<int(XEvent *)> take;
    } checks[] = {
        {"QWK_CheckEvent", [&](XEvent *e) { return QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, e); }},
        {"QWK_CheckWindowEvent", [&](XEvent *e) { return QWK_CheckWindowEvent(&mwin_, w, QWK_ALL_EVENTS, e); }},
        {"QWK_AutoEvent",
         [&](XEvent *e) {
             int interval = 0;
             return QWK_AutoEvent(&mwin_, e, &interval);
         }},
    };
    // Counts on over all the checks, so no two drawings share a strip: y runs 10, 18, 26 up to 50.
    // A strip already black would pass without a flush.
    int row = 0;
    for (const Check &c : checks) {
        XEvent ev;
        QWK_Sync_Ext(mwin_.display);
        while (c.take(&ev)) {
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.take(&ev), 0) << c.name;

        // Drawn, then an idle check: the server gets it without a flush of ours.
        auto drawn_shows = [&](bool event_queued) {
            int y = 10 + 8 * row++;
            QWK_Lock(0);
            XFillRectangle(mwin_.display, w, gc, 0, y, 200, 4);
            // XPutBackEvent puts the event in Xlib's own queue without touching the socket; the
            // next check takes it, and the one after must still flush the rectangle.
            XEvent queued = expose();
            if (event_queued)
                XPutBackEvent(mwin_.display, &queued);
            QWK_Unlock();
            if (event_queued) {
                EXPECT_EQ(c.take(&ev), 1) << c.name;
            }
            EXPECT_EQ(c.take(&ev), 0) << c.name;
            // Polled from the probe, since a sync on the toolkit's connection would itself flush
            // the drawing.
            return testsupport::wait_until([&] { return read_pixel(probe(), w, 100, y + 2) == black; });
        };
        EXPECT_TRUE(drawn_shows(false)) << c.name;
        EXPECT_TRUE(drawn_shows(true)) << c.name;

        // Another client's event after idle checks.
        XChangeProperty(probe(), w, XA_WM_COMMAND, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(c.name), 1);
        XSync(probe(), False);
        EXPECT_TRUE(testsupport::wait_until([&] { return c.take(&ev) == 1; })) << c.name;
        EXPECT_EQ(ev.type, PropertyNotify) << c.name;

        // One that a round trip read before the check.
        XChangeProperty(probe(), w, XA_WM_COMMAND, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(c.name), 2);
        XSync(probe(), False);
        // The round trip moves the PropertyNotify from the socket into Xlib's queue. The socket is
        // then quiet, so a check that looked there alone would miss the event; hence no polling
        // below.
        QWK_Sync_Ext(mwin_.display);
        EXPECT_EQ(c.take(&ev), 1) << c.name;
        EXPECT_EQ(ev.type, PropertyNotify) << c.name;
    }
    QWK_Lock(0);
    XFreeGC(mwin_.display, gc);
    QWK_Unlock();
}

// A server that goes away while a window idles is met by the next check.
TEST_F(Events, ServerGoneWhileIdleEndsTheProcessWithStatusZero)
{
    // The threadsafe style runs the test binary afresh for the dying process instead of going on
    // from a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QVL_OpenLib(display_name(), QVL_VERSION);
            QwkMainWindow mwin{};
            QWK_OpenMainWindow(&mwin, QWK_TOPLEFT, 100, 100, nullptr, "t", "t", 1);
            XEvent ev;
            for (int i = 0; i < 5; ++i)
                QWK_CheckEvent(&mwin, QWK_ALL_EVENTS, &ev);
            server().kill_server();
            testsupport::wait_until([&] {
                // The predicate does not succeed, so the checks go on until one ends the process;
                // if none does, the wait runs out and exit(3) fails the test.
                QWK_CheckEvent(&mwin, QWK_ALL_EVENTS, &ev);
                return false;
            });
            std::exit(3);
        },
        testing::ExitedWithCode(0), "qvllib-v4\\.080: fatal error-condition on X-Display=0x[0-9a-f]+");
}

TEST_F(Events, ClosedWindowHasNoEventsAndWaitsReturn)
{
    Window w = QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 100, 100, nullptr, "t", "t", 1);
    ASSERT_NE(w, 0u);
    QWK_CloseMainWindow(&mwin_);
    XEvent ev;
    EXPECT_EQ(QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, &ev), 0);
    EXPECT_EQ(QWK_CheckWindowEvent(&mwin_, w, QWK_ALL_EVENTS, &ev), 0);
    // A wait on a closed record must come back with 0, as no event can arrive to end it.
    EXPECT_EQ(QWK_WaitEvent(&mwin_, &ev, 10), 0);
    EXPECT_EQ(QWK_WaitWindowEvent(&mwin_, w, QWK_ALL_EVENTS, 10, &ev), 0);
    EXPECT_EQ(QWK_WaitEvent_Ext(nullptr, &ev, 10), 0);
    EXPECT_EQ(QWK_WaitWindowEvent_Ext(nullptr, w, QWK_ALL_EVENTS, 10, &ev), 0);
    QWK_Flush(&mwin_);
    QWK_ClearXQueue_Ext(nullptr);
}

}  // namespace
