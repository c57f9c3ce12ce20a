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

// A window size as X takes it: X refuses windows without area.
inline unsigned int extent(int n) { return n > 0 ? static_cast<unsigned int>(n) : 1u; }

// Length of a text for Xlib's int counts.
inline int text_length(const char *text)
{
    size_t n = std::strlen(text);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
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
template <typename Widget>
bool repaint_on_exposure(const XEvent *event, Widget *widget, void (*repaint)(Widget *))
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
