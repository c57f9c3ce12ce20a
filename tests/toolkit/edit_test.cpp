// Edit windows: key sequences typed through XTest into automatic fields and
// handled by the automatic handler, scrolling, limits and pointer crossings.
#include "tests/toolkit/widget_fixture.h"

#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Callback count shared by the whole suite. SetUp zeroes it, and KeySequences does so again per
// case because one test runs many fields.
int calls = 0;
int count_call(void *)
{
    ++calls;
    return 0;
}

// Drives automatic fields the way a user would. The probe connection moves the pointer and types
// through XTest, then feed() passes the arriving events to qwk_HandleAutoEdit. Tests read the
// results from the QwkEditWindow record and from pixels of the window.
class Edit : public widgettest::WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        calls = 0;
    }
    // An automatic field in its own slot of the main window, pointer inside.
    void make(QwkEditWindow *edit, const char *text, int options)
    {
        // Slots run three to a row, 130 pixels apart, with rows 40 apart: slot 4 gives x = 10 + 1
        // * 130 = 140 and y = 10 + 1 * 40 = 50. A 120 x 24 field therefore never overlaps its
        // neighbours.
        int x = 10 + (slot_ % 3) * 130, y = 10 + (slot_ / 3) * 40;
        ++slot_;
        ASSERT_NE(QWK_CreateAutoEdit(&mwin_, edit, x, y, 120, 24, text, options, count_call), 0u);
        QWK_UpdateEditWindow(edit);
        // The point lies inside the 120 x 24 field, so the crossing events are handled here,
        // before the test types or checks anything.
        pointer_to(edit->window, 110, 12);
        feed();
    }
    // Types the keys and hands every event that arrives to the handlers.
    void type(const std::vector<const char *> &keys)
    {
        for (const char *k : keys)
            testsupport::xtest_key(probe(), k);
        feed();
    }
    void feed()
    {
        // Must come before the loop, which stops at the first empty check and would otherwise
        // leave late events for a later call.
        sync();
        XEvent ev;
        while (QWK_CheckEvent(&mwin_, QWK_ALL_EVENTS, &ev))
            qwk_HandleAutoEdit(&mwin_, &ev);
    }
    // Samples the background near the top right corner, clear of short texts, which are drawn from
    // the left.
    unsigned long face(const QwkEditWindow &e) { return pixel(e.window, e.width - 3, 3); }

    int slot_ = 0;
};

TEST_F(Edit, KeySequences)
{
    struct Case {
        const char *name;
        const char *text;
        int options;
        // In "arrows while editing", 1 and 2 give "12" with the cursor at 2, Left moves it to 1,
        // and 3 goes in there: "132", cursor 2. In "numeric" the letters are dropped and the other
        // four keys stay, giving "-1.5".
        std::vector<const char *> keys;
        const char *shown;  // text, or input while editing
        // A state of 0 means that no edit is open. The callback is expected at Return only, even
        // when nothing was typed; Escape ends an edit without it.
        int state, cursor, callbacks;
    } cases[] = {
        {"confirm typing", "512", QWK_CONFIRM, {"7"}, "7", QWK_EDITING, 1, 0},
        {"confirm return", "512", QWK_CONFIRM, {"7", "Return"}, "7", 0, 1, 1},
        {"confirm escape", "512", QWK_CONFIRM, {"7", "Escape"}, "512", 0, 3, 0},
        {"keep text backspace", "512", QWK_CONFIRM | QWK_KEEP_TEXT, {"BackSpace"}, "51", QWK_EDITING, 2, 0},
        {"keep text delete", "512", QWK_CONFIRM | QWK_KEEP_TEXT, {"Delete"}, "", QWK_EDITING, 0, 0},
        {"confirm without keep", "512", QWK_CONFIRM, {"BackSpace"}, "", QWK_EDITING, 0, 0},
        {"arrows idle in confirm", "512", QWK_CONFIRM, {"Left", "Left", "Right"}, "512", 0, 3, 0},
        {"return without edit", "512", QWK_CONFIRM, {"Return"}, "512", 0, 3, 1},
        {"arrows while editing", "512", QWK_CONFIRM, {"1", "2", "Left", "3"}, "132", QWK_EDITING, 2, 0},
        {"numeric", "", QWK_NUMERIC, {"a", "minus", "1", "period", "x", "5", "Q"}, "-1.5", 0, 4, 0},
        {"plain escape", "abc", 0, {"Escape"}, "", 0, 0, 0},
        {"plain return", "abc", 0, {"Return"}, "abc", 0, 3, 1},
        {"right stops at end", "ab", 0, {"Right", "Right"}, "ab", 0, 2, 0},
        {"left stops at 0", "ab", 0, {"Left", "Left", "Left", "x"}, "xab", 0, 1, 0},
        {"backspace in middle", "abc", 0, {"Left", "BackSpace"}, "ac", 0, 1, 0},
        {"function key", "ab", 0, {"F5"}, "ab", 0, 2, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        calls = 0;
        QwkEditWindow e{};
        make(&e, k.text, k.options);
        type(k.keys);
        bool editing = e.state == QWK_EDITING;
        // While a confirm field is being edited, the typed characters are in input and text still
        // holds the old value, so the buffer to compare depends on the state.
        EXPECT_STREQ(editing ? e.input : e.text, k.shown);
        EXPECT_EQ(e.state, k.state);
        EXPECT_EQ(e.cursor, k.cursor);
        EXPECT_EQ(calls, k.callbacks);
        EXPECT_EQ(face(e), editing ? red : qwk_app->beige);
    }
}

TEST_F(Edit, ConfirmFieldKeepsItsTextUntilReturn)
{
    QwkEditWindow e{};
    make(&e, "512", QWK_CONFIRM);
    type({"7"});
    EXPECT_STREQ(e.text, "512");
    EXPECT_STREQ(e.input, "7");
    EXPECT_EQ(e.show_cursor, 1);
    type({"Return"});
    EXPECT_STREQ(e.text, "7");
    EXPECT_EQ(calls, 1);
    // Plain fields copy their text at Return.
    QwkEditWindow p{};
    make(&p, "xy", 0);
    // Built by hand and passed straight to QWK_HandleEditWindow, so that its return value can be
    // checked: 1 for Return, 0 for a null event.
    XKeyEvent key{};
    key.type = KeyPress;
    key.display = mwin_.display;
    key.window = p.window;
    // Keycodes differ between servers, so Return is looked up in the keyboard mapping of the
    // field's display.
    key.keycode = XKeysymToKeycode(mwin_.display, XK_Return);
    EXPECT_EQ(QWK_HandleEditWindow(&p, &key), 1);
    EXPECT_STREQ(p.input, "xy");
    EXPECT_EQ(QWK_HandleEditWindow(&p, nullptr), 0);
}

TEST_F(Edit, TextsAreCutAtAHundredAndTwentySevenAndTheNextKeyIgnored)
{
    std::string long_text(200, 'a');
    QwkEditWindow e{};
    make(&e, long_text.c_str(), 0);
    EXPECT_EQ(std::strlen(e.text), 127u);
    EXPECT_EQ(e.cursor, 127);
    // The full field refuses b, Left moves the cursor from 127 to 126, and c is refused there as
    // well without moving the cursor.
    type({"b", "Left", "c"});
    EXPECT_EQ(std::string(e.text), std::string(127, 'a'));
    EXPECT_EQ(e.cursor, 126);
    // BackSpace at 126 leaves 126 characters with the cursor at 125. The d fills the last place
    // and the e is refused, so the result is 125 a's, the d and one a.
    type({"BackSpace", "d", "e"});
    EXPECT_EQ(std::string(e.text), std::string(125, 'a').append("da"));
}

TEST_F(Edit, LongTextScrollsToKeepTheCursorVisible)
{
    const char *text = "abcdefghijklmnopqrstuvwxyz0123456789";
    QwkGfC gfc = mwin_.gfc;
    // Fields of 100 x 24 show text up to 88 pixels wide.
    int start_at_end = 0;
    // Finds the first start whose tail fits into 88 pixels, which is where the view must begin
    // when the cursor stands at the end.
    while (QWK_TextWidth_Ext(gfc, text + start_at_end) > 100 - 12)
        ++start_at_end;
    // Ensures that the text really overflows and that cursor 3 lies to the left of the tail's
    // start, so that its case needs a scroll back.
    ASSERT_GT(start_at_end, 5);

    auto image_of = [&](const QwkEditWindow &e) {
        sync();
        XImage *image = XGetImage(probe(), e.window, 0, 0, 100, 24, AllPlanes, ZPixmap);
        std::vector<unsigned long> pixels;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 100; ++x)
                pixels.push_back(XGetPixel(image, x, y));
        XDestroyImage(image);
        return pixels;
    };
    // Numeric fields never scroll, so they show the expected part as it is.
    struct {
        int cursor;
        // Cursor 36 is the end of the text and shows the tail. Cursor 3 is left of that tail, so
        // the view starts at the cursor itself.
        int shown_from;
    } cases[] = {{36, start_at_end}, {0, 0}, {3, 3}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cursor);
        QwkEditWindow scrolled{}, expected{};
        // Later cases reuse the same two places. X stacks a new window above its siblings, so the
        // earlier fields do not cover the ones being read.
        ASSERT_NE(QWK_CreateEditWindow(&mwin_, &scrolled, 10, 10, 100, 24, 1, text, 0), 0u);
        ASSERT_NE(QWK_CreateEditWindow(&mwin_, &expected, 10, 50, 100, 24, 1, text + k.shown_from, QWK_NUMERIC), 0u);
        scrolled.cursor = k.cursor;
        QWK_UpdateEditWindow(&scrolled);
        QWK_UpdateEditWindow(&expected);
        EXPECT_EQ(image_of(scrolled), image_of(expected));
    }
}

TEST_F(Edit, EnteringAPlainFieldShowsCursorAndGreenBorder)
{
    QwkEditWindow e{};
    make(&e, "ab", 0);  // the pointer is inside now
    EXPECT_EQ(e.show_cursor, 1);
    // X counts a window's position from the outer corner of its border, so this pixel of the main
    // window belongs to the field's border.
    EXPECT_EQ(pixel(mwin_.window, e.x, e.y), green);
    int x = QWK_TextWidth_Ext(e.gfc, "ab") + 3;
    EXPECT_EQ(pixel(e.window, x, 2), qwk_app->black);  // I-beam's top bar
    // Outside the field; handling the crossing must take away both the cursor and the green
    // border.
    pointer_to(mwin_.window, 395, 295);
    feed();
    EXPECT_EQ(e.show_cursor, 0);
    EXPECT_EQ(pixel(mwin_.window, e.x, e.y), qwk_app->black);
    EXPECT_EQ(pixel(e.window, x, 2), qwk_app->beige);
}

TEST_F(Edit, EnteringAConfirmFieldShowsNoCursorUntilTyping)
{
    QwkEditWindow e{};
    make(&e, "512", QWK_CONFIRM);
    EXPECT_EQ(e.show_cursor, 0);
    EXPECT_EQ(pixel(mwin_.window, e.x, e.y), green);
    type({"9"});
    EXPECT_EQ(e.show_cursor, 1);
    int x = QWK_TextWidth_Ext(e.gfc, "9") + 3;
    EXPECT_EQ(pixel(e.window, x, 2), qwk_app->black);
}

TEST_F(Edit, OutputFieldIsDisabledAndResetKeepsItSo)
{
    QwkEditWindow out{};
    ASSERT_NE(QWK_CreateAutoOutput(&mwin_, &out, 10, 10, 120, 24, "512"), 0u);
    EXPECT_EQ(out.state, QWK_DISABLED);
    EXPECT_EQ(out.options, QWK_AUTO);
    ASSERT_EQ(mwin_.edits.count, 1);
    EXPECT_EQ(mwin_.edits.entries[0].callback, nullptr);
    EXPECT_EQ(face(out), lgrey);
    XWindowAttributes a{};
    // The window was made on another connection, so its requests must be through before the probe
    // asks about it.
    sync();
    ASSERT_TRUE(XGetWindowAttributes(probe(), out.window, &a));
    EXPECT_EQ(a.all_event_masks, ExposureMask);  // repainted when uncovered, nothing else
    EXPECT_EQ(a.border_width, 1);

    // Changes the text behind the toolkit's back. The reset must put the cursor at the new end, 4,
    // without enabling the field.
    std::snprintf(out.text, sizeof out.text, "%s", "1023");
    QWK_ResetEditWindow(&out);
    EXPECT_EQ(out.state, QWK_DISABLED);
    EXPECT_EQ(out.cursor, 4);
    QWK_EnableEditWindow(&out);
    EXPECT_EQ(out.state, 0);
    EXPECT_EQ(face(out), qwk_app->beige);
    ASSERT_TRUE(XGetWindowAttributes(probe(), out.window, &a));
    EXPECT_EQ(a.all_event_masks, ExposureMask | 53);
    QWK_DisableEditWindow(&out, QWK_BUSY);
    EXPECT_EQ(face(out), yellow);

    // A record that was never created is left alone.
    QwkEditWindow never{};
    QWK_UpdateEditWindow(&never);
    QWK_DisableEditWindow(&never, QWK_DISABLED);
    QWK_EnableEditWindow(&never);
    EXPECT_EQ(never.state, 0);
}

TEST_F(Edit, UnknownStateWarnsWithTheWindowId)
{
    QwkEditWindow e{};
    ASSERT_NE(QWK_CreateEditWindow(&mwin_, &e, 10, 10, 120, 24, 1, "x", 0), 0u);
    e.state = 5;
    // Capture starts after creation and the output is compared whole, so the update may print this
    // one warning and nothing else.
    CaptureStderr();
    QWK_UpdateEditWindow(&e);
    std::string expected = "WARNING: unknown flag in EditWindow=";
    expected.append(std::to_string(static_cast<int>(e.window))).append("\n");
    EXPECT_EQ(GetCapturedStderr(), expected);
}

TEST_F(Edit, ButtonPressIsLeftForOthersAndExposureRedrawsFields)
{
    QwkEditWindow e{};
    make(&e, "ab", 0);
    XEvent ev{};
    ev.xbutton.type = ButtonPress;
    ev.xbutton.window = e.window;
    EXPECT_EQ(qwk_HandleAutoEdit(&mwin_, &ev), 0);
    // Set without a redraw: a yellow face can then only come from the exposure of the main window,
    // which repaints the field although the handler returns 0.
    e.state = QWK_BUSY;
    ev.xexpose.type = Expose;
    ev.xexpose.window = mwin_.window;
    EXPECT_EQ(qwk_HandleAutoEdit(&mwin_, &ev), 0);
    EXPECT_EQ(face(e), yellow);
}

}  // namespace
