// The automatic event dispatcher: one event at a time from a main window's
// connection, offered to its automatic widgets, everything else handed back;
// blinking while idle; the poll interval; emptying a queue but its exposures.
#include "base/stderr_writer.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_registry_internal.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

using qvl_internal::ListLock;
using qvl_internal::XLock;

namespace {

using Handler = int (*)(QwkMainWindow *, XEvent *);

// Which automatic handlers are asked about which event type, in order; the
// first that consumes the event ends the routing. Types not listed, and
// events that nobody consumes, go back to the caller.
struct Route {
    int type;
    Handler handlers[3];
};

constexpr Route kRoutes[] = {
    {KeyPress, {qwk_HandleAutoEdit, nullptr, nullptr}},
    {PropertyNotify, {qwk_HandleAutoEdit, nullptr, nullptr}},
    {ButtonPress, {qwk_HandleAutoEdit, qwk_HandleAutoButton, qwk_HandleAutoMenu}},
    {ButtonRelease, {qwk_HandleAutoButton, qwk_HandleAutoMenu, nullptr}},
    {EnterNotify, {qwk_HandleAutoEdit, qwk_HandleAutoButton, nullptr}},
    {LeaveNotify, {qwk_HandleAutoEdit, qwk_HandleAutoButton, nullptr}},
};

// Every widget repaints itself on the main window's last exposure, and the
// one whose window it is on its own.
constexpr Handler kRepaint[] = {qwk_HandleAutoEdit, qwk_HandleAutoButton, qwk_HandleAutoMenu, qwk_HandleAutoLed};

// Room for the windows whose exposures QWK_ClearAutoQueue sends again.
constexpr int kExposedWindows = 32;

// 1 when the event goes back to the caller.
int route(QwkMainWindow *mwin, XEvent *event)
{
    for (const Route &r : kRoutes) {
        if (r.type != event->type)
            continue;
        for (Handler handler : r.handlers)
            if (handler != nullptr && handler(mwin, event))
                return 0;
        return 1;
    }
    return 1;
}

// Advances the blink clocks of the widgets in one list (buttons or LEDs).
// Most idle passes find none blinking, which one hold of the toolkit lock
// tells; advance (which does nothing for a widget that does not blink) is
// called for every widget only when one does.
template <typename Widget>
void blink_list(QwkList *list, void (*advance)(Widget *, int), int elapsed)
{
    ListLock lock(list);
    if (list->entries == nullptr)
        return;
    bool blinking = false;
    {
        qvl_internal::RecordLock records;
        for (QwkListEntry *e = list->entries; e->widget != nullptr && !blinking; ++e)
            blinking = qvl_internal::blinks(static_cast<Widget *>(e->widget)->state);
    }
    if (blinking)
        for (QwkListEntry *e = list->entries; e->widget != nullptr; ++e)
            advance(static_cast<Widget *>(e->widget), elapsed);
}

void blink(QwkMainWindow *mwin, int elapsed)
{
    blink_list<QwkButton>(&mwin->buttons, QWK_BlinkButton, elapsed);
    blink_list<QwkLed>(&mwin->leds, QWK_BlinkLed, elapsed);
}

// Takes one event without waiting. Besides what QWK_CheckEvent_Ext selects,
// a keyboard-mapping change (which no event mask selects) is taken too, so
// that it reaches the dispatcher instead of staying queued for ever.
bool take_event(Display *display, XEvent *event)
{
    return qvl_internal::check_event(display, QWK_ALL_EVENTS, MappingNotify, event) != 0;
}

}  // namespace

int QWK_AutoEvent(QwkMainWindow *mwin, XEvent *event, int *interval)
{
    if (mwin == nullptr || event == nullptr || mwin->display == nullptr)
        return 0;
    Display *display = mwin->display;
    if (!take_event(display, event)) {
        blink(mwin, interval ? *interval : 0);
        return 0;
    }
    if (interval)
        *interval = 20;
    switch (event->type) {
    case Expose:
        if (event->xexpose.window == mwin->window) {
            // Queued exposures of the widgets are dropped as they repaint.
            if (event->xexpose.count == 0)
                for (Handler handler : kRepaint)
                    handler(mwin, event);
            return 1;
        }
        // A widget uncovered on its own: it repaints and consumes the event.
        for (Handler handler : kRepaint)
            if (handler(mwin, event))
                return 0;
        return 1;
    case MappingNotify: {
        XLock lock;
        XRefreshKeyboardMapping(&event->xmapping);
    }
        base::diagnostic("XRefreshKeyboardMapping on display=%p\n", static_cast<void *>(display));
        return 1;
    default:
        return route(mwin, event);
    }
}

int QWK_Sleep(int *interval, int step, int maximum)
{
    if (interval == nullptr)
        return 0;
    qwk_msleep(*interval);
    long long next = static_cast<long long>(*interval) + step;
    *interval = next < maximum ? static_cast<int>(next) : maximum;
    return *interval;
}

void QWK_ClearAutoQueue(QwkMainWindow *mwin)
{
    if (mwin == nullptr || mwin->display == nullptr)
        return;
    Display *display = mwin->display;
    Window exposed[kExposedWindows];
    int remembered = 0;
    {
        // Let go while an exposure goes through the dispatcher, which takes
        // the lock itself.
        XLock lock;
        // A callback run from an exposure may close the window; its
        // connection is gone then.
        while (mwin->display == display && XEventsQueued(display, QueuedAfterFlush) > 0) {
            XEvent event;
            XPeekEvent(display, &event);
            if (event.type != Expose) {
                XNextEvent(display, &event);
                continue;
            }
            lock.unlock();
            int scratch = 0;
            int returned = QWK_AutoEvent(mwin, &event, &scratch);
            lock.lock();
            if (returned != 1 || event.type != Expose)
                continue;
            Window window = event.xexpose.window;
            bool known = false;
            for (int i = 0; i < remembered; ++i)
                known = known || exposed[i] == window;
            if (!known && remembered < kExposedWindows)
                exposed[remembered++] = window;
        }
    }
    if (mwin->display != display)
        return;
    for (int i = remembered - 1; i >= 0; --i)
        QWK_SendExpose_Ext(display, exposed[i]);
}
