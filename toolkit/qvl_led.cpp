// LEDs: windows whose background shows a lamp, blinking while the main
// window is idle and repainted when it is exposed.
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>

using qvl_internal::RecordLock;

namespace {

// Shows the lamp the state asks for. An unchanged lamp costs no request; a
// record without a connection has nothing to paint. Caller holds the toolkit
// lock (a RecordLock).
void draw_led(QwkLed *led, bool drawable)
{
    unsigned long wanted = (led->state & QWK_BLINK_ON) ? led->on_color : led->off_color;
    if (wanted == led->pixel || led->display == nullptr || !drawable)
        return;
    led->pixel = wanted;
    XSetWindowBackground(led->display, led->window, wanted);
    XClearWindow(led->display, led->window);
}

// The main window's exposure repaints the LEDs in it; never consumed.
bool led_exposed(const XEvent *event, QwkLed *led)
{
    if (led->mwin != nullptr && led->mwin->window == event->xany.window)
        QWK_UpdateLed(led);
    return false;
}

}  // namespace

void QWK_BlinkLed(QwkLed *led, int elapsed_ms)
{
    if (led == nullptr)
        return;
    RecordLock lock;
    qvl_internal::blink_step(led, elapsed_ms, lock.drawable(), draw_led);
}

void QWK_UpdateLed(QwkLed *led)
{
    if (led == nullptr)
        return;
    RecordLock lock;
    draw_led(led, lock.drawable());
}

int qwk_HandleAutoLed(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr || event->type != Expose)
        return 0;
    return qvl_internal::dispatch_list<QwkLed>(&mwin->leds, event, led_exposed, nullptr);
}
