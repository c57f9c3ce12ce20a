// LEDs: windows whose background shows a lamp, blinking while the main
// window is idle and repainted when it is exposed.
#include "toolkit/qvl_internal.h"

#include <X11/Xlib.h>

using qvl_internal::ListLock;
using qvl_internal::XLock;

namespace {

constexpr int kBlinkPeriod = 600;

} // namespace

void QWK_BlinkLed(QwkLed *led, int elapsed_ms)
{
    if (led == nullptr)
        return;
    if (!(led->state & (QWK_BLINK | QWK_BLINK_BG)))
        return;
    led->countdown -= elapsed_ms;
    if (led->countdown > 0)
        return;
    led->state ^= QWK_BLINK_ON;
    QWK_UpdateLed(led);
    led->countdown = kBlinkPeriod;
}

void QWK_UpdateLed(QwkLed *led)
{
    if (led == nullptr)
        return;
    unsigned long wanted = (led->state & QWK_BLINK_ON) ? led->on_color : led->off_color;
    // An unchanged lamp costs no request; a record without a connection has
    // nothing to paint.
    if (wanted == led->pixel || led->display == nullptr)
        return;
    XLock lock;
    led->pixel = wanted;
    XSetWindowBackground(led->display, led->window, wanted);
    XClearWindow(led->display, led->window);
}

int qwk_HandleAutoLed(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr)
        return 0;
    if (mwin->leds.entries == nullptr || event->type != Expose)
        return 0;
    ListLock guard(&mwin->leds);
    for (QwkListEntry *e = mwin->leds.entries; e != nullptr && e->widget != nullptr; ++e) {
        auto *led = static_cast<QwkLed *>(e->widget);
        if (led->mwin != nullptr && led->mwin->window == event->xany.window)
            QWK_UpdateLed(led);
    }
    return 0;
}
