// A fixture for widget tests: the toolkit on a private Xvfb with one open,
// viewable main window, plus helpers to feed its events and read its pixels.
#ifndef VORNSIM_TESTS_TOOLKIT_WIDGET_FIXTURE_H
#define VORNSIM_TESTS_TOOLKIT_WIDGET_FIXTURE_H

// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl.h"

#include "tests/support/xserver.h"
#include "tests/toolkit/toolkit_fixture.h"

#include <chrono>

namespace widgettest {

class WidgetTest : public toolkittest::ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        ASSERT_NE(QWK_OpenMainWindow(&mwin_, QWK_TOPLEFT, 400, 300, nullptr, "t", "t", 1), 0u);
        QWK_Sync_Ext(mwin_.display);
        ASSERT_TRUE(testsupport::wait_until([&] {
            XWindowAttributes a{};
            XGetWindowAttributes(probe(), mwin_.window, &a);
            return a.map_state == IsViewable;
        }));
    }
    // Everything the main window's connection asked for has been done.
    void sync() { QWK_Sync_Ext(mwin_.display); }
    unsigned long pixel(Window w, int x, int y)
    {
        sync();
        return testsupport::read_pixel(probe(), w, x, y);
    }
    // Moves the pointer to (x, y) inside window w.
    void pointer_to(Window w, int x, int y)
    {
        sync();
        int rx = 0, ry = 0;
        testsupport::root_position(probe(), w, &rx, &ry);
        testsupport::xtest_move(probe(), rx + x, ry + y);
    }
    // Takes the main window's events up to the first of this type for w.
    bool take(int type, Window w, XEvent *event)
    {
        sync();
        return testsupport::wait_until(
            [&] {
                while (QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, event))
                    if (event->type == type && event->xany.window == w)
                        return true;
                return false;
            },
            std::chrono::seconds(5));
    }
    // Requests made on the main window's connection so far.
    unsigned long requests()
    {
        QWK_Lock(0);
        unsigned long n = XNextRequest(mwin_.display);
        QWK_Unlock();
        return n;
    }
};

}  // namespace widgettest

#endif
