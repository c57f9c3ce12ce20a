// Main windows: placement, window-manager properties, closing, alignment,
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

// geometry and what they look like on the screen.
#include "toolkit/qvl.h"

#include "tests/support/xserver.h"
#include "tests/toolkit/toolkit_fixture.h"

#include <X11/Xatom.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// qwk_GetXY only needs the screen size of the application record.
struct FakeScreen {
    // Just the size is filled in. qwk_app points here while the object lives and is null
    // afterwards, so use one at a time and not while the toolkit is open.
    QwkApp app{};
    FakeScreen(int w, int h)
    {
        app.width = w;
        app.height = h;
        qwk_app = &app;
    }
    ~FakeScreen() { qwk_app = nullptr; }
};

// The code is y * 32000 + x: 632 * 32000 + 356 = 20224356. Unpacking takes remainder and quotient,
// so x comes back unchanged from 0 to 31999; -10 with y 5 gives 159990, which unpacks as 31990 and
// 4. The last case passes the range of a 32-bit int, which is why the code is a long.
TEST(QvlPlacement, PacksPositionsAndUnpacksThemTruncating)
{
    struct Case {
        int x, y;
        long code;
        int back_x, back_y;
    } cases[] = {
        {356, 632, 20224356, 356, 632}, {-10, 5, 159990, 31990, 4}, {0, 0, 0, 0, 0},
        {31999, 0, 31999, 31999, 0},    {0, 1, 32000, 0, 1},        {100, 100000, 3200000100L, 100, 100000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QWK_CalcPosition(c.x, c.y), c.code) << c.x << "," << c.y;
        int x = -1, y = -1;
        qwk_GetXY(c.code, &x, &y, 400, 300, 0);
        EXPECT_EQ(x, c.back_x) << c.code;
        EXPECT_EQ(y, c.back_y) << c.code;
    }
}

// Right and bottom places keep 12 and 35 pixels free: on 1280 x 1024 a 400 x 300 window gets x =
// 1280 - 400 - 12 = 868 and y = 1024 - 300 - 35 = 689. Centring halves these to 434 and 344. On a
// screen wider than 4:3 the width is first halved: 1920 - 400 - 12 = 1508, and half 1 adds 1920,
// giving 3428.
TEST(QvlPlacement, NamedPlacesOnNarrowAndWideScreens)
{
    struct Case {
        int sw, sh;
        long code;
        int w, h, half;
        int x, y;
    } cases[] = {
        // 4 x 1024 is not below 3 x 1280: one screen.
        {1280, 1024, QWK_TOPLEFT, 400, 300, 0, 0, 0},
        {1280, 1024, QWK_TOPCENTER, 400, 300, 0, 434, 0},
        {1280, 1024, QWK_TOPRIGHT, 400, 300, 0, 868, 0},
        {1280, 1024, QWK_MIDLEFT, 400, 300, 0, 0, 344},
        {1280, 1024, QWK_CENTER, 400, 300, 0, 434, 344},
        {1280, 1024, QWK_MIDRIGHT, 400, 300, 0, 868, 344},
        {1280, 1024, QWK_BOTTOMLEFT, 400, 300, 0, 0, 689},
        {1280, 1024, QWK_BOTTOMCENTER, 400, 300, 0, 434, 689},
        {1280, 1024, QWK_BOTTOMRIGHT, 400, 300, 0, 868, 689},
        {1280, 1024, QWK_TOPRIGHT, 400, 300, 1, 868, 0},     // the half only counts when wide
        {1280, 1024, QWK_TOPCENTER, 2000, 300, 0, -366, 0},  // truncated toward zero
        // Exactly 4:3 is one screen too.
        {1024, 768, QWK_TOPRIGHT, 400, 300, 0, 612, 0},
        // 4 x 1080 < 3 x 3840: two halves of 1920.
        {3840, 1080, QWK_TOPLEFT, 400, 300, 0, 0, 0},
        {3840, 1080, QWK_CENTER, 400, 300, 0, 754, 372},
        {3840, 1080, QWK_TOPRIGHT, 400, 300, 0, 1508, 0},
        {3840, 1080, QWK_BOTTOMLEFT, 400, 300, 0, 0, 745},
        {3840, 1080, QWK_TOPLEFT, 400, 300, 1, 1920, 0},
        {3840, 1080, QWK_CENTER, 400, 300, 1, 2674, 372},
        {3840, 1080, QWK_BOTTOMRIGHT, 400, 300, 1, 3428, 745},
    };
    for (const Case &c : cases) {
        FakeScreen screen(c.sw, c.sh);
        int x = -1, y = -1;
        qwk_GetXY(c.code, &x, &y, c.w, c.h, c.half);
        EXPECT_EQ(x, c.x) << c.sw << "x" << c.sh << " code " << c.code << " half " << c.half;
        EXPECT_EQ(y, c.y) << c.sw << "x" << c.sh << " code " << c.code << " half " << c.half;
    }
}

// Adds ways to look at the toolkit's windows from outside, through the probe connection, and so to
// see what the server and a window manager made of them. Tests that want a frame must start the
// window manager before opening the window.
class MainWindow : public toolkittest::ToolkitTest {
protected:
    // Takes the Expose it finds off the queue, so it answers for one exposure and a second call
    // waits for another.
    bool exposed(QwkMainWindow *m)
    {
        XEvent event;
        return testsupport::wait_until([&] { return QWK_CheckWindowEvent(m, m->window, ExposureMask, &event) != 0; });
    }
    std::vector<Window> top_levels()
    {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        XQueryTree(probe(), DefaultRootWindow(probe()), &root, &parent, &children, &n);
        std::vector<Window> out(children, children + n);
        if (children)
            XFree(children);
        return out;
    }
    // Climbs from parent to parent until the next one is the root. A window without a frame is its
    // own answer; None means that a query failed on the climb, as for a window that went away.
    Window frame_of(Window w)
    {
        for (;;) {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(probe(), w, &root, &parent, &children, &n))
                return None;
            // XQueryTree allocates the child list at each step, though just the parent is wanted.
            if (children)
                XFree(children);
            if (parent == root)
                return w;
            w = parent;
        }
    }
    struct Geometry {
        int x, y;
        unsigned int width, height;
    };
    // Opens mwin_ under the window manager and waits for its frame; fills in
    // the frame's geometry on the root and the window's inside the frame.
    void open_framed(long position, int width, int height, const char *title, Geometry *frame, Geometry *own)
    {
        ASSERT_NE(QWK_OpenMainWindow(&mwin_, position, width, height, nullptr, title, title, 1), 0u);
        // The waiting below goes through the probe, which does not send what this connection still
        // has in its buffer.
        QWK_Flush(&mwin_);
        ASSERT_TRUE(viewable(mwin_.window));
        Window outer = None;
        // Framing is done by another process in its own time: until then frame_of gives back the
        // window itself, or None when a query fails.
        ASSERT_TRUE(testsupport::wait_until([&] {
            outer = frame_of(mwin_.window);
            return outer != mwin_.window && outer != None;
        }));
        ASSERT_TRUE(viewable(outer));
        Window root;
        unsigned int border, depth;
        // XGetGeometry tells a position relative to the parent, which for the outer frame is the
        // root.
        ASSERT_TRUE(
            XGetGeometry(probe(), outer, &root, &frame->x, &frame->y, &frame->width, &frame->height, &border, &depth));
        ASSERT_TRUE(
            XGetGeometry(probe(), mwin_.window, &root, &own->x, &own->y, &own->width, &own->height, &border, &depth));
    }
};

TEST_F(MainWindow, HintsAndEventMaskFollowTheFixedSizeFlag)
{
    struct Case {
        // A fixed window adds 48 to the flags for its minimum and maximum size. A resizable one
        // selects a further event bit, 0x20000, beside 0x8000.
        int fixed;
        long flags;
        long mask;
    } cases[] = {{1, 60, 0x8000}, {0, 12, 0x28000}};
    for (const Case &c : cases) {
        XSizeHints hints{};
        // The caller's own minimum: a fixed window overwrites it with 200, a resizable one leaves
        // it at 77.
        hints.min_width = 77;
        QwkMainWindow m{};
        Window w = QWK_OpenMainWindow(&m, QWK_CalcPosition(30, 40), 200, 100, &hints, "title", "icon", c.fixed);
        ASSERT_NE(w, 0u);
        EXPECT_EQ(m.window, w);
        EXPECT_EQ(m.width, 200);
        EXPECT_EQ(m.height, 100);
        EXPECT_EQ(m.background, qwk_app->grey);
        EXPECT_NE(m.display, qwk_app->display);
        EXPECT_EQ(hints.x, 30);
        EXPECT_EQ(hints.y, 40);
        EXPECT_EQ(hints.flags, c.flags);
        EXPECT_EQ(hints.min_width, c.fixed ? 200 : 77);
        QWK_Sync_Ext(m.display);

        XSizeHints back{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(probe(), w, &back, &supplied));
        EXPECT_EQ(back.flags, c.flags);
        if (c.fixed) {
            EXPECT_EQ(back.min_width, 200);
            EXPECT_EQ(back.max_width, 200);
            EXPECT_EQ(back.min_height, 100);
            EXPECT_EQ(back.max_height, 100);
        }
        XWindowAttributes a{};
        ASSERT_TRUE(XGetWindowAttributes(probe(), w, &a));
        EXPECT_EQ(a.all_event_masks, c.mask);
        // No window manager runs, so the window sits exactly where it was asked to be.
        EXPECT_EQ(a.x, 30);
        EXPECT_EQ(a.y, 40);
        EXPECT_EQ(a.border_width, 2);
        EXPECT_TRUE(viewable(w));
        ASSERT_EQ(qwk_app->main_windows[0], &m);
        // qwk_app keeps a pointer to m, which ends with this round, so the window must be closed
        // before that.
        QWK_CloseMainWindow(&m);
    }
}

TEST_F(MainWindow, TitlesAndHintsReadBackFromTheServer)
{
    XSizeHints hints{};
    Window w = QWK_OpenMainWindow(&mwin_, QWK_CENTER, 200, 100, &hints, "Vorn panel", "Vorn", 0);
    ASSERT_NE(w, 0u);
    auto read_name = [&](bool icon) {
        XTextProperty p{};
        Status ok = icon ? XGetWMIconName(probe(), w, &p) : XGetWMName(probe(), w, &p);
        std::string text = ok && p.value ? reinterpret_cast<char *>(p.value) : "";
        if (p.value)
            XFree(p.value);
        return text;
    };
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(read_name(false), "Vorn panel");
    EXPECT_EQ(read_name(true), "Vorn");

    QWK_SetMainWindowName(&mwin_, "renamed");
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(read_name(false), "renamed");
    EXPECT_EQ(read_name(true), "Vorn");

    QWK_SetMainWindowProperties(&mwin_, "both", "changed", &hints);
    // The numbers are minimum and maximum width, then minimum and maximum height. The window was
    // opened resizable, so these limits are new to its hints.
    QWK_SetMainWindowHints(&mwin_, &hints, 100, 300, 50, 150);
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(read_name(false), "both");
    EXPECT_EQ(read_name(true), "changed");
    XSizeHints back{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(probe(), w, &back, &supplied));
    EXPECT_EQ(back.flags, 60);
    EXPECT_EQ(back.min_width, 100);
    EXPECT_EQ(back.max_width, 300);
    EXPECT_EQ(back.min_height, 50);
    EXPECT_EQ(back.max_height, 150);
}

TEST_F(MainWindow, ClosingTwiceDoesNothingTheSecondTime)
{
    QwkMainWindow other{};
    Window w1 = QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 50, 50, nullptr, "a", "a", 1);
    Window w2 = QWK_OpenMainWindow(&other, QWK_TOPRIGHT, 50, 50, nullptr, "b", "b", 1);
    ASSERT_NE(w1, 0u);
    ASSERT_NE(w2, 0u);
    QWK_Sync_Ext(mwin_.display);
    QWK_Sync_Ext(other.display);
    EXPECT_EQ(qwk_app->main_windows[0], &mwin_);
    EXPECT_EQ(qwk_app->main_windows[1], &other);
    EXPECT_EQ(qwk_app->main_windows[2], nullptr);

    // Closing clears display, which marks the record as closed, and moves the later windows up, so
    // that main_windows stays without gaps and ends in null.
    QWK_CloseMainWindow(&mwin_);
    EXPECT_EQ(mwin_.display, nullptr);
    EXPECT_EQ(qwk_app->main_windows[0], &other);
    EXPECT_EQ(qwk_app->main_windows[1], nullptr);
    QWK_CloseMainWindow(&mwin_);
    EXPECT_EQ(qwk_app->main_windows[0], &other);

    auto tops = top_levels();
    EXPECT_EQ(std::count(tops.begin(), tops.end(), w1), 0);
    EXPECT_EQ(std::count(tops.begin(), tops.end(), w2), 1);
    QWK_CloseMainWindow(&other);
    EXPECT_EQ(qwk_app->main_windows[0], nullptr);
}

TEST_F(MainWindow, WindowOnTheToolkitsConnectionLeavesItOpen)
{
    Window w = QWK_OpenMainWindow_Ext(qwk_app->display, &mwin_, QWK_TOPLEFT, 50, 50, nullptr, "t", "t", 1);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(mwin_.display, qwk_app->display);
    // fcntl with F_GETFD gives -1 for a closed descriptor, which tells whether closing the window
    // also closed the connection.
    int fd = ConnectionNumber(qwk_app->display);
    QWK_CloseMainWindow(&mwin_);
    EXPECT_EQ(mwin_.display, nullptr);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    QWK_Sync_Ext(qwk_app->display);  // still usable
    auto tops = top_levels();
    EXPECT_EQ(std::count(tops.begin(), tops.end(), w), 0);

    // A window on its own connection closes that one.
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 50, 50, nullptr, "t", "t", 1), 0u);
    int own = ConnectionNumber(mwin_.display);
    EXPECT_NE(own, fd);
    QWK_CloseMainWindow(&mwin_);
    EXPECT_EQ(fcntl(own, F_GETFD), -1);
}

TEST_F(MainWindow, NoConnectionLeavesTheRecordUntouched)
{
    char saved[sizeof qwk_app->display_name];
    std::memcpy(saved, qwk_app->display_name, sizeof saved);
    std::snprintf(qwk_app->display_name, sizeof qwk_app->display_name, "127.0.0.1:64999");
    QwkMainWindow m;
    // A pattern in every byte shows up a write to the record. m is a local and not mwin_, because
    // the fixture would try to close a record filled like this.
    std::memset(&m, 0x5a, sizeof m);
    QwkMainWindow before;
    std::memcpy(&before, &m, sizeof m);
    EXPECT_EQ(QWK_OpenMainWindow(&m, QWK_TOPLEFT, 50, 50, nullptr, "t", "t", 1), 0u);
    EXPECT_EQ(QVL_OpenMainWindow(&m, QWK_TOPLEFT, 50, 50, nullptr, "t", "t", 1), 0u);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_EQ(qwk_app->main_windows[0], nullptr);
    // The application record is shared with the fixture, whose teardown still uses the toolkit.
    std::memcpy(qwk_app->display_name, saved, sizeof saved);
}

TEST_F(MainWindow, BackgroundLinesTextAndChildWindowsShowOnTheScreen)
{
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_CalcPosition(10, 10), 120, 80, nullptr, "t", "t", 1), 0u);
    ASSERT_TRUE(exposed(&mwin_));
    Display *d = probe();
    Window w = mwin_.window;
    EXPECT_EQ(testsupport::read_pixel(d, w, 60, 40), qwk_app->grey);

    QWK_SetMainWindowBackground(&mwin_, 255, 0, 0);
    // The toolkit takes 8-bit parts and X 16-bit ones: 255 becomes 255 * 256 = 0xff00. The probe
    // allocates the same colour to learn the pixel value to expect.
    XColor red_colour{};
    red_colour.red = 0xff00;
    red_colour.flags = DoRed | DoGreen | DoBlue;
    ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, 0), &red_colour));
    EXPECT_EQ(mwin_.background, red_colour.pixel);
    EXPECT_EQ(testsupport::read_pixel(d, w, 60, 40), qwk_app->grey);  // not cleared yet
    QWK_Lock(0);
    // Setting the background changes what later clearing paints, not what is already there.
    XClearWindow(mwin_.display, w);
    QWK_Unlock();
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(testsupport::read_pixel(d, w, 60, 40), red_colour.pixel);

    QWK_DrawLine(&mwin_, 0, 10, 119, 10);
    QWK_DrawString(&mwin_, 20, 60, "W");
    Window simple = QWK_CreateSimpleWindow(&mwin_, 80, 20, 20, 20, qwk_app->yellow);
    Window area = QWK_CreateArea(&mwin_, 5, 65, 10, 10, qwk_app->blue);
    ASSERT_NE(simple, 0u);
    ASSERT_NE(area, 0u);
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(testsupport::read_pixel(d, w, 60, 10), qwk_app->black);
    EXPECT_EQ(testsupport::read_pixel(d, w, 60, 12), red_colour.pixel);
    int inked = 0;
    // Covers x 20 to 39 and y 40 to 63, around the baseline at y 60. Black pixels are counted
    // because the exact shape of the letter depends on the font.
    XImage *image = XGetImage(d, w, 20, 40, 20, 24, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 20; ++x)
            inked += XGetPixel(image, x, y) == qwk_app->black;
    XDestroyImage(image);
    EXPECT_GT(inked, 10);
    // The border starts at the given corner, so the inside begins at (81, 21), and (91, 31) is
    // well within it. The area has no border and is blue from (5, 65) to its last pixel (14, 74).
    EXPECT_EQ(testsupport::read_pixel(d, w, 80, 20), qwk_app->black);  // 1-pixel border
    EXPECT_EQ(testsupport::read_pixel(d, w, 91, 31), qwk_app->yellow);
    EXPECT_EQ(testsupport::read_pixel(d, w, 5, 65), qwk_app->blue);  // no border
    EXPECT_EQ(testsupport::read_pixel(d, w, 14, 74), qwk_app->blue);
}

TEST_F(MainWindow, ResizingAndMovingLeaveTheRecordedSize)
{
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_CalcPosition(100, 100), 120, 80, nullptr, "t", "t", 0), 0u);
    QWK_ResizeMainWindow(&mwin_, 300, 200);
    QWK_Sync_Ext(mwin_.display);
    int x = 0, y = 0, w = 0, h = 0;
    QWK_GetGeometry(mwin_.window, &x, &y, &w, &h);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 100);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    // The record keeps the size given at opening; the present size comes from QWK_GetGeometry.
    EXPECT_EQ(mwin_.width, 120);

    QWK_MoveResizeMainWindow(&mwin_, QWK_BOTTOMRIGHT, 200, 100);
    QWK_Sync_Ext(mwin_.display);
    QWK_GetGeometry(mwin_.window, &x, &y, &w, &h);
    EXPECT_EQ(x, 1280 - 200 - 12);
    EXPECT_EQ(y, 1024 - 100 - 35);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    EXPECT_EQ(mwin_.height, 80);
}

TEST_F(MainWindow, UnknownAlignmentIsReportedAndGivesTopLeft)
{
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 50, 50, nullptr, "t", "t", 1), 0u);
    CaptureStderr();
    // 0 is no alignment, and QWK_CENTER below names a place on the screen, not a side of a window.
    EXPECT_EQ(QWK_AlignWithParent(&mwin_, 0, 10, 10), QWK_TOPLEFT);
    EXPECT_EQ(QWK_AlignWithWindow(mwin_.window, QWK_CENTER, 10, 10), QWK_TOPLEFT);
    EXPECT_EQ(GetCapturedStderr(), "QWK_AlignWithParent(): unknown alignment '0'\n"
                                   "QWK_AlignWithWindow(): unknown alignment '-31996'\n");
}

TEST_F(MainWindow, UnframedWindowIsItsOwnFrame)
{
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_CalcPosition(400, 300), 200, 100, nullptr, "t", "t", 1), 0u);
    QWK_Sync_Ext(mwin_.display);
    // Without a window manager the window's own size counts: 400 + 200 = 600 for the right side,
    // 300 + 100 = 400 for below. The window's border does not enter.
    struct Case {
        long code;
        int x, y;
    } cases[] = {
        {QWK_RIGHTOF, 600, 300},
        {QWK_LEFTOF, 400 - 50, 300},
        {QWK_BELOW, 400, 400},
        {QWK_ABOVE, 400, 300 - 40},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QWK_AlignWithParent(&mwin_, c.code, 50, 40), QWK_CalcPosition(c.x, c.y)) << c.code;
        EXPECT_EQ(QWK_AlignWithWindow(mwin_.window, c.code, 50, 40), QWK_CalcPosition(c.x, c.y)) << c.code;
    }
    int x = 0, y = 0, w = 0, h = 0;
    QWK_GetGeometry(mwin_.window, &x, &y, &w, &h);
    EXPECT_EQ(x, 400);
    EXPECT_EQ(y, 300);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
}

TEST_F(MainWindow, WalksUpFromAnUnknownWindowEnd)
{
    QWK_Lock(0);
    // Made and destroyed at once to get an id that names no window. The sync has the server finish
    // both before the id is used.
    Window gone = XCreateSimpleWindow(qwk_app->display, qwk_app->root, 0, 0, 5, 5, 0, 0, 0);
    XDestroyWindow(qwk_app->display, gone);
    XSync(qwk_app->display, False);
    QWK_Unlock();
    CaptureStderr();
    int x = -1, y = -1, w = -1, h = -1;
    QWK_GetGeometry(gone, &x, &y, &w, &h);
    long code = QWK_AlignWithWindow(gone, QWK_RIGHTOF, 10, 10);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(code, QWK_CalcPosition(0, 0));
    EXPECT_NE(err.find("error_code=3"), std::string::npos) << err;
}

TEST_F(MainWindow, AlignmentAndGeometryBesideAFramedWindow)
{
    ASSERT_TRUE(server().start_wm()) << server().error();
    Geometry frame{}, own{};
    open_framed(QWK_CalcPosition(500, 400), 200, 100, "framed", &frame, &own);
    // A failed ASSERT in open_framed ends just that helper, so the test has to stop by itself.
    if (HasFatalFailure())
        return;
    const int fx = frame.x, fy = frame.y, ox = own.x, oy = own.y;
    const unsigned int fw = frame.width, fh = frame.height, oh = own.height;
    const int w = 50, h = 40;
    const int Fw = static_cast<int>(fw), Fh = static_cast<int>(fh);
    // On the left, room is kept for the new window's own frame: twice the inset ox. With fx 500,
    // ox 4 and w 50 that is 500 - 8 - 50 = 442. Above, oh - Fh is minus the height the frame adds:
    // with fy 400, oh 100, Fh 124 and h 40 it gives 400 - 24 - 40 = 336.
    struct Case {
        long code;
        int x, y;
    } cases[] = {
        {QWK_RIGHTOF, fx + Fw, fy},
        {QWK_LEFTOF, fx - 2 * ox - w, fy},
        {QWK_BELOW, fx, fy + Fh},
        {QWK_ABOVE, fx, fy + (static_cast<int>(oh) - Fh) - h},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QWK_AlignWithParent(&mwin_, c.code, w, h), QWK_CalcPosition(c.x, c.y)) << c.code;
        EXPECT_EQ(QWK_AlignWithWindow(mwin_.window, c.code, w, h), QWK_CalcPosition(c.x, c.y)) << c.code;
    }
    // The window's own position adds up through the frame; the size is the frame's.
    int x = 0, y = 0, gw = 0, gh = 0;
    QWK_GetGeometry(mwin_.window, &x, &y, &gw, &gh);
    EXPECT_EQ(x, fx + ox);
    EXPECT_EQ(y, fy + oy);
    EXPECT_EQ(gw, Fw);
    EXPECT_EQ(gh, Fh);
    int rx = 0, ry = 0;
    testsupport::root_position(probe(), mwin_.window, &rx, &ry);
    // Just a bound: X gives a window's position at the outer corner of its border, so borders may
    // push the true origin further right and down.
    EXPECT_LE(x, rx);
    EXPECT_LE(y, ry);
}

TEST_F(MainWindow, BelowNearTheRightEdgeKeepsTheRightEdges)
{
    ASSERT_TRUE(server().start_wm()) << server().error();
    Geometry frame{}, own{};
    open_framed(QWK_CalcPosition(1100, 400), 100, 100, "edge", &frame, &own);
    if (HasFatalFailure())
        return;
    const int fx = frame.x, fy = frame.y, ox = own.x;
    const unsigned int fw = frame.width, fh = frame.height;
    const int w = 400;
    // Makes sure the case is met: a window 400 wide put at fx would pass the right edge of the
    // 1280 screen.
    ASSERT_GT(fx + w, 1280);
    // With fx 1100, fw 108 and ox 4, x is 1100 + 108 - 8 - 400 = 800. The new window with a like
    // frame is then 408 wide and ends at 1208, as the old frame does.
    EXPECT_EQ(QWK_AlignWithParent(&mwin_, QWK_BELOW, w, 50),
              QWK_CalcPosition(fx + static_cast<int>(fw) - 2 * ox - w, fy + static_cast<int>(fh)));
}

TEST_F(MainWindow, IconifyAsksTheWindowManager)
{
    ASSERT_TRUE(server().start_wm()) << server().error();
    ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_CENTER, 100, 100, nullptr, "icon me", "icon", 0), 0u);
    QWK_Flush(&mwin_);
    ASSERT_TRUE(viewable(mwin_.window));
    QWK_IconifyMainWindow(&mwin_);
    Atom wm_state = XInternAtom(probe(), "WM_STATE", False);
    // The window manager acts in its own time, so both signs are polled: its WM_STATE property and
    // the unmapped window.
    EXPECT_TRUE(testsupport::wait_until([&] {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char *data = nullptr;
        long state = -1;
        // Xlib hands back format 32 data as an array of long, also where long has 64 bits.
        if (XGetWindowProperty(probe(), mwin_.window, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after,
                               &data) == Success &&
            data && n >= 1)
            state = reinterpret_cast<long *>(data)[0];
        if (data)
            XFree(data);
        XWindowAttributes a{};
        XGetWindowAttributes(probe(), mwin_.window, &a);
        return state == IconicState && a.map_state == IsUnmapped;
    }));
}

}  // namespace
