// Buttons: construction, drawing, click tracking, blinking, disabling and the
// automatic handler that the dispatcher asks about button events.
#include "base/stderr_writer.h"
#include "toolkit/qvl_core_internal.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

using qvl_internal::RecordLock;
using qvl_internal::XLock;

namespace {

// ButtonPress, ButtonRelease, EnterWindow and LeaveWindow, and exposure, so
// that a button uncovered on its own is repainted (a disabled one keeps it).
constexpr long kButtonInput = ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask;
constexpr int kTrackPoll = 50;

// A null label is stored as an empty one. snprintf cuts a label that is too long and still
// terminates it, so the record never depends on the caller's string afterwards.
void copy_label(QwkButton *button, const char *label)
{
    std::snprintf(button->label, sizeof button->label, "%s", label != nullptr ? label : "");
}

int label_length(const QwkButton *button) { return static_cast<int>(strnlen(button->label, sizeof button->label - 1)); }

// Label and face colours for the state word; false for a word that has no face.
bool face_colours(const QwkButton *b, unsigned long *text, unsigned long *face)
{
    // The blink modes are tested as bits and come first, so they set the colours even while
    // QWK_PRESSED is also set. If both modes are set, this one wins and only the text colour
    // alternates.
    if (b->state & QWK_BLINK) {
        *text = (b->state & QWK_BLINK_ON) ? red : b->foreground;
        *face = b->background;
        return true;
    }
    // In this mode the whole button alternates: in the on phase the label takes the background
    // colour and the face turns grey.
    if (b->state & QWK_BLINK_BG) {
        if (b->state & QWK_BLINK_ON) {
            *text = b->background;
            *face = grey;
        } else {
            *text = b->foreground;
            *face = b->background;
        }
        return true;
    }
    // From here the whole word must match, not a single bit. QWK_PRESSED together with QWK_BUSY,
    // for example, matches no case and ends in the default.
    switch (b->state) {
    case 0:
        *text = b->foreground;
        *face = b->background;
        return true;
    case QWK_PRESSED:
        *text = b->background;
        *face = lgrey;
        return true;
    case QWK_BUSY:
        *text = b->foreground;
        *face = yellow;
        return true;
    case QWK_DISABLED:
        *text = b->foreground;
        *face = lgrey;
        return true;
    default:
        // The two outputs are left unset here, so the caller may use them only after a true
        // result.
        return false;
    }
}

// The frame and the symbol, in black. Caller holds the toolkit lock.
void draw_frame_and_symbol(const QwkButton *b)
{
    Display *d = b->display;
    Window win = b->window;
    GC gc = b->gfc.gc;
    int w = b->width, h = b->height;
    if (b->state & QWK_PRESSED) {
        XDrawLine(d, win, gc, 0, 0, w - 2, 0);
        XDrawLine(d, win, gc, 0, 0, 0, h - 2);
        XDrawLine(d, win, gc, 1, 1, w - 3, 1);
        XDrawLine(d, win, gc, 1, 1, 1, h - 3);
    } else {
        XDrawLine(d, win, gc, 1, h - 1, w - 1, h - 1);
        XDrawLine(d, win, gc, w - 1, 1, w - 1, h);
        XDrawLine(d, win, gc, 2, h - 2, w - 2, h - 2);
        XDrawLine(d, win, gc, w - 2, 2, w - 2, h);
    }

    // Arrows are closed triangles P1-P2-P3.
    int px[3], py[3];
    switch (b->symbol) {
    case QWK_ARROW_UP:
        px[0] = w / 2 - 1, py[0] = 3, px[1] = 3, py[1] = h - 5, px[2] = w - 5, py[2] = h - 5;
        break;
    case QWK_ARROW_DOWN:
        px[0] = w / 2 - 1, py[0] = h - 5, px[1] = 3, py[1] = 3, px[2] = w - 5, py[2] = 3;
        break;
    case QWK_ARROW_RIGHT:
        px[0] = w - 5, py[0] = h / 2 - 1, px[1] = 3, py[1] = h - 5, px[2] = 3, py[2] = 3;
        break;
    case QWK_ARROW_LEFT:
        px[0] = 3, py[0] = h / 2 - 1, px[1] = w - 5, py[1] = 3, px[2] = w - 5, py[2] = h - 5;
        break;
    case QWK_CHECKBOX: {
        int k = (h - 2) / 2;
        if (k <= 0)
            return;
        int bx = w - 2 * k, by = (h - k) / 2;
        XDrawRectangle(d, win, gc, bx, by, static_cast<unsigned>(k), static_cast<unsigned>(k));
        if (b->value != 0) {
            XSetForeground(d, gc, b->check_color);
            if (k > 1)
                XFillRectangle(d, win, gc, bx + 1, by + 1, static_cast<unsigned>(k - 1), static_cast<unsigned>(k - 1));
            XSetForeground(d, gc, qwk_app->black);
            XDrawLine(d, win, gc, bx, by, w - k - 1, by + k - 1);
            XDrawLine(d, win, gc, w - k, by, bx, by + k);
        }
        return;
    }
    default:
        return;
    }
    for (int i = 0; i < 3; ++i)
        XDrawLine(d, win, gc, px[i], py[i], px[(i + 1) % 3], py[(i + 1) % 3]);
}

// Draws the whole button from its record. Caller holds the toolkit lock (a
// RecordLock); nothing is drawn before the toolkit is open or the button made.
void draw_button(const QwkButton *button, bool drawable)
{
    if (!drawable || button->display == nullptr)
        return;
    int w = button->width, h = button->height;
    int label_width = qvl_internal::measure_text(button->gfc, button->label, label_length(button));
    int lx = (button->options & QWK_CENTERED) ? (w - label_width) / 2 - 1 : 5;
    int ly = h - h / 5 - 1;
    Display *d = button->display;
    GC gc = button->gfc.gc;
    unsigned long text = 0, face = 0;
    if (face_colours(button, &text, &face)) {
        XSetForeground(d, gc, text);
        XSetWindowBackground(d, button->window, face);
        XClearWindow(d, button->window);
        XDrawString(d, button->window, gc, lx, ly, button->label, label_length(button));
    } else {
        base::diagnostic("WARNING: unknown flag in Button=%d\n", static_cast<int>(button->window));
    }
    XSetForeground(d, gc, qwk_app->black);
    draw_frame_and_symbol(button);
}

// Sets (pressed) or clears QWK_PRESSED and redraws, in one hold.
void set_pressed(QwkButton *button, bool pressed)
{
    // Only the one bit changes, so blink flags survive a press and a release. Disabled and busy
    // are not tested here; press_unless_refused does that before a click starts.
    RecordLock lock;
    if (pressed)
        button->state |= QWK_PRESSED;
    else
        button->state &= ~QWK_PRESSED;
    draw_button(button, lock.drawable());
}

// Refuses a disabled or busy button (its flag; nothing drawn), else presses
// it and gives 0; *saved then holds the state word before the press.
int press_unless_refused(QwkButton *button, int *saved)
{
    // The test and the press share one hold, so no other holder of the lock can disable the button
    // between them. If both flags are set, QWK_DISABLED is the one reported.
    RecordLock lock;
    if (button->state & QWK_DISABLED)
        return QWK_DISABLED;
    if (button->state & QWK_BUSY)
        return QWK_BUSY;
    *saved = button->state;
    button->state |= QWK_PRESSED;
    draw_button(button, lock.drawable());
    return 0;
}

// Follows the pointer over the pressed button until mouse_button is released.
// The toolkit lock is taken only per event, never for the whole click.
void track(QwkButton *button, int mouse_button)
{
    XEvent event;
    for (;;) {
        if (!QWK_WaitWindowEvent_Ext(button->display, button->window, QWK_ALL_EVENTS, kTrackPoll, &event))
            return;
        if (event.type == EnterNotify)
            QWK_PressButton(button);
        else if (event.type == LeaveNotify)
            QWK_ReleaseButton(button);
        else if (event.type == ButtonRelease && event.xbutton.button == static_cast<unsigned>(mouse_button))
            return;
    }
}

// One click, ended by a release of mouse_button: a disabled or busy button
// is refused (its flag), any other is pressed and tracked. The state word
// after it; with restore, a click released outside (QWK_PRESSED clear) puts
// back the word from before the press.
int click(QwkButton *button, int mouse_button, bool restore)
{
    int saved = 0;
    if (int refused = press_unless_refused(button, &saved))
        return refused;
    track(button, mouse_button);
    RecordLock lock;
    if (restore && !(button->state & QWK_PRESSED))
        button->state = saved;
    return button->state;
}

// What the dispatcher has an automatic button do with an event for its
// window (the list lock is let go): a click with mouse button 1 is tracked,
// and a completed one runs the callback. 1 when the event was consumed.
int act_on_button(QwkButton *button, QwkCallback callback, XEvent *event)
{
    switch (event->type) {
    case ButtonPress:
        // Other mouse buttons are reported as not consumed, which leaves them to the rest of the
        // program.
        if (event->xbutton.button != Button1)
            return 0;
        // This blocks until the mouse button is released. A refusal returns QWK_DISABLED or
        // QWK_BUSY without the pressed bit, so the callback is skipped but the event still counts
        // as consumed. QWK_PRESSED is still set when the callback runs and is not cleared
        // afterwards, so the callback decides when to call QWK_ReleaseButton.
        if ((QWK_HandleButton(button) & QWK_PRESSED) && callback != nullptr)
            callback(button);
        return 1;
    // Crossing the button without a click has no effect; these events matter only inside track,
    // which reads them itself.
    case EnterNotify:
    case LeaveNotify:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

Window QWK_CreateButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                            int height, const char *label)
{
    if (!qvl_internal::start_widget(mwin, button, parent, gfc, x, y, width, height, 1, qwk_app ? qwk_app->antique : 0,
                                    kButtonInput))
        return 0;
    button->foreground = qwk_app->black;
    button->background = qwk_app->antique;
    button->state = 0;
    button->value = 0;
    button->symbol = 0;
    button->options = QWK_CENTERED;
    button->countdown = qvl_internal::kBlinkPeriod;
    copy_label(button, label);
    QWK_UpdateButton(button);
    // Drawn for the server before the constructor returns, as the window is.
    QWK_Sync_Ext(button->display);
    return button->window;
}

Window QWK_CreateButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, const char *label)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateButton_Ext(mwin, button, mwin->window, mwin->gfc, x, y, width, height, label);
}

Window QWK_CreateSButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                             int height, int symbol)
{
    Window window = QWK_CreateButton_Ext(mwin, button, parent, gfc, x, y, width, height, nullptr);
    if (window == 0)
        return 0;
    button->options &= ~QWK_CENTERED;
    button->symbol = symbol;
    QWK_UpdateButton(button);
    return window;
}

Window QWK_CreateSButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, int symbol)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateSButton_Ext(mwin, button, mwin->window, mwin->gfc, x, y, width, height, symbol);
}

Window QWK_CreateDButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                             int height, const char *label, unsigned long check_color)
{
    Window window = QWK_CreateButton_Ext(mwin, button, parent, gfc, x, y, width, height, label);
    if (window == 0)
        return 0;
    button->options &= ~QWK_CENTERED;
    button->check_color = check_color;
    button->symbol = QWK_CHECKBOX;
    QWK_UpdateButton(button);
    return window;
}

Window QWK_CreateDButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, const char *label,
                         unsigned long check_color)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateDButton_Ext(mwin, button, mwin->window, mwin->gfc, x, y, width, height, label, check_color);
}

Window QWK_CreateAutoButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y,
                                int width, int height, const char *label, QwkCallback callback)
{
    Window window = QWK_CreateButton_Ext(mwin, button, parent, gfc, x, y, width, height, label);
    return qvl_internal::make_automatic(mwin, button, window, kButtonInput, callback, qwk_UpdateButtonList);
}

Window QWK_CreateAutoButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height,
                            const char *label, QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoButton_Ext(mwin, button, mwin->window, mwin->gfc, x, y, width, height, label, callback);
}

Window QWK_CreateAutoDButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y,
                                 int width, int height, const char *label, unsigned long check_color,
                                 QwkCallback callback)
{
    Window window = QWK_CreateDButton_Ext(mwin, button, parent, gfc, x, y, width, height, label, check_color);
    return qvl_internal::make_automatic(mwin, button, window, kButtonInput, callback, qwk_UpdateButtonList);
}

Window QWK_CreateAutoDButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height,
                             const char *label, unsigned long check_color, QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoDButton_Ext(mwin, button, mwin->window, mwin->gfc, x, y, width, height, label, check_color,
                                     callback);
}

// Also used by qwk_HandleAutoButton as the repaint function for exposed buttons, so its signature
// has to fit that template argument.
void QWK_UpdateButton(QwkButton *button)
{
    if (button == nullptr)
        return;
    RecordLock lock;
    draw_button(button, lock.drawable());
}

void QWK_PressButton(QwkButton *button)
{
    if (button != nullptr)
        set_pressed(button, true);
}

void QWK_ReleaseButton(QwkButton *button)
{
    if (button != nullptr)
        set_pressed(button, false);
}

int QWK_HandleButton(QwkButton *button)
{
    if (button == nullptr)
        return 0;
    // Released outside: the click never happened.
    return click(button, Button1, true);
}

int QWK_HandleButton3(QwkButton *button, int mouse_button)
{
    if (button == nullptr)
        return 0;
    return click(button, mouse_button, false);
}

void QWK_BlinkButton(QwkButton *button, int elapsed_ms)
{
    if (button == nullptr)
        return;
    RecordLock lock;
    qvl_internal::blink_step(button, elapsed_ms, lock.drawable(), draw_button);
}

// The given word replaces the whole state, blink and pressed flags included, and so picks the
// look: QWK_DISABLED gives a light grey face, QWK_BUSY a yellow one.
void QWK_DisableButton(QwkButton *button, int state)
{
    if (button == nullptr)
        return;
    if (button->display == nullptr)
        return;
    // Drops events already queued for the window, so clicks made before the call are not acted on
    // after it.
    QWK_ClearWindowQueue_Ext(button->display, button->window);
    QWK_SelectInput_Ext(button->display, button->window, ExposureMask);
    RecordLock lock;
    button->state = state;
    draw_button(button, lock.drawable());
}

void QWK_EnableButton(QwkButton *button)
{
    if (button == nullptr)
        return;
    if (button->display == nullptr)
        return;
    // Brings back the button and crossing events that QWK_DisableButton turned off.
    QWK_SelectInput_Ext(button->display, button->window, kButtonInput);
    RecordLock lock;
    // Everything in the state word is cleared, so a button that was blinking before has to be told
    // to blink again. Label, value and symbol are kept.
    button->state = 0;
    draw_button(button, lock.drawable());
}

void qwk_UpdateButtonList(QwkMainWindow *mwin, QwkButton *button, QwkCallback callback, int add)
{
    if (mwin == nullptr || button == nullptr)
        return;
    qvl_internal::update_list(&mwin->buttons, button, callback, add);
}

int qwk_HandleAutoButton(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr)
        return 0;
    return qvl_internal::dispatch_list<QwkButton>(
        &mwin->buttons, event, qvl_internal::repaint_on_exposure<QwkButton, QWK_UpdateButton>, act_on_button);
}
