// Pop-up (option) menus and free menus.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "tests/toolkit/menu_support.h"
#include "toolkit/qvl.h"

#include <vector>

namespace {

using menutest::ListDriver;
using testsupport::read_pixel;
using testsupport::xtest_button;
using testsupport::xtest_move;

// Opens real pop-up and free menus and checks their face, the place and size of their list, and
// the choice that comes back. The list tests take a press event, start a ListDriver whose lambda
// inspects the list window and releases the button, and then call the menu handler while the
// button is still down. The lambda writes into locals of the test, so these are read after join().
// called_with carries choices from remember_choice to the test and is emptied in TearDown.
std::vector<int> called_with;  // selected at each callback
int remember_choice(void *widget)
{
    called_with.push_back(static_cast<QwkMenu *>(widget)->selected);
    return 0;
}

class PopMenu : public menutest::MenuWindowTest {
protected:
    // called_with outlives the fixture object, so without the clearing a later test in the same
    // process would compare against old choices.
    void TearDown() override
    {
        release_buttons();
        called_with.clear();
        MenuWindowTest::TearDown();
    }
    // A pop-up field of 100 x 24 at (50, 100), automatic when asked.
    void make(bool automatic, QwkCallback callback, std::vector<const char *> texts)
    {
        Window w = automatic ? QWK_CreateAutoPopup(&mwin_, &menu_, 50, 100, 100, 24, callback)
                             : QWK_CreatePopupMenu(&mwin_, &menu_, 50, 100, 100, 24);
        ASSERT_NE(w, 0u);
        for (const char *t : texts)
            QWK_AddMenuEntry(&menu_, t, 0);
        redraw();
        ASSERT_TRUE(viewable(w));
    }
    // The sync makes the server finish the drawing before the probe connection reads pixels.
    void redraw()
    {
        QWK_UpdateMenu(&menu_);
        QWK_Sync_Ext(mwin_.display);
    }
    // The sync first brings in events the server still owes; clearing before it would let them
    // turn up later.
    void drain()
    {
        QWK_Sync_Ext(mwin_.display);
        QWK_ClearXQueue_Ext(mwin_.display);
    }
    QwkMenu menu_{};
};

TEST_F(PopMenu, FaceShowsTheChoiceOrAQuestionMark)
{
    make(false, nullptr, {});
    EXPECT_EQ(menu_.kind, QWK_POPUPMENU);
    EXPECT_STREQ(menu_.placeholder, "?");
    EXPECT_STREQ(menu_.title, "");
    EXPECT_TRUE(shows(menu_.window, 100, 24, "?"));
    // The circle: its top at y = 24/3 in the box from x = 90.
    EXPECT_EQ(read_pixel(probe(), menu_.window, 93, 8), qwk_app->black);

    QWK_AddMenuEntry(&menu_, "Alpha", 0);
    redraw();
    EXPECT_TRUE(shows(menu_.window, 100, 24, "Alpha"));

    QWK_AddMenuEntry(&menu_, "Beta", 0);
    QWK_AddMenuEntry(&menu_, "Gamma", 0);
    // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end; it
    // shows the placeholder just as 5 and -1 do.
    struct Case {
        int selected;
        const char *face;
    } cases[] = {{2, "Gamma"}, {5, "?"}, {3, "?"}, {-1, "?"}};
    for (const Case &k : cases) {
        menu_.selected = k.selected;
        redraw();
        EXPECT_TRUE(shows(menu_.window, 100, 24, k.face)) << k.selected;
    }
}

TEST_F(PopMenu, ListPutsTheCurrentChoiceOverTheFieldAndKeepsItOnARelease)
{
    make(true, remember_choice, {"Alpha", "Beta", "Gamma"});
    menu_.selected = 1;
    int fx, fy;
    testsupport::root_position(probe(), menu_.window, &fx, &fy);
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));
    int lx = 0, ly = 0, lw = 0, lh = 0;
    // The start values are the failing ones, so a lambda that does not run cannot pass the checks.
    bool second_lit = false, first_lit = true;
    unsigned long black_pixel = qwk_app->black;
    int w = QWK_TextWidth_Ext(menu_.gfc, "Beta");
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, list, &a);
        lw = a.width;
        lh = a.height;
        testsupport::root_position(d, list, &lx, &ly);
        // The list is drawn on its first exposure, a moment after it is mapped.
        second_lit = testsupport::wait_until([&] { return menutest::highlighted(d, list, 1, 24, w, black_pixel); });
        // Read after row 1 has lit up: by then the list is drawn, so an unlit row 0 is a result
        // and not a list still blank.
        first_lit = menutest::highlighted(d, list, 0, 24, w, black_pixel);
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(qwk_HandleAutoMenu(&mwin_, &press), 1);
    driver.join();
    EXPECT_TRUE(second_lit);
    EXPECT_FALSE(first_lit);
    EXPECT_EQ(lw, 100);  // the field is wider than every text
    EXPECT_EQ(lh, 3 * 24 + 2);
    EXPECT_NEAR(lx, fx, 4);
    EXPECT_NEAR(ly + 24, fy, 4);  // row 1 lies over the field
    EXPECT_EQ(menu_.selected, 1);
    EXPECT_EQ(called_with, std::vector<int>{1});
}

TEST_F(PopMenu, AutomaticPopupWithoutCallbackShowsTheNewChoice)
{
    make(true, nullptr, {"Alpha", "Beta", "Gamma"});
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        int x, y;
        testsupport::root_position(d, list, &x, &y);
        // Rows are 24 high, so y + 60 is about the middle of row 2, which covers 48 to 71.
        xtest_move(d, x + 10, y + 2 * 24 + 12);
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(qwk_HandleAutoMenu(&mwin_, &press), 1);
    driver.join();
    EXPECT_EQ(menu_.selected, 2);
    // No QWK_UpdateMenu call stands before this, so the handler itself must have redrawn the face.
    QWK_Sync_Ext(mwin_.display);
    EXPECT_TRUE(shows(menu_.window, 100, 24, "Gamma"));
}

TEST_F(PopMenu, ListWithoutAValidChoiceStartsBelowTheFieldsTop)
{
    make(false, nullptr, {"Alpha", "Beta", "Gamma"});
    menu_.selected = -5;
    int fx, fy;
    testsupport::root_position(probe(), menu_.window, &fx, &fy);
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));
    int lx = 0, ly = 0;
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        testsupport::root_position(d, list, &lx, &ly);
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(QWK_HandleMenu(&menu_), -1);  // released without a choice
    driver.join();
    // Without a current row to lay over the field, the list opens one field height lower. The
    // pressed pointer is then above row 0, so a release in place chooses nothing.
    EXPECT_NEAR(ly, fy + 24, 4);
}

class FreeMenu : public PopMenu {};

TEST_F(FreeMenu, ListIsCentredOnThePointerAndDrawnOnBeige)
{
    QWK_SetMainWindowBackground(&mwin_, 200, 0, 0);
    ASSERT_NE(QWK_CreateFreeMenu(&mwin_, &menu_, 100, 60, 200, 120, 2), 0u);
    EXPECT_EQ(menu_.kind, QWK_FREEMENU);
    EXPECT_EQ(menu_.background, mwin_.background);
    // Before an entry is added, the record is a square with the side of one text row.
    int row = QWK_TextHeight_Ext(mwin_.gfc, "Ty") + 4;
    EXPECT_EQ(menu_.height, row);
    EXPECT_EQ(menu_.width, row);
    for (const char *t : {"Alpha", "Beta", "Gamma"})
        QWK_AddMenuEntry(&menu_, t, 0);
    menu_.selected = 1;
    redraw();
    ASSERT_TRUE(viewable(menu_.window));
    EXPECT_EQ(read_pixel(probe(), menu_.window, 100, 60), mwin_.background);

    int px, py;
    centre(menu_.window, &px, &py);
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));
    int lx = 0, ly = 0, lw = 0, lh = 0;
    unsigned long corner = 0;
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, list, &a);
        lw = a.width;
        lh = a.height;
        testsupport::root_position(d, list, &lx, &ly);
        corner = read_pixel(d, list, lw - 2, lh - 1);
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(QWK_HandleMenu(&menu_), 1);  // the current choice, unmoved
    driver.join();
    // The list is as wide as its widest text plus 6, but not narrower than a row is high.
    int widest = QWK_TextWidth_Ext(menu_.gfc, "Alpha") + 6;
    EXPECT_EQ(lw, qwk_max(widest, row));
    EXPECT_EQ(lh, 3 * row + 2);
    EXPECT_NEAR(lx + lw / 2, px, 3);
    // Row 1 is the current choice, so its middle, one and a half rows down, lies under the
    // pointer.
    EXPECT_NEAR(ly + row + row / 2, py, 3);
    EXPECT_EQ(corner, qwk_app->beige);
}

TEST_F(FreeMenu, DisablingAndEnablingKeepExposuresAndSendOne)
{
    ASSERT_NE(QWK_CreateFreeMenu(&mwin_, &menu_, 100, 60, 200, 120, 1), 0u);
    QWK_Sync_Ext(mwin_.display);
    ASSERT_TRUE(viewable(menu_.window));
    // The exposures from mapping must be gone, or they would count as other below.
    drain();
    struct Step {
        bool disable;
        long mask;
        unsigned long face;
    } steps[] = {
        {true, ExposureMask, qwk_app->lgrey},
        {false, ExposureMask | ButtonPressMask | ButtonReleaseMask, mwin_.background},
    };
    for (const Step &s : steps) {
        if (s.disable)
            QWK_DisableMenu(&menu_, QWK_DISABLED);
        else
            QWK_EnableMenu(&menu_);
        QWK_Sync_Ext(mwin_.display);
        XWindowAttributes a{};
        XGetWindowAttributes(probe(), menu_.window, &a);
        // all_event_masks joins what every client selected, so the probe can see the mask set by
        // the toolkit's connection.
        EXPECT_EQ(a.all_event_masks, s.mask) << s.disable;
        EXPECT_EQ(read_pixel(probe(), menu_.window, 5, 5), s.face) << s.disable;
        int sent = 0, other = 0;
        XEvent event;
        // The server sets send_event on events made with XSendEvent, which tells the one the
        // toolkit sends from a real exposure. The loop empties the queue, so the second step
        // starts from zero.
        while (QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, &event)) {
            if (event.type == Expose && event.xexpose.window == menu_.window && event.xexpose.send_event)
                ++sent;
            else
                ++other;
        }
        EXPECT_EQ(sent, 1) << s.disable;
        EXPECT_EQ(other, 0) << s.disable;
    }
}

}  // namespace
