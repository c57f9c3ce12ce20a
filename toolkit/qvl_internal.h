// Internals shared by the toolkit's source files; not installed.
#ifndef VORNSIM_TOOLKIT_QVL_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_INTERNAL_H

#include "base/mutex_guard.h"
#include "toolkit/qvl.h"

#include <climits>
#include <cstddef>
#include <cstring>

// Allocates the twelve standard colours in app->colormap; 1 on success, 0 when
// one of the first eight does not fit.
int qwk_AllocStdColors(QwkApp *app);

namespace qvl_internal {

// Holds the toolkit lock for one scope. Every Xlib call sits inside one.
class XLock : public base::MutexGuard {
public:
    XLock() : base::MutexGuard(qwk_app->lock) {}
};

// Holds a widget list's lock for one scope (taken before the toolkit lock).
class ListLock : public base::MutexGuard {
public:
    explicit ListLock(QwkList *list) : base::MutexGuard(list->lock) {}
};

// Holds the toolkit lock, which guards the widget records too, for one scope
// in which a record is read or written. Before QVL_OpenLib (and after
// QVL_CloseLib) no thread can be drawing a record: there is no lock to take,
// and the record is the caller's alone.
class RecordLock : public base::MutexGuard {
public:
    RecordLock() : base::MutexGuard(qwk_app != nullptr ? &qwk_app->lock : nullptr) {}
    // Whether the record can be drawn: the toolkit is open.
    bool drawable() const { return held(); }
};

// A window size as X takes it: X refuses windows without area, and the
// protocol carries sizes in 16 bits.
inline unsigned int extent(int n) { return n < 1 ? 1u : n > 65535 ? 65535u : static_cast<unsigned int>(n); }

// Creates, selects input on (mask 0: none), maps and raises a child window of
// parent, with its size clamped as X takes it and a border of border pixels
// (none when not positive), then syncs: the window exists for the server, and
// so for the toolkit's own connection, once this returns (a flush alone does
// not order requests of two connections). Takes the toolkit lock itself.
Window create_widget_window(Display *display, Window parent, int x, int y, int width, int height,
                            int border, unsigned long border_pixel, unsigned long background, long mask);

// Length of a text for Xlib's int counts.
inline int text_length(const char *text)
{
    size_t n = std::strlen(text);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Width in pixels of the first length characters of text in gfc's font (0
// without a font). Caller holds the toolkit lock: widgets measure and draw in
// one hold, from one reading of their record.
int measure_text(QwkGfC gfc, const char *text, int length);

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

// Writes the XLFD pattern for family, weight and pixel size into buf.
// Returns false (buf then holds an empty string) when it does not fit.
bool font_name(char *buf, size_t size, const char *family, const char *weight, int pixels);

// Ancestor of window whose parent is the root (window itself when it has no
// frame), walking up through display. Stops at an unknown window.
Window outermost_frame(Display *display, Window window);

// Frees a context made by QWK_CreateGfC_Ext on display. Caller holds the lock.
void free_gfc(Display *display, QwkGfC gfc);

} // namespace qvl_internal

#endif
