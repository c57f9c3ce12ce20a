// Buttons: construction, looks read back from the server, click tracking with
// real pointer input, the automatic handler and blinking.
#include "tests/toolkit/widget_fixture.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::xtest_button;

// The callback is a plain function that receives just the widget, so its results go to file-level
// variables, which SetUp resets for each test.
int calls = 0;
void *called_with = nullptr;
int count_call(void *widget)
{
    ++calls;
    called_with = widget;
    return 0;
}

// Feeds buttons real pointer input. The tests queue a whole gesture on the server first and then
// call the toolkit's handler on the same thread, because a handler that tracks a click waits for
// events and nobody could send them meanwhile.
class Button : public widgettest::WidgetTest {
protected:
    void SetUp() override
    {
        WidgetTest::SetUp();
        calls = 0;
        called_with = nullptr;
    }
    // Presses mouse button 1 over b and returns the press event.
    XEvent press_on(const QwkButton &b, unsigned int mouse_button = 1)
    {
        // The middle of the button, (40, 12) for one of 80 x 24.
        pointer_to(b.window, b.width / 2, b.height / 2);
        xtest_button(probe(), mouse_button, true);
        XEvent ev{};
        // The press is taken off the queue and later handed to the handler as its argument; what
        // follows it, such as leaving or releasing, stays queued for the handler to read.
        EXPECT_TRUE(take(ButtonPress, b.window, &ev));
        return ev;
    }
    // Moves the pointer out of b (into the main window) or back in.
    void leave(const QwkButton &b) { pointer_to(mwin_.window, b.x + b.width + 30, b.y + 5); }
    // For an 80 x 24 button at (20, 20), leave goes to (130, 25) in the main window, 30 pixels
    // past the right edge, and enter back to (40, 12) in the button.
    void enter(const QwkButton &b) { pointer_to(b.window, b.width / 2, b.height / 2); }

    // Starts zeroed for each test. Its address matters, since the callback is given a pointer to
    // this record.
    QwkButton button_{};
};

TEST_F(Button, ConstructorsFillTheRecordAndCutLongLabels)
{
    // Longer than the label field: 31 of the 40 characters are kept.
    std::string long_label(40, 'x');
    QwkButton plain{}, sym{}, check{};
    Window w = QWK_CreateButton(&mwin_, &plain, 10, 10, 80, 24, long_label.c_str());
    ASSERT_NE(w, 0u);
    EXPECT_EQ(plain.window, w);
    EXPECT_EQ(plain.mwin, &mwin_);
    EXPECT_EQ(plain.display, mwin_.display);
    EXPECT_EQ(std::string(plain.label), std::string(31, 'x'));
    EXPECT_EQ(plain.options, QWK_CENTERED);
    EXPECT_EQ(plain.countdown, 600);
    EXPECT_EQ(plain.state, 0);
    EXPECT_EQ(plain.background, qwk_app->antique);
    EXPECT_EQ(plain.foreground, qwk_app->black);

    // A symbol button has neither a label nor the centring option of the plain one.
    ASSERT_NE(QWK_CreateSButton(&mwin_, &sym, 100, 10, 24, 24, QWK_ARROW_LEFT), 0u);
    EXPECT_EQ(sym.symbol, QWK_ARROW_LEFT);
    EXPECT_EQ(sym.options, 0);
    EXPECT_STREQ(sym.label, "");

    ASSERT_NE(QWK_CreateAutoDButton(&mwin_, &check, 10, 50, 120, 24, "Lamp", qwk_app->red, count_call), 0u);
    EXPECT_EQ(check.symbol, QWK_CHECKBOX);
    EXPECT_EQ(check.options, QWK_AUTO);
    EXPECT_EQ(check.check_color, qwk_app->red);
    EXPECT_EQ(check.value, 0);
    // Three buttons exist by now, but only the automatic one is entered in the main window's list,
    // together with its callback.
    ASSERT_EQ(mwin_.buttons.count, 1);
    EXPECT_EQ(mwin_.buttons.entries[0].widget, &check);
    EXPECT_EQ(mwin_.buttons.entries[0].callback, count_call);

    XWindowAttributes a{};
    // The buttons were made on the toolkit's connection and the probe asks on another, so the
    // requests must have reached the server first.
    sync();
    ASSERT_TRUE(XGetWindowAttributes(probe(), w, &a));
    EXPECT_EQ(a.width, 80);
    EXPECT_EQ(a.border_width, 1);
    EXPECT_EQ(a.your_event_mask, 0);  // the probe's own mask
    // 60 is 4 + 8 + 16 + 32: button press, button release, enter and leave.
    EXPECT_EQ(a.all_event_masks, ExposureMask | 60);
    // A closed main window gives no button.
    QwkMainWindow closed{};
    // The parent window and the font are valid ones, so the zeroed main window record is what
    // makes the call return 0.
    QwkButton none{};
    EXPECT_EQ(QWK_CreateButton_Ext(&closed, &none, mwin_.window, mwin_.gfc, 0, 0, 10, 10, "x"), 0u);
}

TEST_F(Button, ReleasedOutsideRestoresStateAndCallsNothing)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", count_call), 0u);
    // A state other than 0 tells restoring the old state apart from merely clearing it.
    button_.state = QWK_BLINK;
    QWK_UpdateButton(&button_);
    XEvent ev = press_on(button_);
    // Leaving and releasing are queued before the handler runs, which then finds the complete
    // gesture.
    leave(button_);
    xtest_button(probe(), 1, false);
    sync();
    // 1 means that the event was used up, even though the click was abandoned and the callback not
    // called.
    EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &ev), 1);
    EXPECT_EQ(button_.state, QWK_BLINK);
    EXPECT_EQ(calls, 0);
    // Drawn raised again: the sunken frame's corner is face.
    EXPECT_EQ(pixel(button_.window, 0, 0), qwk_app->antique);
}

TEST_F(Button, LeavingAndEnteringAgainThenReleasingInsideActivates)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", count_call), 0u);
    XEvent ev = press_on(button_);
    // Leaving alone must not end the tracking: what counts is where the pointer is at the release.
    leave(button_);
    enter(button_);
    xtest_button(probe(), 1, false);
    sync();
    EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &ev), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(called_with, &button_);
    // The callback returned 0 and the button is still pressed; the handler does not raise it again
    // by itself.
    EXPECT_EQ(button_.state, QWK_PRESSED);
}

TEST_F(Button, AutomaticButtonWithoutCallbackStaysSunken)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", nullptr), 0u);
    // No callback is there to show that the click was accepted, so the state and the pixels have
    // to.
    XEvent ev = press_on(button_);
    xtest_button(probe(), 1, false);
    EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &ev), 1);
    EXPECT_EQ(button_.state, QWK_PRESSED);
    EXPECT_EQ(pixel(button_.window, 0, 0), qwk_app->black);         // sunken frame
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), lgrey);  // pressed face
    // Raising the button is a separate call, which also brings back the normal face.
    QWK_ReleaseButton(&button_);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), qwk_app->antique);
}

TEST_F(Button, OtherMouseButtonsAreNotConsumed)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", count_call), 0u);
    for (unsigned int mouse_button : {2u, 3u}) {
        XEvent ev = press_on(button_, mouse_button);
        // Released before the handler is called, so the mouse button is up again whatever the
        // handler does.
        xtest_button(probe(), mouse_button, false);
        // Returns without tracking, so the release is still queued.
        EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &ev), 0) << mouse_button;
        EXPECT_EQ(button_.state, 0);
        XEvent release{};
        // Takes the release off the queue, so the next turn starts without it; handed to the
        // handler, it is not consumed either.
        EXPECT_TRUE(take(ButtonRelease, button_.window, &release));
        EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &release), 0);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(Button, HandleButton3EndsAtTheGivenButton)
{
    ASSERT_NE(QWK_CreateButton(&mwin_, &button_, 20, 20, 80, 24, "Go"), 0u);
    // press_on has already taken the press, so the release of mouse button 3 is what the call
    // below has to find.
    press_on(button_, 3);
    xtest_button(probe(), 3, false);
    sync();
    EXPECT_EQ(QWK_HandleButton3(&button_, 3), QWK_PRESSED);
}

TEST_F(Button, RefusedButtonsReturnAtOnceWithoutDrawing)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", count_call), 0u);
    // With both bits set the result is that of the disabled state, so disabled takes precedence
    // over busy.
    struct {
        int state;
        int result;
    } cases[] = {{QWK_BUSY, 2}, {QWK_DISABLED, 16}, {QWK_BUSY | QWK_DISABLED, 16}};
    for (const auto &k : cases) {
        button_.state = k.state;
        unsigned long before = requests();
        // Nothing is queued for the button, so waiting would never end.
        EXPECT_EQ(QWK_HandleButton(&button_), k.result) << k.state;
        EXPECT_EQ(QWK_HandleButton3(&button_, 1), k.result) << k.state;
        // The count from before both calls still holds, so neither of them drew.
        EXPECT_EQ(requests(), before) << k.state;
        EXPECT_EQ(button_.state, k.state);
    }
}

TEST_F(Button, DisabledButtonGetsNoInputUntilEnabled)
{
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &button_, 20, 20, 80, 24, "Go", count_call), 0u);
    // The second argument is the state to show: QWK_DISABLED gives the light grey face here and
    // QWK_BUSY the yellow one below.
    QWK_DisableButton(&button_, QWK_DISABLED);
    EXPECT_EQ(button_.state, QWK_DISABLED);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), lgrey);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(probe(), button_.window, &a));
    EXPECT_EQ(a.all_event_masks, ExposureMask);  // repainted when uncovered, nothing else
    // Goes from disabled to busy directly, without enabling the button in between.
    QWK_DisableButton(&button_, QWK_BUSY);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), yellow);
    QWK_EnableButton(&button_);
    EXPECT_EQ(button_.state, 0);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), qwk_app->antique);
    ASSERT_TRUE(XGetWindowAttributes(probe(), button_.window, &a));
    // Enabling selects the four pointer events again that disabling had taken away.
    EXPECT_EQ(a.all_event_masks, ExposureMask | 60);
    // Records that were never created are left alone.
    QwkButton never{};
    QWK_DisableButton(&never, QWK_DISABLED);
    QWK_EnableButton(&never);
    EXPECT_EQ(never.state, 0);
}

TEST_F(Button, UnknownStateWordWarnsAndKeepsTheOldFace)
{
    ASSERT_NE(QWK_CreateButton(&mwin_, &button_, 20, 20, 80, 24, "Go"), 0u);
    EXPECT_EQ(pixel(button_.window, 0, 0), qwk_app->antique);
    // These two bits together have no face of their own. The face stays as it was drawn last,
    // while the frame still follows the pressed bit.
    button_.state = QWK_PRESSED | QWK_DISABLED;
    CaptureStderr();
    QWK_UpdateButton(&button_);
    // The warning names the button by its window id, written as a decimal int.
    std::string expected = "WARNING: unknown flag in Button=";
    expected.append(std::to_string(static_cast<int>(button_.window))).append("\n");
    EXPECT_EQ(GetCapturedStderr(), expected);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), qwk_app->antique);  // not lgrey
    EXPECT_EQ(pixel(button_.window, 0, 0), qwk_app->black);                    // sunken frame
}

TEST_F(Button, StateWordChoosesFaceLabelAndFrame)
{
    ASSERT_NE(QWK_CreateButton(&mwin_, &button_, 20, 20, 80, 24, "MMMM"), 0u);
    const unsigned long antique = qwk_app->antique, black = qwk_app->black;
    // The colour most pixels of the label's box have besides the face.
    auto label_colour = [&](unsigned long face) {
        sync();
        // The box runs from (8, 3) to (71, 18), which keeps the frame of the 80 x 24 button out of
        // the count.
        XImage *image = XGetImage(probe(), button_.window, 8, 3, 64, 16, AllPlanes, ZPixmap);
        std::map<unsigned long, int> seen;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 64; ++x)
                if (unsigned long p = XGetPixel(image, x, y); p != face)
                    ++seen[p];
        XDestroyImage(image);
        // Picks the most frequent colour, so a few stray pixels do not decide the result.
        auto most = std::max_element(seen.begin(), seen.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; });
        // With nothing but face in the box the face itself is returned, which matches no case
        // below, so a missing label fails the test.
        return most == seen.end() ? face : most->first;
    };
    // QWK_BLINK changes the label's colour and QWK_BLINK_BG the face, both only with QWK_BLINK_ON
    // set. Pressing a blinking button changes its frame alone.
    struct {
        const char *name;
        int state;
        unsigned long face, label;
        bool sunken;
    } cases[] = {
        {"idle", 0, antique, black, false},
        {"pressed", QWK_PRESSED, lgrey, antique, true},
        {"busy", QWK_BUSY, yellow, black, false},
        {"disabled", QWK_DISABLED, lgrey, black, false},
        {"blink, off phase", QWK_BLINK, antique, black, false},
        {"blink, on phase", QWK_BLINK | QWK_BLINK_ON, antique, red, false},
        {"blink while pressed", QWK_BLINK | QWK_BLINK_ON | QWK_PRESSED, antique, red, true},
        {"face blink, off phase", QWK_BLINK_BG, antique, black, false},
        {"face blink, on phase", QWK_BLINK_BG | QWK_BLINK_ON, grey, antique, false},
    };
    for (const auto &k : cases) {
        // Writing the state draws nothing; the update call below turns it into pixels.
        button_.state = k.state;
        QWK_UpdateButton(&button_);
        // This is (76, 4), inside the frame and to the right of the label's box, so it shows plain
        // face.
        EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), k.face) << k.name;
        EXPECT_EQ(label_colour(k.face), k.label) << k.name;
        // Raised: dark lines along the right and bottom; sunken: top and left.
        EXPECT_EQ(pixel(button_.window, button_.width - 1, 12), k.sunken ? k.face : black) << k.name;
        EXPECT_EQ(pixel(button_.window, 40, button_.height - 2), k.sunken ? k.face : black) << k.name;
        EXPECT_EQ(pixel(button_.window, 0, 12), k.sunken ? black : k.face) << k.name;
        EXPECT_EQ(pixel(button_.window, 40, 1), k.sunken ? black : k.face) << k.name;
    }
}

TEST_F(Button, CheckBoxIsFilledAndCrossedWhileOn)
{
    // k = 11, box at (98, 6).
    ASSERT_NE(QWK_CreateDButton(&mwin_, &button_, 20, 20, 120, 24, "Lamp", qwk_app->blue), 0u);
    // The top left corner of the box in the button's own coordinates; the points below are offsets
    // from it.
    const int bx = 98, by = 6;
    // Any value other than 0 counts as on, and -7 stands for those that are not 1.
    struct {
        int value;
        unsigned long fill, diagonal;
    } cases[] = {{0, qwk_app->antique, qwk_app->antique},
                 {1, qwk_app->blue, qwk_app->black},
                 {-7, qwk_app->blue, qwk_app->black}};
    for (const auto &k : cases) {
        button_.value = k.value;
        QWK_UpdateButton(&button_);
        EXPECT_EQ(pixel(button_.window, bx, by + 5), qwk_app->black) << k.value;  // outline
        // (103, 8) lies inside the box but off both diagonals, so it shows the fill.
        EXPECT_EQ(pixel(button_.window, bx + 5, by + 2), k.fill) << k.value;
        // (101, 9) is three steps down the diagonal from the top left and (106, 9) three steps
        // down the one from the top right, which starts at x = 98 + 11 = 109.
        EXPECT_EQ(pixel(button_.window, bx + 3, by + 3), k.diagonal) << k.value;
        EXPECT_EQ(pixel(button_.window, bx + 8, by + 3), k.diagonal) << k.value;
    }
}

TEST_F(Button, ArrowsAreDrawnAsTriangles)
{
    // 24 x 24: a vertex of each triangle is black, a corner outside it is face.
    struct {
        // The first point is a corner of the triangle and the second lies beside it. The upward
        // arrow has its lower left corner at (3, 19), and (3, 3) is clear because the tip is in
        // the middle of the top.
        int symbol;
        int on_x, on_y, off_x, off_y;
    } cases[] = {{QWK_ARROW_UP, 3, 19, 3, 3},
                 {QWK_ARROW_DOWN, 3, 3, 3, 19},
                 {QWK_ARROW_RIGHT, 19, 11, 19, 19},
                 {QWK_ARROW_LEFT, 3, 11, 3, 3}};
    for (const auto &k : cases) {
        QwkButton b{};
        // Each new button is placed at the same spot and lies above the one before, so the pixels
        // read are its own.
        ASSERT_NE(QWK_CreateSButton(&mwin_, &b, 20, 20, 24, 24, k.symbol), 0u);
        EXPECT_EQ(pixel(b.window, k.on_x, k.on_y), qwk_app->black) << k.symbol;
        EXPECT_EQ(pixel(b.window, k.off_x, k.off_y), qwk_app->antique) << k.symbol;
    }
}

TEST_F(Button, CentredLabelWiderThanTheButtonStartsLeftOfIt)
{
    ASSERT_NE(QWK_CreateButton(&mwin_, &button_, 20, 20, 40, 24, "MMMMMMMMMMMMMMMMMMMM"), 0u);
    // Checks the premise: unless the text is wider than the 40 pixels, centring it would not push
    // it past the left edge.
    ASSERT_GT(QWK_TextWidth_Ext(button_.gfc, button_.label), 40);
    auto ink_at_left_edge = [&] {
        sync();
        // Takes the three leftmost columns and stops at y = 19, above the dark bottom lines. A
        // raised frame has no dark line at the left, so black here comes from the label.
        XImage *image = XGetImage(probe(), button_.window, 0, 0, 3, 20, AllPlanes, ZPixmap);
        int ink = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 3; ++x)
                ink += XGetPixel(image, x, y) == qwk_app->black;
        XDestroyImage(image);
        return ink;
    };
    EXPECT_GT(ink_at_left_edge(), 0);
    button_.options &= ~QWK_CENTERED;  // starts at x = 5 instead
    QWK_UpdateButton(&button_);
    EXPECT_EQ(ink_at_left_edge(), 0);
}

TEST_F(Button, BlinkTogglesAfterSixHundredMilliseconds)
{
    ASSERT_NE(QWK_CreateButton(&mwin_, &button_, 20, 20, 80, 24, "Go"), 0u);
    button_.state = QWK_BLINK;
    // Six steps of 100 use up the 600 of a new button, so the bit turns on at the sixth call and
    // not before.
    for (int call = 1; call <= 6; ++call) {
        QWK_BlinkButton(&button_, 100);
        EXPECT_EQ((button_.state & QWK_BLINK_ON) != 0, call == 6) << call;
    }
    EXPECT_EQ(button_.countdown, 600);

    button_.state = QWK_BLINK_BG | QWK_BLINK_ON;
    // A step longer than the whole period still toggles once, and the countdown restarts at 600
    // with nothing carried over.
    QWK_BlinkButton(&button_, 1000);
    EXPECT_EQ(button_.state, QWK_BLINK_BG);
    EXPECT_EQ(button_.countdown, 600);
    // 50 less 100 is below zero. That toggles as well, and the countdown is again 600, not 550.
    button_.countdown = 50;
    QWK_BlinkButton(&button_, 100);
    EXPECT_EQ(button_.state, QWK_BLINK_BG | QWK_BLINK_ON);
    EXPECT_EQ(pixel(button_.window, button_.width - 4, 4), grey);
    EXPECT_EQ(button_.countdown, 600);

    // Without a blink bit the clock stands still.
    button_.state = 0;
    // A value other than 600 shows that the countdown is neither run down nor reset.
    button_.countdown = 250;
    QWK_BlinkButton(&button_, 1000);
    EXPECT_EQ(button_.countdown, 250);
    EXPECT_EQ(button_.state, 0);
}

TEST_F(Button, ExposureOfTheMainWindowRedrawsEveryButton)
{
    QwkButton a{}, b{};
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &a, 20, 20, 80, 24, "A", nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoButton(&mwin_, &b, 120, 20, 80, 24, "B", nullptr), 0u);
    // Set without an update, so the yellow face can only come from the handler's own drawing.
    a.state = b.state = QWK_BUSY;
    XEvent ev{};
    // The event is made by hand and names the main window, not a button, so both buttons must be
    // found through the main window's list.
    ev.xexpose.type = Expose;
    ev.xexpose.window = mwin_.window;
    // The buttons are redrawn, yet the result is 0: the exposure is not consumed.
    EXPECT_EQ(qwk_HandleAutoButton(&mwin_, &ev), 0);
    EXPECT_EQ(pixel(a.window, a.width - 4, 4), yellow);
    EXPECT_EQ(pixel(b.window, b.width - 4, 4), yellow);
}

}  // namespace
