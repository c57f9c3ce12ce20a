// Edit windows: one-line text fields with horizontal scrolling, an I-beam
// cursor, confirm and numeric modes, and the automatic handler that the
// dispatcher asks about their events.
#include "base/stderr_writer.h"
#include "toolkit/qvl_core_internal.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

using qvl_internal::RecordLock;
using qvl_internal::XLock;

namespace {

// Exposure too, so that a field uncovered on its own is repainted (a disabled
// one keeps it).
constexpr long kEditInput = ExposureMask | KeyPressMask | EnterWindowMask | LeaveWindowMask;
// ButtonPress is selected but act_on_edit does not consume it, so a click in a field travels on
// through the button and menu handlers and, if they decline it too, back to the caller.
constexpr long kAutoEditInput = kEditInput | ButtonPressMask;
// Longest text in characters, and so also the index of the terminator that sanitize keeps in both
// buffers.
constexpr int kMaxText = 127;

// Never reads past kMaxText characters, so the result is 0 to 127 even for a buffer that has lost
// its terminator.
int length(const char *text) { return static_cast<int>(strnlen(text, kMaxText)); }

// The buffer that keys edit: input while a confirm field is being edited.
char *edited(QwkEditWindow *edit)
{
    return ((edit->options & QWK_CONFIRM) && edit->state == QWK_EDITING) ? edit->input : edit->text;
}

// Keeps the record's buffers terminated and the cursor inside the edited text,
// so that an application writing them directly cannot make us write outside.
// Caller holds the toolkit lock (a RecordLock).
void sanitize(QwkEditWindow *edit)
{
    if (edit->text[kMaxText] != '\0')
        edit->text[kMaxText] = '\0';
    if (edit->input[kMaxText] != '\0')
        edit->input[kMaxText] = '\0';
    // The bound depends on the state: with "12" in input during a confirm edit a cursor of 5
    // becomes 2, while outside the edit the length of text counts.
    int n = length(edited(edit));
    if (edit->cursor < 0)
        edit->cursor = 0;
    if (edit->cursor > n)
        edit->cursor = n;
}

// Judges one character by itself; its place in the number is not looked at.
bool numeric_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Needs a cursor within the edited text, which sanitize provides. The count moved includes the
// terminator: with "abcd" and cursor 2, the three bytes "cd" and NUL move from index 2 to 1,
// giving "acd" with cursor 1.
void remove_before_cursor(QwkEditWindow *edit)
{
    char *t = edited(edit);
    if (edit->cursor <= 0)
        return;
    int n = length(t);
    std::memmove(t + edit->cursor - 1, t + edit->cursor, static_cast<size_t>(n - edit->cursor + 1));
    --edit->cursor;
}

// A full buffer drops the character. Otherwise the tail moves up with its terminator: "acd" with
// cursor 1 and 'b' becomes "abcd" with cursor 2. As n is at most 126 here, the terminator lands on
// index 127 at the latest.
void insert_at_cursor(QwkEditWindow *edit, char c)
{
    char *t = edited(edit);
    int n = length(t);
    if (n >= kMaxText)
        return;
    std::memmove(t + edit->cursor + 1, t + edit->cursor, static_cast<size_t>(n - edit->cursor + 1));
    t[edit->cursor] = c;
    ++edit->cursor;
}

// Applies the first character of a key press. Returns 1 for Return.
int apply_char(QwkEditWindow *edit, char c)
{
    bool confirm = (edit->options & QWK_CONFIRM) != 0;
    switch (c) {
    case 8:
    case 127:
        // The first erasing key of a confirm edit decides what the edit starts from. Backspace
        // with QWK_KEEP_TEXT copies the text and then takes off its last character, so "12.5"
        // becomes "12."; Delete, or a field without that option, starts from an empty input.
        if (confirm && edit->state != QWK_EDITING) {
            if ((edit->options & QWK_KEEP_TEXT) && c == 8) {
                std::memcpy(edit->input, edit->text, sizeof edit->input);
                edit->cursor = length(edit->input);
            } else {
                edit->input[0] = '\0';
                edit->cursor = 0;
            }
            // Must be set before remove_before_cursor, which finds its buffer through edited() and
            // would otherwise shorten text instead of input.
            edit->state = QWK_EDITING;
        }
        remove_before_cursor(edit);
        return 0;
    // Return commits a confirm edit by copying input over text. A plain field has been editing
    // text directly, so there the copy goes the other way. The result is 1 in each case, even when
    // no edit was in progress, so the callback runs then as well.
    case 13:
        if (confirm) {
            if (edit->state & QWK_EDITING) {
                std::memcpy(edit->text, edit->input, sizeof edit->text);
                edit->state = 0;
            }
        } else {
            std::memcpy(edit->input, edit->text, sizeof edit->input);
        }
        return 1;
    // Escape abandons a confirm edit: text was never touched and shows again with the cursor at
    // its end. In a plain field it empties the text. Neither reports a result that would run the
    // callback.
    case 27:
        if (confirm) {
            if (edit->state == QWK_EDITING) {
                edit->cursor = length(edit->text);
                edit->state = 0;
            }
        } else {
            edit->text[0] = '\0';
            edit->cursor = 0;
        }
        return 0;
    default:
        // Tested before an edit is opened, so a refused character leaves the state and the old
        // text alone.
        if ((edit->options & QWK_NUMERIC) && !numeric_char(c))
            return 0;
        // Typing opens a confirm edit with an empty input, so the new entry replaces the old text
        // on Return rather than extending it.
        if (confirm && edit->state != QWK_EDITING) {
            edit->input[0] = '\0';
            edit->cursor = 0;
            edit->state = QWK_EDITING;
        }
        insert_at_cursor(edit, c);
        return 0;
    }
}

// Left and Right move the cursor within the edited text.
void apply_keysym(QwkEditWindow *edit, const char *name)
{
    // XKeysymToString gives a null pointer for a keysym it has no name for.
    if (name == nullptr)
        return;
    if (std::strcmp(name, "Left") == 0) {
        if (edit->cursor > 0)
            --edit->cursor;
    } else if (std::strcmp(name, "Right") == 0) {
        // The cursor may equal the length, which places it behind the last character.
        if (edit->cursor < length(edited(edit)))
            ++edit->cursor;
    }
}

// Draws the field from its record: the text scrolled so that the cursor
// shows, in the colours of its state, and the I-beam while it shows. Caller
// holds the toolkit lock (a RecordLock); nothing is drawn before the toolkit
// is open or the field made.
void draw_edit(QwkEditWindow *edit, bool drawable)
{
    if (!drawable || edit->display == nullptr)
        return;
    // Everything below indexes and measures with the cursor, so the record is brought into bounds
    // first.
    sanitize(edit);
    int w = edit->width, h = edit->height;
    bool editing = (edit->options & QWK_CONFIRM) && (edit->state & QWK_EDITING);
    const char *s = editing ? edit->input : edit->text;
    int n = length(s);
    int c = edit->cursor;
    int start = 0;
    // Half the height is kept free at the right. With w 100, h 20 and glyphs 8 pixels wide, 90
    // pixels are usable: of 15 characters 4 are dropped, leaving 88 pixels, and a cursor at 15
    // becomes c = 11. Numeric fields skip this and are drawn from their first character.
    if (!(edit->options & QWK_NUMERIC)) {
        // Drop leading characters until the rest fits, but never show the
        // text starting after the cursor.
        while (start < n && qvl_internal::measure_text(edit->gfc, s + start, n - start) > w - h / 2) {
            ++start;
            --c;
        }
        // A negative c means the cursor lies among the dropped characters. In the example above a
        // cursor at 2 gives start 4 and c = -2; stepping back twice ends at start 2 and c = 0,
        // with the text beginning at the cursor.
        while (c < 0 && start > 0) {
            --start;
            ++c;
        }
    } else if (edit->options & QWK_CONFIRM) {
        c = n;
    }
    if (c < 0)
        c = 0;
    if (c > n - start)
        c = n - start;

    Display *d = edit->display;
    GC gc = edit->gfc.gc;
    // Each state sets the text colour and window background. Busy and disabled also clear
    // show_cursor in the record, so the I-beam stays away afterwards until something sets it
    // again; state 0 leaves it as the last crossing or edit left it.
    switch (edit->state) {
    case 0:
        XSetForeground(d, gc, edit->foreground);
        XSetWindowBackground(d, edit->window, edit->background);
        break;
    case QWK_BUSY:
        XSetForeground(d, gc, edit->foreground);
        XSetWindowBackground(d, edit->window, yellow);
        edit->show_cursor = 0;
        break;
    case QWK_DISABLED:
        XSetForeground(d, gc, edit->foreground);
        XSetWindowBackground(d, edit->window, lgrey);
        edit->show_cursor = 0;
        break;
    case QWK_EDITING:
        XSetForeground(d, gc, white);
        XSetWindowBackground(d, edit->window, red);
        // An edit in progress keeps its I-beam even after the pointer has left, although
        // QWK_CrossEditWindow has just cleared the flag.
        edit->show_cursor = 1;
        break;
    default:
        base::diagnostic("WARNING: unknown flag in EditWindow=%d\n", static_cast<int>(edit->window));
        break;
    }
    // Setting a window background paints nothing by itself; this clear does. It has to precede the
    // text, which it would otherwise erase.
    XClearWindow(d, edit->window);
    XDrawString(d, edit->window, gc, 3, h - 4, s + start, n - start);
    // Comes before the early return, so the context is left black whether or not the I-beam is
    // drawn.
    XSetForeground(d, gc, qwk_app->black);

    if (!edit->show_cursor)
        return;
    // The text starts at x = 3, so the bar stands at the width of the c characters before it plus
    // 3: two glyphs of 8 pixels give 19. At the very start it sits at 2, just left of the first
    // glyph.
    int x = c == 0 ? 2 : qvl_internal::measure_text(edit->gfc, s + start, c) + 3;
    XDrawLine(d, edit->window, gc, x, 2, x, h - 2);
    XDrawLine(d, edit->window, gc, x - 1, 2, x + 1, 2);
    XDrawLine(d, edit->window, gc, x - 1, h - 2, x + 1, h - 2);
}

// What the dispatcher has an automatic field do with an event for its window
// (the list lock is let go): keys edit it, and Return runs the callback;
// crossing shows and hides the cursor. 1 when the event was consumed.
int act_on_edit(QwkEditWindow *edit, QwkCallback callback, XEvent *event)
{
    switch (event->type) {
    case KeyPress:
        // QWK_HandleEditWindow has released its hold of the toolkit lock by the time it returns,
        // so the callback runs without that hold.
        if (QWK_HandleEditWindow(edit, &event->xkey) != 0 && callback != nullptr)
            callback(edit);
        return 1;
    case EnterNotify:
    case LeaveNotify:
        QWK_CrossEditWindow(edit, event->type);
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// Sets up the record with the cursor behind the last character kept. There is no draw_edit call
// here; the text appears with the first exposure or update that reaches the field.
Window QWK_CreateEditWindow_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, QwkGfC gfc, int x, int y,
                                int width, int height, int border, const char *text, int options)
{
    if (!qvl_internal::start_widget(mwin, edit, parent, gfc, x, y, width, height, border, qwk_app ? qwk_app->beige : 0,
                                    kEditInput))
        return 0;
    edit->background = qwk_app->beige;
    edit->foreground = qwk_app->black;
    edit->state = 0;
    // Longer texts are cut to what the field can hold.
    std::snprintf(edit->text, sizeof edit->text, "%s", text != nullptr ? text : "");
    edit->cursor = length(edit->text);
    edit->show_cursor = 0;
    std::memset(edit->input, 0, sizeof edit->input);
    edit->options = options;
    return edit->window;
}

Window QWK_CreateEditWindow(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height, int border,
                            const char *text, int options)
{
    if (mwin == nullptr)
        return 0;
    Window window = QWK_CreateEditWindow_Ext(mwin, edit, mwin->window, mwin->gfc, x, y, width, height, border, text,
                                             options);
    if (window != 0)
        QWK_SelectInput_Ext(mwin->display, window, kEditInput);
    return window;
}

Window QWK_CreateAutoEdit_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, int x, int y, int width,
                              int height, const char *text, int options, QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    // QWK_AUTO is remembered in the options because QWK_EnableEditWindow later chooses the input
    // mask by it.
    Window window = QWK_CreateEditWindow_Ext(mwin, edit, parent, mwin->gfc, x, y, width, height, 2, text,
                                             options | QWK_AUTO);
    return qvl_internal::make_automatic(mwin, edit, window, kAutoEditInput, callback, qwk_UpdateEditList);
}

Window QWK_CreateAutoEdit(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height,
                          const char *text, int options, QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoEdit_Ext(mwin, edit, mwin->window, x, y, width, height, text, options, callback);
}

Window QWK_CreateAutoOutput_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, int x, int y, int width,
                                int height, const char *text)
{
    if (mwin == nullptr)
        return 0;
    Window window = QWK_CreateEditWindow_Ext(mwin, edit, parent, mwin->gfc, x, y, width, height, 1, text, QWK_AUTO);
    if (window == 0)
        return 0;
    // An output field takes no input: disabled at once, which draws it.
    QWK_Flush(mwin);
    QWK_DisableEditWindow(edit, QWK_DISABLED);
    // Listed without a callback so that the dispatcher still repaints it on exposures.
    qwk_UpdateEditList(mwin, edit, nullptr, 1);
    return window;
}

Window QWK_CreateAutoOutput(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height,
                            const char *text)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoOutput_Ext(mwin, edit, mwin->window, x, y, width, height, text);
}

void QWK_UpdateEditWindow(QwkEditWindow *edit)
{
    if (edit == nullptr)
        return;
    RecordLock lock;
    draw_edit(edit, lock.drawable());
}

// Returns 1 only for Return. A null event merely repaints the field.
int QWK_HandleEditWindow(QwkEditWindow *edit, XKeyEvent *event)
{
    if (edit == nullptr)
        return 0;
    if (event == nullptr) {
        QWK_UpdateEditWindow(edit);
        return 0;
    }
    if (edit->display == nullptr)
        return 0;
    RecordLock lock;
    sanitize(edit);
    int result = 0;
    char text[kMaxText + 2];
    // Only the first byte is used, so a key bound to a longer string still enters one character.
    int n = XLookupString(event, text, kMaxText + 1, nullptr, nullptr);
    if (n > 0) {
        result = apply_char(edit, text[0]);
    } else if (!(edit->options & QWK_CONFIRM) || edit->state == QWK_EDITING) {
        apply_keysym(edit, XKeysymToString(XLookupKeysym(event, 0)));
    }
    draw_edit(edit, lock.drawable());
    return result;
}

void QWK_ResetEditWindow(QwkEditWindow *edit)
{
    if (edit == nullptr)
        return;
    RecordLock lock;
    // Leaving the editing state abandons the input and shows text again; a disabled field stays
    // disabled.
    if (!(edit->state & QWK_DISABLED))
        edit->state = 0;
    edit->cursor = length(edit->text);
    draw_edit(edit, lock.drawable());
}

void QWK_CrossEditWindow(QwkEditWindow *edit, int event_type)
{
    if (edit == nullptr)
        return;
    if (edit->display == nullptr)
        return;
    if (event_type == EnterNotify) {
        QWK_WindowBorder_Ext(edit->display, edit->window, green);
        {
            RecordLock lock;
            // A confirm field gets no I-beam from the pointer alone; draw_edit turns it on once
            // editing begins.
            if (!(edit->options & QWK_CONFIRM))
                edit->show_cursor = 1;
            draw_edit(edit, lock.drawable());
        }
        QWK_InputCursor(edit->window);
    } else if (event_type == LeaveNotify) {
        QWK_WindowBorder_Ext(edit->display, edit->window, black);
        {
            RecordLock lock;
            edit->show_cursor = 0;
            draw_edit(edit, lock.drawable());
        }
        QWK_NormalCursor(edit->window);
    }
}

void QWK_DisableEditWindow(QwkEditWindow *edit, int state)
{
    if (edit == nullptr)
        return;
    if (edit->display == nullptr)
        return;
    QWK_ClearWindowQueue_Ext(edit->display, edit->window);
    QWK_SelectInput_Ext(edit->display, edit->window, ExposureMask);
    // The mask just set no longer includes LeaveNotify, so the event that would turn a green
    // border black again will not arrive.
    QWK_WindowBorder_Ext(edit->display, edit->window, black);
    RecordLock lock;
    edit->show_cursor = 0;
    // Stored as given: QWK_BUSY is drawn yellow, QWK_DISABLED light grey.
    edit->state = state;
    draw_edit(edit, lock.drawable());
}

void QWK_EnableEditWindow(QwkEditWindow *edit)
{
    if (edit == nullptr)
        return;
    if (edit->display == nullptr)
        return;
    RecordLock lock;
    // XSelectInput replaces the mask, undoing the exposure-only selection of
    // QWK_DisableEditWindow. With the toolkit closed only the record changes.
    if (lock.drawable())
        XSelectInput(edit->display, edit->window, (edit->options & QWK_AUTO) ? kAutoEditInput : kEditInput);
    // Any unfinished confirm edit is dropped here; draw_edit then pulls the cursor back into text.
    edit->state = 0;
    draw_edit(edit, lock.drawable());
}

void qwk_UpdateEditList(QwkMainWindow *mwin, QwkEditWindow *edit, QwkCallback callback, int add)
{
    if (mwin == nullptr || edit == nullptr)
        return;
    qvl_internal::update_list(&mwin->edits, edit, callback, add);
}

int qwk_HandleAutoEdit(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr)
        return 0;
    // Repaints happen under the list's lock, and QWK_UpdateEditWindow takes the toolkit lock
    // inside it; that order has to be kept. Other events reach act_on_edit after the list lock is
    // released.
    return qvl_internal::dispatch_list<QwkEditWindow>(
        &mwin->edits, event, qvl_internal::repaint_on_exposure<QwkEditWindow, QWK_UpdateEditWindow>, act_on_edit);
}
