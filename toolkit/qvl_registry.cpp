// The registry of automatic widgets, the plain event checks and waits, and
// emptying, flushing and synchronising event queues.
#include "toolkit/qvl_lock.h"

#include <X11/Xlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

using qvl_internal::ListLock;
using qvl_internal::XLock;

namespace {

constexpr int kGrowth = 8;

} // namespace

void QWK_AddList(QwkList *list, const QwkListEntry *entry)
{
    if (list == nullptr || entry == nullptr)
        return;
    ListLock guard(list);
    if (list->count >= list->capacity - 1) {
        if (list->capacity > INT_MAX - kGrowth) {
            std::fprintf(stderr, "%s(): out of memory\n", "QWK_AddList");
            return;
        }
        int capacity = list->capacity + kGrowth;
        auto *grown = static_cast<QwkListEntry *>(
            std::realloc(list->entries, static_cast<size_t>(capacity) * sizeof(QwkListEntry)));
        if (grown == nullptr) {  // the old array is still intact
            std::fprintf(stderr, "%s(): out of memory\n", "QWK_AddList");
            return;
        }
        list->entries = grown;
        list->capacity = capacity;
    }
    list->entries[list->count] = *entry;
    list->entries[list->count + 1] = QwkListEntry{nullptr, nullptr};
    ++list->count;
}

void QWK_RemList(QwkList *list, const QwkListEntry *entry)
{
    if (list == nullptr || entry == nullptr)
        return;
    ListLock guard(list);
    if (list->entries == nullptr)
        return;
    for (int i = 0; i < list->count; ++i) {
        if (list->entries[i].widget == entry->widget) {
            for (int j = i; j < list->count; ++j)
                list->entries[j] = list->entries[j + 1];
            --list->count;
            return;
        }
    }
}

int QWK_CheckEvent_Ext(Display *display, long mask, XEvent *event)
{
    if (display == nullptr)
        return 0;
    XLock lock;
    if (XCheckMaskEvent(display, mask, event))
        return 1;
    if (!XCheckTypedEvent(display, ClientMessage, event))
        return 0;
    if (static_cast<Atom>(event->xclient.data.l[0]) == qvl_wmDeleteMessage)
        event->type = QWK_WMCLOSE;
    return 1;
}

int QWK_CheckEvent(QwkMainWindow *mwin, long mask, XEvent *event)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CheckEvent_Ext(mwin->display, mask, event);
}

int QWK_WaitEvent_Ext(Display *display, XEvent *event, int ms)
{
    if (display == nullptr)
        return 0;
    while (!QWK_CheckEvent_Ext(display, QWK_ALL_EVENTS, event))
        qwk_msleep(ms);
    return 1;
}

// The record is looked at on every try, so that a window closed meanwhile by
// this thread's callbacks ends the wait instead of polling for ever.
int QWK_WaitEvent(QwkMainWindow *mwin, XEvent *event, int ms)
{
    if (mwin == nullptr)
        return 0;
    for (;;) {
        Display *display = mwin->display;
        if (display == nullptr)
            return 0;
        if (QWK_CheckEvent_Ext(display, QWK_ALL_EVENTS, event))
            return 1;
        qwk_msleep(ms);
    }
}

int QWK_CheckWindowEvent_Ext(Display *display, Window window, long mask, XEvent *event)
{
    if (display == nullptr)
        return 0;
    XLock lock;
    return XCheckWindowEvent(display, window, mask, event) ? 1 : 0;
}

int QWK_CheckWindowEvent(QwkMainWindow *mwin, Window window, long mask, XEvent *event)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CheckWindowEvent_Ext(mwin->display, window, mask, event);
}

int QWK_WaitWindowEvent_Ext(Display *display, Window window, long mask, int ms, XEvent *event)
{
    if (display == nullptr)
        return 0;
    while (!QWK_CheckWindowEvent_Ext(display, window, mask, event))
        qwk_msleep(ms);
    return 1;
}

int QWK_WaitWindowEvent(QwkMainWindow *mwin, Window window, long mask, int ms, XEvent *event)
{
    if (mwin == nullptr)
        return 0;
    for (;;) {
        Display *display = mwin->display;
        if (display == nullptr)
            return 0;
        if (QWK_CheckWindowEvent_Ext(display, window, mask, event))
            return 1;
        qwk_msleep(ms);
    }
}

void QWK_ClearXQueue_Ext(Display *display)
{
    if (display == nullptr)
        return;
    XLock lock;
    XEvent event;
    while (XEventsQueued(display, QueuedAfterFlush) > 0)
        XNextEvent(display, &event);
}

void QWK_ClearWindowQueue_Ext(Display *display, Window window)
{
    if (display == nullptr)
        return;
    XLock lock;
    XFlush(display);
    XEvent event;
    while (XCheckWindowEvent(display, window, QWK_ALL_EVENTS, &event)) {
    }
}

void QWK_Sync_Ext(Display *display)
{
    if (display == nullptr)
        return;
    XLock lock;
    XSync(display, False);
}

void QWK_Flush_Ext(Display *display)
{
    if (display == nullptr)
        return;
    XLock lock;
    XFlush(display);
}

void QWK_Flush(QwkMainWindow *mwin)
{
    if (mwin != nullptr)
        QWK_Flush_Ext(mwin->display);
}
