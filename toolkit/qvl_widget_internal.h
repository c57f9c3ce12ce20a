// What the widget kinds share: the start of a widget record, the blink clock
// of buttons and LEDs, and how the automatic widgets (buttons, edit windows,
// menus, LEDs) use their main window's lists: registration and the handlers'
// walk. Header-only, over the registry, the widget windows and the lock
// guards; not installed.
#ifndef VORNSIM_TOOLKIT_QVL_WIDGET_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_WIDGET_INTERNAL_H

#include "toolkit/qvl.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_window_internal.h"

namespace qvl_internal {

// Starts a widget record (a button, an edit window or a menu) in the main
// window: the header that every widget record begins with (mwin, display,
// window, gfc) and its place (x, y, width, height). Its window is made as a
// child of parent (create_widget_window) with a black border of border
// pixels, the background and the input mask. False, with the record
// untouched, when there is no record or the main window is not open.
template <typename Widget>
bool start_widget(QwkMainWindow *mwin, Widget *widget, Window parent, QwkGfC gfc, int x, int y, int width, int height,
                  int border, unsigned long background, long mask)
{
    if (widget == nullptr || mwin == nullptr || mwin->display == nullptr)
        return false;
    widget->mwin = mwin;
    widget->display = mwin->display;
    widget->gfc = gfc;
    widget->window = create_widget_window(mwin->display, parent, x, y, width, height, border, qwk_app->black,
                                          background, mask);
    widget->x = x;
    widget->y = y;
    widget->width = width;
    widget->height = height;
    return true;
}

// Milliseconds of dispatcher time that one blink phase of a button or an LED
// lasts.
constexpr int kBlinkPeriod = 600;

// Whether a state word asks for blinking (of a label, a face or a lamp).
inline bool blinks(int32_t state) { return (state & (QWK_BLINK | QWK_BLINK_BG)) != 0; }

// Advances a widget's blink clock by elapsed milliseconds; a widget that does
// not blink is left alone. Once the countdown reaches 0 the phase
// (QWK_BLINK_ON) toggles, draw(widget, drawable) shows it and the countdown
// starts a whole period again: the overshoot is not carried over. Caller
// holds the toolkit lock (a RecordLock).
template <typename Widget, typename Draw>
void blink_step(Widget *widget, int elapsed, bool drawable, Draw draw)
{
    if (!blinks(widget->state))
        return;
    widget->countdown -= elapsed;
    if (widget->countdown > 0)
        return;
    widget->state ^= QWK_BLINK_ON;
    draw(widget, drawable);
    widget->countdown = kBlinkPeriod;
}

// Makes a widget just constructed automatic (window: its window, 0 when none
// was made, which stays 0): QWK_AUTO in its options, its input mask selected
// once more, and the widget registered with its callback by its kind's list
// operation (qwk_UpdateButtonList, ...). Returns window.
template <typename Widget>
Window make_automatic(QwkMainWindow *mwin, Widget *widget, Window window, long mask, QwkCallback callback,
                      void (*register_widget)(QwkMainWindow *, Widget *, QwkCallback, int))
{
    if (window == 0)
        return 0;
    widget->options |= QWK_AUTO;
    QWK_SelectInput_Ext(mwin->display, window, mask);
    register_widget(mwin, widget, callback, 1);
    return window;
}

// Adds (add > 0) or removes widget in one of a main window's lists.
inline void update_list(QwkList *list, void *widget, QwkCallback callback, int add)
{
    QwkListEntry entry{widget, callback};
    if (add > 0)
        QWK_AddList(list, &entry);
    else
        QWK_RemList(list, &entry);
}

// Discards the exposures of window already queued on display: they happened
// before the caller's repaint of the whole window, which covers them. Takes
// the toolkit lock.
inline void drop_exposures(Display *display, Window window)
{
    XLock lock;
    XEvent event;
    while (XCheckWindowEvent(display, window, ExposureMask, &event)) {
    }
}

// How a widget meets an exposure while its handler walks the list. The main
// window's repaints it (its own queued exposures are dropped: covered); its
// own repaints it on the last one and is consumed (true). Others: false.
template <typename Widget, void (*repaint)(Widget *)>
bool repaint_on_exposure(const XEvent *event, Widget *widget)
{
    Window window = event->xexpose.window;
    if (widget->mwin != nullptr && window == widget->mwin->window) {
        drop_exposures(widget->display, widget->window);
        repaint(widget);
        return false;
    }
    if (window != widget->window)
        return false;
    if (event->xexpose.count == 0)
        repaint(widget);
    return true;
}

// The automatic handlers' walk of a widget list. Under the list's lock: an
// exposure goes to every widget (exposed repaints it; true consumes the
// event and ends the walk), any other event picks the first entry whose
// window it is for. The list lock is let go before that entry acts (act
// tracks the pointer and runs the callback; its result, 1 for consumed, is
// the handler's), and the list is not looked at again.
template <typename Widget>
int dispatch_list(QwkList *list, XEvent *event, bool (*exposed)(const XEvent *, Widget *),
                  int (*act)(Widget *, QwkCallback, XEvent *))
{
    Widget *target = nullptr;
    QwkCallback callback = nullptr;
    {
        ListLock lock(list);
        if (list->entries == nullptr)
            return 0;
        for (QwkListEntry *e = list->entries; e->widget != nullptr; ++e) {
            auto *widget = static_cast<Widget *>(e->widget);
            if (event->type == Expose) {
                if (exposed(event, widget))
                    return 1;
            } else if (event->xany.window == widget->window) {
                target = widget;
                callback = e->callback;
                break;
            }
        }
    }
    return target != nullptr && act != nullptr ? act(target, callback, event) : 0;
}

}  // namespace qvl_internal

#endif
