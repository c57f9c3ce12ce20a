// Small window utilities: host name, synthetic exposures, window probes,
// raising, borders, pointer cursors, key translation and the bell.
#include "toolkit/qvl_lock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using qvl_internal::XLock;

// The result of the probe in QWK_IsWindow_Ext. It is global because an X error handler receives no
// pointer to the caller's data.
int qwk_iswindow = 0;

namespace {

constexpr int kHostNameSize = 256;
// Shared by all calls of QWK_HostName without a buffer, so each such call overwrites the name
// returned by the one before.
char host_name_buffer[kHostNameSize];

constexpr int kBellPause = 500;

// Turns the probe's error into a result instead of a message.
int qwk_iswindow_errhandler(Display *, XErrorEvent *)
{
    qwk_iswindow = 0;
    return 0;
}

// The key event's text, at most 32 characters; returns their count.
int lookup(XKeyEvent *event, char *text, KeySym *sym)
{
    XLock lock;
    // XLookupString writes no NUL, so callers must go by the returned count.
    return XLookupString(event, text, 32, sym, nullptr);
}

// Makes one of the toolkit's own cursors the window's, through the toolkit's
// connection, and flushes it.
void define_cursor(Window window, Cursor QwkApp::*cursor)
{
    if (qwk_app == nullptr)
        return;
    XLock lock;
    XDefineCursor(qwk_app->display, window, qwk_app->*cursor);
    XFlush(qwk_app->display);
}

}  // namespace

char *QWK_HostName(char *buffer)
{
    if (buffer == nullptr)
        buffer = host_name_buffer;
    char name[kHostNameSize];
    if (gethostname(name, sizeof name) != 0) {
        std::snprintf(buffer, kHostNameSize, "%s", "unknown");
        return buffer;
    }
    name[sizeof name - 1] = '\0';
    // The resolver's official (canonical) name of this host.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr || found->ai_canonname == nullptr)
        std::snprintf(buffer, kHostNameSize, "%s", "unknown");
    else
        std::snprintf(buffer, kHostNameSize, "%s", found->ai_canonname);
    if (found != nullptr)
        freeaddrinfo(found);
    return buffer;
}

void QWK_SendExpose_Ext(Display *display, Window window)
{
    if (display == nullptr)
        return;
    // The exposed area stays all zero, so a receiver cannot take the part to repaint from it. A
    // count of 0 tells it that no further exposure follows.
    XEvent event{};
    event.xexpose.type = Expose;
    event.xexpose.send_event = True;
    event.xexpose.display = display;
    event.xexpose.window = window;
    event.xexpose.count = 0;
    XLock lock;
    XSendEvent(display, window, True, ExposureMask, &event);
    XFlush(display);
}

int QWK_IsWindow_Ext(Display *display, Window window)
{
    if (display == nullptr)
        return 0;
    XLock lock;
    // Errors of earlier requests arrive first and go to the usual handler:
    // they are not this probe's answer.
    XSync(display, False);
    // Set after the XSync, because the handler can only clear it: it stays 1 unless the request
    // below fails.
    qwk_iswindow = 1;
    XErrorHandler old = XSetErrorHandler(qwk_iswindow_errhandler);
    XWindowAttributes attributes;
    // This call waits for the server's answer, so a failure reaches the handler before the old one
    // is put back on the next line. The attributes themselves are not used.
    XGetWindowAttributes(display, window, &attributes);
    XSetErrorHandler(old);
    return qwk_iswindow;
}

int QWK_IsWindow(Window window) { return qwk_app ? QWK_IsWindow_Ext(qwk_app->display, window) : 0; }

int QWK_IsMapped(Window window)
{
    if (qwk_app == nullptr)
        return 0;
    // Asked first because a request for a window that is gone would raise an X error in the usual
    // handler below.
    if (!QWK_IsWindow(window))
        return 0;
    XLock lock;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(qwk_app->display, window, &attributes))
        return 0;
    // A mapped window with an unmapped ancestor (IsUnviewable) counts as mapped too.
    return attributes.map_state != IsUnmapped ? 1 : 0;
}

int QWK_TopWindow_Ext(Display *display, Window window)
{
    if (display == nullptr || !QWK_IsWindow(window))
        return 0;
    if (QWK_IsMapped(window)) {
        XLock lock;
        XRaiseWindow(display, window);
    } else {
        XLock lock;
        XMapWindow(display, window);
    }
    return 1;
}

int QWK_TopWindow(Window window) { return qwk_app ? QWK_TopWindow_Ext(qwk_app->display, window) : 0; }

void QWK_WindowBorder_Ext(Display *display, Window window, unsigned long pixel)
{
    if (display == nullptr)
        return;
    XLock lock;
    XSetWindowBorder(display, window, pixel);
}

void QWK_SetCursor_Ext(Display *display, Window window, int shape)
{
    if (display == nullptr)
        return;
    XLock lock;
    Cursor cursor = XCreateFontCursor(display, static_cast<unsigned>(shape));
    // Must come before the XFreeCursor: the server keeps the cursor alive for as long as a window
    // uses it.
    XDefineCursor(display, window, cursor);
    // The window keeps its own reference; ours would only pile up.
    XFreeCursor(display, cursor);
    XFlush(display);
}

void QWK_BusyCursor(Window window) { define_cursor(window, &QwkApp::busy_cursor); }

void QWK_InputCursor(Window window) { define_cursor(window, &QwkApp::input_cursor); }

void QWK_NormalCursor_Ext(Display *display, Window window)
{
    if (display == nullptr)
        return;
    XLock lock;
    // The window shows its parent's cursor again.
    XUndefineCursor(display, window);
    XFlush(display);
}

void QWK_NormalCursor(Window window)
{
    if (qwk_app != nullptr)
        QWK_NormalCursor_Ext(qwk_app->display, window);
}

char QWK_GetKey(XKeyEvent *event)
{
    if (event == nullptr || qwk_app == nullptr)
        return 0;
    char text[33];
    // Only a key that gives exactly one character counts; Shift or a longer text returns 0.
    return lookup(event, text, nullptr) == 1 ? text[0] : 0;
}

KeySym QWK_GetKeySym(XKeyEvent *event)
{
    if (event == nullptr || qwk_app == nullptr)
        return NoSymbol;
    char text[33];
    KeySym sym = NoSymbol;
    lookup(event, text, &sym);
    return sym;
}

void QVL_Bell(int times, int volume)
{
    if (qwk_app == nullptr)
        return;
    // The server refuses volumes outside -100..100.
    if (volume > 100)
        volume = 100;
    if (volume < -100)
        volume = -100;
    for (int i = 0; i < times; ++i) {
        // Pauses lie between the rings, so three rings wait twice. The lock is taken only
        // afterwards and dropped at the end of each pass, which leaves the toolkit free during the
        // pause.
        if (i > 0)
            qwk_msleep(kBellPause);
        XLock lock;
        XBell(qwk_app->display, volume);
        // Without the flush the rings could wait in the output buffer and sound together.
        XFlush(qwk_app->display);
    }
}
