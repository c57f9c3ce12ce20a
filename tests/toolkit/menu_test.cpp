// Drop-down menus, menu entries and the list window that every menu opens.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "tests/toolkit/menu_support.h"
#include "toolkit/qvl.h"
#include "toolkit/qvl_menulist_internal.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using menutest::ListDriver;
using qvl_internal::kMenuTextBlock;
using qvl_internal::menu_texts;
using qvl_internal::MenuTexts;
using testsupport::xtest_button;
using testsupport::xtest_move;

// ---- Entries and list texts (no server needed) --------------------------------

TEST(MenuEntries, AddRemoveAndCheckKeepIndicesAndFlags)
{
    // A zeroed record counts as an empty menu, so the first entry gets index 0 and each add
    // returns the index it used.
    QwkMenu m{};
    EXPECT_EQ(QWK_AddMenuEntry(&m, "one", 0), 0);
    EXPECT_EQ(QWK_AddMenuEntry(&m, "two", QWK_DISABLED), 1);
    // A null text is accepted and stored as an empty string, so later code can read the text of a
    // separator like that of any other entry.
    EXPECT_EQ(QWK_AddMenuEntry(&m, nullptr, QWK_SEPARATOR), 2);
    EXPECT_STREQ(m.entries[2].text, "");

    // With three entries the valid indices are 0 to 2. Index 3 is the first one past the end and
    // must be refused without changing the count.
    EXPECT_EQ(QWK_RemMenuEntry(&m, 3), -1);
    EXPECT_EQ(QWK_RemMenuEntry(&m, -1), -1);
    EXPECT_EQ(m.count, 3);
    // Removing entry 0 moves the later ones down together with their flags, so "two" goes from
    // index 1 to 0. Indices kept from before a removal no longer name the same entries.
    EXPECT_EQ(QWK_RemMenuEntry(&m, 0), 0);
    EXPECT_EQ(m.count, 2);
    EXPECT_STREQ(m.entries[0].text, "two");
    EXPECT_EQ(m.entries[0].flags, QWK_DISABLED);
    EXPECT_STREQ(m.entries[1].text, "");
    EXPECT_EQ(m.entries[1].flags, QWK_SEPARATOR);

    // Checking sets or clears the QWK_CHECKED bit alone. QWK_DISABLED has to survive both calls,
    // which a plain assignment to flags would break.
    QWK_CheckMenu(&m, 0, 1);
    EXPECT_EQ(m.entries[0].flags, QWK_DISABLED | QWK_CHECKED);
    QWK_CheckMenu(&m, 0, 0);
    EXPECT_EQ(m.entries[0].flags, QWK_DISABLED);
    QWK_CheckMenu(&m, 5, 1);  // no such entry: nothing happens
    QWK_CheckMenu(&m, -1, 1);
    EXPECT_EQ(m.entries[1].flags, QWK_SEPARATOR);
}

TEST(MenuEntries, FullMenuAndLongTextsStayInsideTheRecord)
{
    QwkMenu m{};
    // At 100 characters the text is longer than an entry holds; it is cut to 63 characters, as the
    // last entry shows further down.
    std::string longer(100, 'x');
    for (int i = 0; i < QWK_MENU_ENTRIES; ++i)
        ASSERT_EQ(QWK_AddMenuEntry(&m, longer.c_str(), 0), i);
    // The capture starts after the loop, so the expected message belongs to the one add that finds
    // the menu full.
    testing::internal::CaptureStderr();
    EXPECT_EQ(QWK_AddMenuEntry(&m, "more", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QWK_AddMenuEntry(): menu is full (64 entries)\n");
    EXPECT_EQ(m.count, QWK_MENU_ENTRIES);
    EXPECT_EQ(std::string(m.entries[63].text), std::string(63, 'x'));
    EXPECT_EQ(m.placeholder[0], '\0');  // the record after the entries is untouched

    // A count out of range is held to the entries that exist.
    m.count = 1000;
    // The count of 1000 is treated as 64, so index 64 is still out of range while 63 is the last
    // entry. After the removal the count is 64 - 1 = 63, not 999. The result 0 means success and
    // is not the index removed.
    EXPECT_EQ(QWK_RemMenuEntry(&m, 64), -1);
    EXPECT_EQ(QWK_RemMenuEntry(&m, 63), 0);
    EXPECT_EQ(m.count, 63);
}

// The padding is done in place up to the wanted length: "ab" with length 5 gets three dashes. A
// text that is already long enough, or a negative length, leaves the buffer as it was; nothing is
// cut off.
TEST(MenuEntries, ExtendPadsOnlyShorterTexts)
{
    struct Case {
        const char *text;
        char c;
        int length;
        const char *expected;
    } cases[] = {
        {"ab", '-', 5, "ab---"},  {"", '-', 4, "----"},  {"abcdef", ' ', 4, "abcdef"},
        {"abcd", ' ', 4, "abcd"}, {"ab", ' ', -3, "ab"},
    };
    for (const Case &k : cases) {
        // The buffer has to hold the padded result, not just the text, since qwk_extend is given
        // no buffer size. Here the longest result is six characters and a NUL.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", k.text);
        // The result is the buffer passed in, so a caller can use the call inside an expression
        // and has nothing to free.
        EXPECT_EQ(qwk_extend(buf, k.c, k.length), buf);
        EXPECT_STREQ(buf, k.expected) << k.text << " " << k.length;
    }
}

// Checked texts are padded to the longest text and then get " *", which lines the marks up.
// "Sixsix" is 6 wide, so "Four" gets two blanks and the mark, 8 characters in all. Dashes replace
// the text only where the flags are exactly QWK_SEPARATOR; with a further flag the entry keeps its
// own text.
TEST(MenuEntries, ListTextsPadCheckedEntriesAndDrawSeparatorsAsDashes)
{
    QwkMenu m{};
    QWK_AddMenuEntry(&m, "Four", QWK_CHECKED);
    QWK_AddMenuEntry(&m, "Sixsix", 0);
    QWK_AddMenuEntry(&m, "", QWK_SEPARATOR);
    QWK_AddMenuEntry(&m, "ab", QWK_SEPARATOR | QWK_DISABLED);  // not exactly a separator
    QWK_AddMenuEntry(&m, "cd", QWK_SEPARATOR | QWK_CHECKED);

    MenuTexts drop;
    ASSERT_TRUE(menu_texts(&m, true, &drop));
    std::vector<std::string> got(drop.text, drop.text + drop.count);
    EXPECT_EQ(got, (std::vector<std::string>{"Four   *", "Sixsix", "------", "ab", "cd     *"}));
    // There is one pointer more than there are texts. It points behind the NUL of the last text,
    // so the end of the used part of the block can be found without measuring.
    EXPECT_EQ(drop.text[5], drop.text[4] + std::strlen(drop.text[4]) + 1);  // past the last

    MenuTexts popup;  // pop-up and free lists draw no dashes
    ASSERT_TRUE(menu_texts(&m, false, &popup));
    // Without dashes the separator keeps its own empty text, while the padding of checked entries
    // stays the same as in a drop-down list.
    EXPECT_STREQ(popup.text[2], "");
    EXPECT_STREQ(popup.text[0], "Four   *");

    // A menu without entries gives a block without texts.
    QwkMenu empty{};
    MenuTexts none;
    ASSERT_TRUE(menu_texts(&empty, true, &none));
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.text[0], none.block);
}

// This is the largest list a menu can produce: 63 characters, two for the mark and a NUL make 66
// bytes, and 64 such texts need 4224. Longer entries, more entries or a longer mark require a
// larger kMenuTextBlock.
TEST(MenuEntries, SixtyFourLongCheckedEntriesFitTheTextBlock)
{
    QwkMenu m{};
    std::string text(63, 'y');
    for (int i = 0; i < QWK_MENU_ENTRIES; ++i)
        QWK_AddMenuEntry(&m, text.c_str(), QWK_CHECKED);
    // A record filled by hand, without a NUL in a text, is read up to 63.
    std::memset(m.entries[5].text, 'z', sizeof m.entries[5].text);
    MenuTexts t;
    ASSERT_TRUE(menu_texts(&m, true, &t));
    ASSERT_EQ(t.count, QWK_MENU_ENTRIES);
    EXPECT_EQ(std::string(t.text[0]), text + " *");
    EXPECT_EQ(std::string(t.text[5]), std::string(63, 'z') + " *");
    EXPECT_EQ(std::string(t.text[63]), text + " *");
    // The pointer past the last text may equal the end of the block but must not go beyond it.
    EXPECT_LE(t.text[64], t.block + kMenuTextBlock);
}

// ---- Drop-down menus under a server ------------------------------------------------

class MenuDrop : public menutest::MenuWindowTest {
protected:
    // The "File" menu of 80 x 24 at (10, 10) with the given entries.
    void make(std::vector<std::pair<const char *, int>> entries)
    {
        // ASSERT macros return from the function they stand in, so this helper has to return void.
        // A failure here ends make() and is recorded for the test.
        ASSERT_NE(QWK_CreateDropMenu(&mwin_, &menu_, 10, 10, 80, 24, "File"), 0u);
        for (auto &[text, flags] : entries)
            QWK_AddMenuEntry(&menu_, text, flags);
        // The entries are in place before the menu is drawn, and the sync comes before the check,
        // so that the window is looked at after the server has dealt with the requests.
        QWK_UpdateMenu(&menu_);
        QWK_Sync_Ext(mwin_.display);
        ASSERT_TRUE(viewable(menu_.window));
    }
    // Measured with the menu's own font, so the expected list widths follow whatever font the
    // server supplies.
    int text_width(const char *text) { return QWK_TextWidth_Ext(menu_.gfc, text); }
    // Root position of the middle of row r of an open list.
    static void row_point(Display *d, Window list, int r, int h, int *x, int *y)
    {
        // The list's root position is the starting point, and half a row is added to hit the
        // middle: row 1 of height 24 lies 24 + 12 = 36 below the top.
        testsupport::root_position(d, list, x, y);
        *x += 10;
        *y += r * h + h / 2;
    }
    // GoogleTest builds a new fixture for every test, so each test starts with an empty menu and
    // no window in it.
    QwkMenu menu_{};
};

TEST_F(MenuDrop, FileMenuOpensBelowTheCaptionAndDraggingOntoExitChoosesIt)
{
    make({{"Exit", 0}});
    int mx, my;
    testsupport::root_position(probe(), menu_.window, &mx, &my);
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));

    int list_x = 0, list_y = 0, list_w = 0, list_h = 0;
    bool lit_before = true, lit_after = false;
    // Colour and text width are fetched before the driver starts, so its callback needs neither
    // qwk_app nor menu_ while QWK_HandleMenu is using them.
    unsigned long black_pixel = qwk_app->black;
    int exit_width = text_width("Exit");
    // QWK_HandleMenu does not return until the list is done, so the pointer is driven from this
    // callback, over its own connection. The driver must exist before that call. Everything about
    // the list is read before the button is released, because the release closes it.
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, list, &a);
        list_w = a.width;
        list_h = a.height;
        testsupport::root_position(d, list, &list_x, &list_y);
        // The pointer is still on the caption at this time, so the row must be unlit; this also
        // shows that the later check can tell the two looks apart.
        lit_before = menutest::highlighted(d, list, 0, 24, exit_width, black_pixel);
        int x, y;
        row_point(d, list, 0, 24, &x, &y);
        xtest_move(d, x, y);
        // The row is lit once the toolkit has handled the motion, some time after the move, so the
        // callback has to poll for it.
        lit_after = testsupport::wait_until(
            [&] { return menutest::highlighted(d, list, 0, 24, exit_width, black_pixel); });
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(QWK_HandleMenu(&menu_), 0);
    // The captured variables are written by the callback. They may be read only after the join.
    driver.join();
    ASSERT_TRUE(driver.saw_list());
    EXPECT_EQ(list_h, 24 + 2);
    // The list is as wide as its text plus 6, at least 12, and one pixel more; the height is one
    // row of 24 plus 2.
    EXPECT_EQ(list_w, qwk_max(12, exit_width + 6) + 1);
    EXPECT_NEAR(list_x, mx, 4);
    // Just below the caption (the root position counts no borders).
    EXPECT_NEAR(list_y, my + 24, 4);
    EXPECT_FALSE(lit_before);
    EXPECT_TRUE(lit_after);
    EXPECT_EQ(menutest::find_list(probe()), 0u);  // closed again
}

TEST_F(MenuDrop, ReleasesThatChooseNothing)
{
    struct Case {
        const char *name;
        // Rows the pointer visits before button 1 is released; -1 is a
        // place far outside the list.
        std::vector<int> path;
    } cases[] = {
        {"release without moving", {}},
        {"release outside the list", {-1}},
        {"onto Exit, then off the list", {0, -1}},
    };
    // The menu is made once for all cases. Calling make() in the loop would create another window
    // and add "Exit" again.
    make({{"Exit", 0}});
    for (const Case &k : cases) {
        XEvent press;
        ASSERT_TRUE(press_on(menu_.window, 1, &press)) << k.name;
        ListDriver driver(display_name(), [&](Display *d, Window list) {
            for (int r : k.path) {
                int x = 700, y = 700;
                if (r >= 0)
                    row_point(d, list, r, 24, &x, &y);
                xtest_move(d, x, y);
            }
            xtest_button(d, 1, false);
        });
        EXPECT_EQ(QWK_HandleMenu(&menu_), -1) << k.name;
        driver.join();
        EXPECT_TRUE(driver.saw_list()) << k.name;
        // The sync brings in events that are still under way, and the queue is emptied afterwards.
        // Leftovers of this round could otherwise be taken for input of the next.
        QWK_Sync_Ext(mwin_.display);
        QWK_ClearXQueue_Ext(mwin_.display);
    }
}

TEST_F(MenuDrop, SeparatorsAndDisabledEntriesHighlightNothing)
{
    make({{"Open", 0}, {"", QWK_SEPARATOR}, {"Gone", QWK_DISABLED}, {"Exit", 0}});
    unsigned long black_pixel = qwk_app->black;
    int w = text_width("Open");
    for (int target : {1, 2}) {
        XEvent press;
        ASSERT_TRUE(press_on(menu_.window, 1, &press));
        // The starting values are those that make the test fail, so a callback that did not run
        // cannot pass unnoticed.
        bool open_lit = false, open_unlit = false, target_lit = true;
        ListDriver driver(display_name(), [&](Display *d, Window list) {
            int x, y;
            row_point(d, list, 0, 24, &x, &y);
            xtest_move(d, x, y);
            open_lit = testsupport::wait_until([&] { return menutest::highlighted(d, list, 0, 24, w, black_pixel); });
            row_point(d, list, target, 24, &x, &y);
            xtest_move(d, x, y);
            // "Open" going dark proves that the toolkit has handled the move to the target row.
            // Without this wait the target could look unlit just because the motion had not been
            // processed yet.
            open_unlit = testsupport::wait_until(
                [&] { return !menutest::highlighted(d, list, 0, 24, w, black_pixel); });
            target_lit = menutest::highlighted(d, list, target, 24, w, black_pixel);
            xtest_button(d, 1, false);
        });
        EXPECT_EQ(QWK_HandleMenu(&menu_), -1) << target;
        driver.join();
        EXPECT_TRUE(open_lit) << target;
        EXPECT_TRUE(open_unlit) << target;
        EXPECT_FALSE(target_lit) << target;
        QWK_Sync_Ext(mwin_.display);
        QWK_ClearXQueue_Ext(mwin_.display);
    }
}

TEST_F(MenuDrop, ButtonThreeOpensAListThatWaitsForButtonOne)
{
    make({{"Exit", 0}});
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 3, &press));
    bool open_after_release = false;
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        xtest_button(d, 3, false);
        // Give the toolkit time to see the release (and wrongly close).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The very same window must still be open, not a list that was closed and opened again.
        open_after_release = menutest::find_list(d) == list;
        int x, y;
        row_point(d, list, 0, 24, &x, &y);
        xtest_move(d, x, y);
        // Since the release of button 3 did not end the tracking, a full click of button 1 on the
        // row is needed to choose entry 0.
        xtest_button(d, 1, true);
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(QWK_HandleMenu(&menu_), 0);
    driver.join();
    EXPECT_TRUE(open_after_release);
}

TEST_F(MenuDrop, MenuWithoutEntriesOpensATwoPixelList)
{
    make({});
    XEvent press;
    ASSERT_TRUE(press_on(menu_.window, 1, &press));
    int list_h = 0;
    ListDriver driver(display_name(), [&](Display *d, Window list) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, list, &a);
        list_h = a.height;
        xtest_button(d, 1, false);
    });
    EXPECT_EQ(QWK_HandleMenu(&menu_), -1);
    driver.join();
    // No rows leave just the 2 pixels that are added to every list height: 0 * 24 + 2.
    EXPECT_EQ(list_h, 2);
}

TEST_F(MenuDrop, ListsPastTheScreenEdgesMoveInsideAndThePointerGoesAlong)
{
    // Screen 1280 x 1024; three rows of 24 make a list 74 high.
    struct Case {
        const char *name;
        int window_x, window_y;  // main window moved here
    } cases[] = {
        {"bottom", 300, 960},
        {"top", 300, -200},
        {"left", -300, 300},
        {"right", 1230, 300},
    };
    make({{"One", 0}, {"Two", 0}, {"Three", 0}});
    // "Three" is taken as the widest entry; a wider one added to this menu would have to be
    // measured here instead.
    const int list_w = qwk_max(12, text_width("Three") + 6) + 1;
    const int list_h = 3 * 24 + 2;
    for (const Case &k : cases) {
        XMoveWindow(probe(), mwin_.window, k.window_x, k.window_y);
        XSync(probe(), False);
        int rx, ry;
        // The menu's real position is read back after the move has been synced, so borders are
        // included in the expected values.
        QWK_GetRootPos(menu_.window, &rx, &ry);
        // The wanted place is one pixel below the 24 high caption, and dx and dy are the distances
        // the pointer should be carried. Leaving borders aside, the "top" case has the menu at y =
        // -200 + 10 = -190 and the list at -165; the list goes to 1 and the pointer down by 166.
        int want_x = rx, want_y = ry + 24 + 1, dx = 0, dy = 0;
        if (want_y < 0) {
            dy = 1 - want_y;
            want_y = 1;
        }
        // For "bottom", again without borders, the list would start at 995 and end at 1069. It
        // goes up to 1024 - 74 = 950, and the pointer up by 1069 - 1024 + 1 = 46.
        if (want_y + list_h > 1024) {
            dy = -(want_y + list_h - 1024 + 1);
            want_y = 1024 - list_h;
        }
        if (want_x < 0) {
            dx = -want_x;
            want_x = 1;
        }
        if (want_x + list_w > 1280) {
            dx = -(want_x + list_w - 1280 + 1);
            want_x = 1280 - list_w;
        }
        // Guards the table itself: a case that crosses no edge would test nothing.
        ASSERT_TRUE(dx != 0 || dy != 0) << k.name;
        // From the middle of the screen the pointer can be carried in any direction without being
        // stopped by an edge, which would falsify the measured distance.
        xtest_move(probe(), 640, 512);
        XWindowAttributes a{};
        int px = 0, py = 0;
        ListDriver driver(display_name(), [&](Display *d, Window list) {
            XGetWindowAttributes(d, list, &a);
            Window root, child;
            int wx, wy;
            unsigned int mask;
            XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask);
            // No button was pressed before QWK_HandleMenu here, so the callback makes a whole
            // click. The pointer is far from the list, hence the result -1.
            xtest_button(d, 1, true);
            xtest_button(d, 1, false);
        });
        EXPECT_EQ(QWK_HandleMenu(&menu_), -1) << k.name;
        driver.join();
        EXPECT_EQ(a.x, want_x) << k.name;
        EXPECT_EQ(a.y, want_y) << k.name;
        EXPECT_EQ(px, 640 + dx) << k.name;
        EXPECT_EQ(py, 512 + dy) << k.name;
        QWK_Sync_Ext(mwin_.display);
        QWK_ClearXQueue_Ext(mwin_.display);
    }
}

TEST_F(MenuDrop, FaceShowsTitleAndTriangleInTheStateColour)
{
    make({{"Exit", 0}});
    Display *d = probe();
    Window w = menu_.window;
    // The triangle's top edge lies at y = 24/2 - 4 from x = 68 to 76.
    EXPECT_EQ(testsupport::read_pixel(d, w, 72, 8), qwk_app->black);
    // This point in the lower right corner is clear of both title and triangle, so it shows the
    // plain face colour.
    EXPECT_EQ(testsupport::read_pixel(d, w, 78, 20), qwk_app->beige);
    EXPECT_TRUE(shows(w, 80, 24, "File"));

    struct Case {
        int state;
        unsigned long face;
        long mask;
    } cases[] = {
        {QWK_DISABLED, qwk_app->lgrey, ExposureMask},  // repainted when uncovered
        {QWK_BUSY, qwk_app->yellow, ExposureMask},
    };
    for (const Case &k : cases) {
        QWK_DisableMenu(&menu_, k.state);
        QWK_Sync_Ext(mwin_.display);
        EXPECT_EQ(menu_.state, k.state);
        EXPECT_EQ(testsupport::read_pixel(d, w, 78, 20), k.face) << k.state;
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        // all_event_masks joins the selections of all clients, so this proves that no one still
        // asks for button events on the window.
        EXPECT_EQ(a.all_event_masks, k.mask) << k.state;
        // A real click reaches nobody.
        int x, y;
        centre(w, &x, &y);
        testsupport::xtest_click(d, x, y, 1);
        QWK_Sync_Ext(mwin_.display);
        XEvent event;
        EXPECT_EQ(QWK_CheckEvent(&mwin_, ButtonPressMask | ButtonReleaseMask, &event), 0);
    }
    QWK_EnableMenu(&menu_);
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(menu_.state, 0);
    EXPECT_EQ(testsupport::read_pixel(d, w, 78, 20), qwk_app->beige);
    XEvent press;
    EXPECT_TRUE(press_on(w, 1, &press));
    // press_on leaves the button held down, and no list is opened here whose driver would release
    // it.
    release_buttons();
}

// Sizes are made what X takes for every widget: X refuses sizes without
// area, which left a menu with a window that did not exist and a cascade of
// errors, and the protocol carries 16 bits, so a wider size would wrap.
TEST_F(MenuDrop, WidgetSizesOutsideWhatXTakesGetAWindowThatExists)
{
    QwkMenu drop{}, popup{}, free_menu{}, wide_drop{};
    QwkButton button{}, wide_button{};
    QwkEditWindow edit{}, wide_edit{};
    struct Case {
        const char *name;
        // The calls differ in their arguments, so each is wrapped in a function. The wrappers
        // refer to the records above, which must outlive the loop because the windows are still
        // updated after it.
        std::function<Window()> make;
        int width;
    };
    const Case cases[] = {
        {"drop-down menu", [&] { return QWK_CreateDropMenu(&mwin_, &drop, 10, 10, 0, 24, "File"); }, 1},
        {"pop-up menu", [&] { return QWK_CreatePopupMenu(&mwin_, &popup, 10, 40, 0, 0); }, 1},
        {"free menu", [&] { return QWK_CreateFreeMenu(&mwin_, &free_menu, 10, 70, -5, 0, 1); }, 1},
        {"button", [&] { return QWK_CreateButton(&mwin_, &button, 10, 100, 0, -3, "B"); }, 1},
        {"edit window", [&] { return QWK_CreateEditWindow(&mwin_, &edit, 10, 130, 0, 0, 1, "", 0); }, 1},
        {"wide drop-down menu", [&] { return QWK_CreateDropMenu(&mwin_, &wide_drop, 10, 160, 70000, 24, "W"); }, 65535},
        {"wide button", [&] { return QWK_CreateButton(&mwin_, &wide_button, 10, 190, 70000, 24, "W"); }, 65535},
        {"wide edit window", [&] { return QWK_CreateEditWindow(&mwin_, &wide_edit, 10, 220, 70000, 24, 1, "", 0); },
         65535},
    };
    // X reports errors later than the request that caused them. The updates and the sync therefore
    // stay inside the capture, so that errors from drawing are seen as well.
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        Window w = c.make();
        ASSERT_NE(w, 0u) << c.name;
        EXPECT_EQ(QWK_IsWindow(w), 1) << c.name;
        XWindowAttributes a{};
        ASSERT_TRUE(XGetWindowAttributes(probe(), w, &a)) << c.name;
        // Zero and negative widths become 1, and 70000 becomes 65535; cut to 16 bits it would have
        // been 4464.
        EXPECT_EQ(a.width, c.width) << c.name;
    }
    QWK_UpdateMenu(&drop);
    QWK_UpdateMenu(&wide_drop);
    QWK_Sync_Ext(mwin_.display);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MenuDrop, NeverCreatedMenusAreLeftAlone)
{
    QwkMenu never{};
    QWK_EnableMenu(&never);
    QWK_DisableMenu(&never, QWK_DISABLED);
    QWK_UpdateMenu(&never);
    // Disabling a menu without a window must not even change its state.
    EXPECT_EQ(never.state, 0);
    EXPECT_EQ(QWK_HandleMenu(&never), -1);
    make({{"Exit", 0}});
    menu_.kind = 7;  // unknown kinds open and draw nothing
    // No driver is running, so a list opened by mistake would leave this call waiting for a
    // button.
    EXPECT_EQ(QWK_HandleMenu(&menu_), -1);
    // The kind is put back first, so that the next refusal can come from the height alone.
    menu_.kind = QWK_DROPMENU;
    menu_.height = 0;  // no row height: nothing to track
    EXPECT_EQ(QWK_HandleMenu(&menu_), -1);
}

}  // namespace
