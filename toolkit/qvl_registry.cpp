// The registry of automatic widgets, the plain event checks and waits, and
// emptying, flushing and synchronising event queues.
#include "base/stderr_writer.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_registry_internal.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

using qvl_internal::ListLock;
using qvl_internal::XLock;

namespace {

constexpr int kGrowth = 8;

// What the toolkit keeps about a connection between its checks for events:
// the number the next request had when the output was last flushed. Hung on
// the Display itself, so XCloseDisplay frees it with the connection.
struct QueueWatch {
    unsigned long flushed_at;
};

// Our entry on a Display's extension-data list; not an X extension number.
constexpr int kQueueWatchNumber = -0x51564c;

// The watch of display, made on the first check; null without memory (every
// check then flushes and reads). Caller holds the toolkit lock.
QueueWatch *queue_watch(Display *display)
{
    XEDataObject object;
    object.display = display;
    XExtData **list = XEHeadOfExtensionList(object);
    if (XExtData *found = XFindOnExtensionList(list, kQueueWatchNumber))
        return reinterpret_cast<QueueWatch *>(found->private_data);
    auto *watch = static_cast<QueueWatch *>(std::calloc(1, sizeof(QueueWatch)));
    auto *data = static_cast<XExtData *>(std::calloc(1, sizeof(XExtData)));
    if (watch == nullptr || data == nullptr) {
        std::free(watch);
        std::free(data);
        return nullptr;
    }
    data->number = kQueueWatchNumber;
    data->private_data = reinterpret_cast<XPointer>(watch);  // freed by XCloseDisplay
    XAddToExtensionList(list, data);
    return watch;
}

// Whether the socket has nothing to read: no event, reply or error waits
// there. A closed or failing connection counts as readable, so that Xlib
// meets it and reports it.
bool socket_quiet(Display *display)
{
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    int n;
    while ((n = poll(&fd, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

// Whether nothing is queued on display, its output flushed. Xlib's checks
// each flush and read the connection (twice with XCB) and an idle poll of a
// main window would pay that on every pass; when no request was made since
// the last flush and nothing is queued, one look at the socket tells the
// same. Otherwise Xlib flushes and reads once, and the flush is noted: only
// with nothing queued does XEventsQueued flush. Caller holds the toolkit lock.
bool nothing_queued(Display *display)
{
    if (XQLength(display) > 0)
        return false;
    QueueWatch *watch = queue_watch(display);
    if (watch != nullptr && watch->flushed_at == NextRequest(display) && socket_quiet(display))
        return true;
    bool none = XEventsQueued(display, QueuedAfterFlush) == 0;
    if (watch != nullptr)
        watch->flushed_at = NextRequest(display);
    return none;
}

// Polls every ms milliseconds until check(display) takes an event: 1. The
// connection is read at *connection before every try, so that a main window
// closed meanwhile by this thread's callbacks ends the wait (0) instead of
// polling for ever.
template <typename Check>
int wait_for(Display *const *connection, int ms, Check check)
{
    for (;;) {
        Display *display = *connection;
        if (display == nullptr)
            return 0;
        if (check(display))
            return 1;
        qwk_msleep(ms);
    }
}

int wait_event(Display *const *connection, XEvent *event, int ms)
{
    return wait_for(connection, ms,
                    [event](Display *display) { return QWK_CheckEvent_Ext(display, QWK_ALL_EVENTS, event); });
}

int wait_window_event(Display *const *connection, Window window, long mask, int ms, XEvent *event)
{
    return wait_for(connection, ms, [window, mask, event](Display *display) {
        return QWK_CheckWindowEvent_Ext(display, window, mask, event);
    });
}

}  // namespace

void QWK_AddList(QwkList *list, const QwkListEntry *entry)
{
    if (list == nullptr || entry == nullptr)
        return;
    ListLock guard(list);
    if (list->count >= list->capacity - 1) {
        if (list->capacity > INT_MAX - kGrowth) {
            base::diagnostic("%s(): out of memory\n", "QWK_AddList");
            return;
        }
        int capacity = list->capacity + kGrowth;
        auto *grown = static_cast<QwkListEntry *>(
            std::realloc(list->entries, static_cast<size_t>(capacity) * sizeof(QwkListEntry)));
        if (grown == nullptr) {  // the old array is still intact
            base::diagnostic("%s(): out of memory\n", "QWK_AddList");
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

namespace qvl_internal {

int check_event(Display *display, long mask, int also, XEvent *event)
{
    if (display == nullptr)
        return 0;
    XLock lock;
    if (nothing_queued(display))
        return 0;
    if (XCheckMaskEvent(display, mask, event))
        return 1;
    if (XCheckTypedEvent(display, ClientMessage, event)) {
        if (static_cast<Atom>(event->xclient.data.l[0]) == qvl_wmDeleteMessage)
            event->type = QWK_WMCLOSE;
        return 1;
    }
    // The checks above read the connection: what is there is queued now.
    return also != 0 && XCheckTypedEvent(display, also, event) ? 1 : 0;
}

}  // namespace qvl_internal

int QWK_CheckEvent_Ext(Display *display, long mask, XEvent *event)
{
    return qvl_internal::check_event(display, mask, 0, event);
}

int QWK_CheckEvent(QwkMainWindow *mwin, long mask, XEvent *event)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CheckEvent_Ext(mwin->display, mask, event);
}

int QWK_WaitEvent_Ext(Display *display, XEvent *event, int ms) { return wait_event(&display, event, ms); }

int QWK_WaitEvent(QwkMainWindow *mwin, XEvent *event, int ms)
{
    if (mwin == nullptr)
        return 0;
    return wait_event(&mwin->display, event, ms);
}

int QWK_CheckWindowEvent_Ext(Display *display, Window window, long mask, XEvent *event)
{
    if (display == nullptr)
        return 0;
    XLock lock;
    if (nothing_queued(display))
        return 0;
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
    return wait_window_event(&display, window, mask, ms, event);
}

int QWK_WaitWindowEvent(QwkMainWindow *mwin, Window window, long mask, int ms, XEvent *event)
{
    if (mwin == nullptr)
        return 0;
    return wait_window_event(&mwin->display, window, mask, ms, event);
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
