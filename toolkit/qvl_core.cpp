// The toolkit's base: its own display connection, standard colours, default
// font context, cursors, error handlers, the toolkit lock and text drawing.
#include "base/sleep.h"
#include "base/stderr_writer.h"
#include "toolkit/qvl_core_internal.h"
#include "toolkit/qvl_lock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps one record for the whole toolkit, reached through qwk_app, and nearly everything else here
// reads it. QVL_OpenLib fills it in a fixed order: connection, error handlers, lock, screen data,
// colours, then the default font context, which already needs the lock and the root window. A
// record whose display is null marks a failed opening; QVL_CloseLib ignores it and the next
// QVL_OpenLib frees it. The text and line functions take the toolkit lock themselves, while the
// qvl_internal helpers leave locking to their callers.
QwkApp *qwk_app = nullptr;
Atom qvl_wmDeleteMessage = None;
// Second copies of the pixels in the record, written together with it by qwk_AllocStdColors, so
// drawing code can use a colour without going through qwk_app. They mean nothing before a
// successful opening.
unsigned long black, white, grey, lgrey, red, green, blue, yellow;

namespace {

// The library reports itself as version 4.080.
constexpr int kMajor = 4;
// Both numbers are printed in hexadecimal: 128 is 0x80, so "v%x.%03x" gives v4.080.
constexpr int kMinor = 128;

// Standard colours that hold a copy of another colour's pixel rather than a
// cell of their own; QVL_CloseLib must not free those a second time.
constexpr unsigned kCopiedAntique = 1, kCopiedBeige = 2, kCopiedBrown = 4, kCopiedOrange = 8;
// Describes the last run of qwk_AllocStdColors; QVL_CloseLib reads it to decide which pixels to
// free.
unsigned copied_colours = 0;

// Returning lets the program carry on after a failed request, where Xlib's default handler would
// end it. Requests are buffered, so the report may come well after the call that caused it; the
// serial and request code tell which one it was.
int qwk_error_handler(Display *display, XErrorEvent *error)
{
    char text[1024];
    text[0] = '\0';
    XGetErrorText(display, error->error_code, text, sizeof text);
    base::diagnostic("qwk_error_handler (v%x.%03x) on display=%p\n"
                     "\ttype=%d\n"
                     "\tserial=%ld\n"
                     "\terror_code=%d\n"
                     "\trequest_code=%d\n"
                     "\tminor_code=%d\n"
                     "\terror_text=%s\n",
                     kMajor, kMinor, static_cast<void *>(display), error->type, static_cast<long>(error->serial),
                     error->error_code, error->request_code, error->minor_code, text);
    return 0;
}

// Xlib does not expect an I/O error handler to return, since the connection is gone. The process
// ends with status 0, so a parent process cannot tell this from a normal exit.
[[noreturn]] int qwk_fatal_error_handler(Display *display)
{
    base::diagnostic("qvllib-v%x.%03x: fatal error-condition on X-Display=%p\n", kMajor, kMinor,
                     static_cast<void *>(display));
    std::fflush(stderr);
    std::exit(0);
}

// The standard assertion report, kept in release builds too: a program built
// against another library version must not run on.
void check_version(int version)
{
    // The lowest four bits are ignored: 0x4080 to 0x408f all shift to 0x408 and pass, while 0x4090
    // gives 0x409 and aborts.
    if ((static_cast<unsigned>(version) >> 4) == (0x4080u >> 4))
        return;
    base::diagnostic("%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, __FILE__, __LINE__,
                     "QVL_OpenLib", "(version>>4)==(0x4080>>4)");
    std::fflush(stderr);
    std::abort();
}

// One named colour; false when it cannot be allocated.
bool alloc_named(QwkApp *app, const char *name, XColor *screen)
{
    XColor exact;
    return XAllocNamedColor(app->display, app->colormap, name, screen, &exact) != 0;
}

// A named colour 5 % darker on screens deeper than 8 bits; white when it
// cannot be had. copied tells whether white was used.
unsigned long alloc_darkened(QwkApp *app, const char *name, bool *copied)
{
    XColor screen;
    *copied = true;
    if (!alloc_named(app, name, &screen))
        return app->white;
    // With 8 bits or fewer, cells are scarce, so the named colour is used as it is and no second,
    // darker cell is requested.
    if (app->depth <= 8) {
        *copied = false;
        return screen.pixel;
    }
    XColor dark{};
    // X colour components run from 0 to 65535; a full 65535 becomes 62258, the fraction being cut
    // off. The result is below the input, so it cannot overflow the short.
    dark.red = static_cast<unsigned short>(static_cast<float>(screen.red) * 0.95f);
    dark.green = static_cast<unsigned short>(static_cast<float>(screen.green) * 0.95f);
    dark.blue = static_cast<unsigned short>(static_cast<float>(screen.blue) * 0.95f);
    dark.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(app->display, app->colormap, &dark))
        return app->white;
    *copied = false;
    return dark.pixel;
}

// Gives the private colormap the first cells of the default one, in order,
// so that windows using either map show the same colours there.
void copy_first_cells(QwkApp *app, Colormap from)
{
    int cells = DefaultVisual(app->display, app->screen)->map_entries;
    // The limit matches the size of the array below; a visual with fewer entries copies just those
    // it has.
    if (cells > 32)
        cells = 32;
    if (cells <= 0)
        return;
    XColor colours[32];
    for (int i = 0; i < cells; ++i) {
        colours[i] = XColor{};
        colours[i].pixel = static_cast<unsigned long>(i);
        colours[i].flags = DoRed | DoGreen | DoBlue;
    }
    XQueryColors(app->display, from, colours, cells);
    // Allocation in ascending order is what tends to keep each colour at its old index. Results
    // are not checked, so a cell that cannot be had is simply passed over.
    for (int i = 0; i < cells; ++i)
        XAllocColor(app->display, app->colormap, &colours[i]);
}

}  // namespace

namespace qvl_internal {

bool font_name(char *buf, size_t size, const char *family, const char *weight, int pixels)
{
    int n = std::snprintf(buf, size, "-*-%s-%s-r-*-*-%d-*-*-*-*-*-*-*", family ? family : "", weight ? weight : "",
                          pixels);
    // snprintf returns the length the full name needs without its terminator, so a result equal to
    // size already means it was cut. The buffer is then emptied so that no caller can load a font
    // by half a name.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            buf[0] = '\0';
        return false;
    }
    return true;
}

// Takes no lock, because draw_button calls it while already holding one; other callers must hold
// the lock too. Without a font the width is 0, which still lets a layout be computed.
int measure_text(QwkGfC gfc, const char *text, int length)
{
    if (gfc.font == nullptr || length <= 0)
        return 0;
    return XTextWidth(gfc.font, text, length);
}

// Each half is tested on its own, since a context can have a GC but no font when even the fallback
// font failed to load.
void free_gfc(Display *display, QwkGfC gfc)
{
    if (gfc.font)
        XFreeFont(display, gfc.font);
    if (gfc.gc)
        XFreeGC(display, gfc.gc);
}

}  // namespace qvl_internal

using qvl_internal::text_length;
using qvl_internal::XLock;

// Gives 0 as soon as one of the eight basic colours fails, leaving the earlier ones allocated and
// stored. The four softer colours never cause failure, as each has a substitute. QVL_OpenLib may
// call this twice, the second time on a private colormap.
int qwk_AllocStdColors(QwkApp *app)
{
    struct Fixed {
        const char *name;
        unsigned long *field;
        unsigned long *module;
    };
    const Fixed fixed[] = {
        {"white", &app->white, &white},     {"black", &app->black, &black},    {"grey", &app->grey, &grey},
        {"lightgrey", &app->lgrey, &lgrey}, {"red", &app->red, &red},          {"green", &app->green, &green},
        {"blue", &app->blue, &blue},        {"yellow", &app->yellow, &yellow},
    };
    // Cleared on each run, so that substitutes noted in a first, failed pass do not stop cells
    // from being freed later.
    copied_colours = 0;
    for (const Fixed &c : fixed) {
        XColor screen;
        if (!alloc_named(app, c.name, &screen))
            return 0;
        *c.field = screen.pixel;
        *c.module = screen.pixel;
    }
    bool copied = false;
    app->antique = alloc_darkened(app, "AntiqueWhite", &copied);
    copied_colours |= copied ? kCopiedAntique : 0;
    app->beige = alloc_darkened(app, "beige", &copied);
    copied_colours |= copied ? kCopiedBeige : 0;

    XColor screen;
    if (alloc_named(app, "brown", &screen)) {
        app->brown = screen.pixel;
    } else {
        app->brown = app->grey;
        copied_colours |= kCopiedBrown;
    }
    if (alloc_named(app, "orange", &screen)) {
        app->orange = screen.pixel;
    } else {
        // Brown may itself be a copy of grey by now, in which case orange, brown and grey share
        // one pixel and both copy bits are set.
        app->orange = app->brown;
        copied_colours |= kCopiedOrange;
    }
    return 1;
}

QwkApp *QVL_OpenLib(const char *name, int version)
{
    check_version(version);
    // A record left behind by a failed opening holds nothing but memory.
    if (qwk_app != nullptr && qwk_app->display == nullptr)
        std::free(qwk_app);
    auto *app = static_cast<QwkApp *>(std::calloc(1, sizeof(QwkApp)));
    // Published before the opening has succeeded, because QWK_CreateGfC_Ext and the lock work
    // through qwk_app. Callers must go by the returned pointer, not by qwk_app being set.
    qwk_app = app;
    if (app == nullptr)
        return nullptr;
    if (name == nullptr)
        name = "";
    // A longer name would have to be cut, and a cut name may well name
    // another display.
    if (std::strlen(name) >= sizeof app->display_name)
        return nullptr;
    std::snprintf(app->display_name, sizeof app->display_name, "%s", name);
    app->display = XOpenDisplay(app->display_name);
    if (app->display == nullptr)
        return nullptr;
    // Installed before anything can fail on the server, so that an error while
    // setting up is reported like any other instead of ending the process.
    XSetErrorHandler(qwk_error_handler);
    XSetIOErrorHandler(qwk_fatal_error_handler);
    // Must come before the default font context is created below, which takes this lock. The
    // attributes are the default ones, so a thread holding the lock must not take it again.
    pthread_mutex_init(&app->lock, nullptr);

    Display *display = app->display;
    app->screen = DefaultScreen(display);
    app->root = RootWindow(display, app->screen);
    app->colormap = DefaultColormap(display, app->screen);
    app->depth = DefaultDepth(display, app->screen);
    app->width = DisplayWidth(display, app->screen);
    app->height = DisplayHeight(display, app->screen);

    if (qwk_AllocStdColors(app)) {
        app->local_colormap = 0;
    } else {
        app->local_colormap = 1;
        base::diagnostic("%s(): create local colormap\n", "QVL_OpenLib");
        Colormap shared = app->colormap;
        // Moves the cells this client got in the failed first pass to the new map and releases
        // them in the shared one, so other programs get them back.
        app->colormap = XCopyColormapAndFree(display, shared);
        if (app->colormap == 0) {
            base::diagnostic("%s(): create local colormap failed\n", "QVL_OpenLib");
            XCloseDisplay(display);
            // Marks the record as failed: QVL_CloseLib then leaves it alone instead of closing the
            // connection a second time.
            app->display = nullptr;
            return nullptr;
        }
        copy_first_cells(app, shared);
        if (!qwk_AllocStdColors(app)) {
            base::diagnostic("%s(): create local colormap failed\n", "QVL_OpenLib");
            XCloseDisplay(display);
            app->display = nullptr;
            return nullptr;
        }
    }

    const char *family = std::getenv("QWKFONT");
    app->gfc = QWK_CreateGfC_Ext(display, family ? family : "courier", "bold", 18);
    app->busy_cursor = XCreateFontCursor(display, XC_watch);
    app->input_cursor = XCreateFontCursor(display, XC_pencil);
    app->main_windows = static_cast<QwkMainWindow **>(std::calloc(1, sizeof(QwkMainWindow *)));
    qvl_wmDeleteMessage = XInternAtom(display, "WM_DELETE_WINDOW", False);
    return app;
}

// No thread may hold or wait for the toolkit lock or use a widget at this point, as the lock and
// the record both go away. Server resources are released first, while the connection is still
// open.
void QVL_CloseLib(int free_colours)
{
    QwkApp *app = qwk_app;
    if (app == nullptr || app->display == nullptr)
        return;
    Display *display = app->display;
    if (free_colours) {
        // A colour that fell back to another one has no cell of its own; it
        // is skipped so that no cell is freed twice (nor black or white).
        const struct {
            unsigned long pixel;
            unsigned copied_bit;
        } colours[] = {
            {app->grey, 0},
            {app->lgrey, 0},
            {app->red, 0},
            {app->green, 0},
            {app->blue, 0},
            {app->yellow, 0},
            {app->brown, kCopiedBrown},
            {app->orange, kCopiedOrange},
            {app->antique, kCopiedAntique},
            {app->beige, kCopiedBeige},
        };
        // Room for every row of the table. If only orange was a substitute, its row is skipped and
        // n ends at 9.
        unsigned long pixels[10];
        int n = 0;
        for (const auto &c : colours)
            if ((copied_colours & c.copied_bit) == 0)
                pixels[n++] = c.pixel;
        XFreeColors(display, app->colormap, pixels, n, 0);
    }
    // The default colormap belongs to the screen and is left alone; only a private one is freed.
    if (app->local_colormap)
        XFreeColormap(display, app->colormap);
    qvl_internal::free_gfc(display, app->gfc);
    XFreeCursor(display, app->busy_cursor);
    XFreeCursor(display, app->input_cursor);
    XCloseDisplay(display);
    pthread_mutex_destroy(&app->lock);
    std::free(app->main_windows);
    std::free(app);
    qwk_app = nullptr;
}

// Has to follow QVL_OpenLib, which installs its own handler and would replace an earlier one.
// Gives the previous handler so that the caller can put it back; null also means that there is no
// toolkit yet.
XIOErrorHandler QWK_SetFatalErrorHandler(XIOErrorHandler handler)
{
    if (qwk_app == nullptr)
        return nullptr;
    XLock lock;
    return XSetIOErrorHandler(handler);
}

// With 0 it waits without limit, with a positive ms it polls for about that long, and with a
// negative one it tries once without sleeping. A result of 1 must be matched by one QWK_Unlock;
// after 0 the lock is not held.
int QWK_Lock(int ms)
{
    if (qwk_app == nullptr)
        return 0;
    if (ms == 0) {
        pthread_mutex_lock(&qwk_app->lock);
        return 1;
    }
    int step = 20;
    // The step grows with the square root, so long waits poll less often: 100 ms gives steps of
    // 20, while 10000 ms gives steps of 100.
    if (ms > 0)
        step = qwk_max(20, static_cast<int>(std::sqrt(static_cast<double>(ms))));
    long left = ms;
    for (;;) {
        if (pthread_mutex_trylock(&qwk_app->lock) == 0)
            return 1;
        if (left > 0)
            qwk_msleep(step);
        // For 100 ms, left goes 80, 60, 40, 20, 0; at 0 there is one more try without a sleep,
        // then -20 ends the loop. That makes six tries and five sleeps.
        left -= step;
        if (left < 0)
            return 0;
    }
}

void QWK_Unlock()
{
    if (qwk_app != nullptr)
        pthread_mutex_unlock(&qwk_app->lock);
}

void qwk_msleep(int ms) { base::sleep_ms(ms); }

int qwk_max(int a, int b) { return a > b ? a : b; }
int qwk_min(int a, int b) { return a < b ? a : b; }

// The caller owns the GC and the font and must not hold the toolkit lock. The GC is made for the
// root window, so it suits drawables of the same screen and depth.
QwkGfC QWK_CreateGfC_Ext(Display *display, const char *family, const char *weight, int size)
{
    if (display == nullptr || qwk_app == nullptr)
        return QwkGfC{};
    QwkGfC gfc{nullptr, nullptr};
    if (display == nullptr)
        return gfc;
    char name[128];
    bool fits = qvl_internal::font_name(name, sizeof name, family, weight, size);

    XLock lock;
    gfc.gc = XCreateGC(display, qwk_app->root, 0, nullptr);
    int screen = DefaultScreen(display);
    XSetForeground(display, gfc.gc, BlackPixel(display, screen));
    XSetBackground(display, gfc.gc, WhitePixel(display, screen));
    XFontStruct *font = fits ? XLoadQueryFont(display, name) : nullptr;
    if (font == nullptr) {
        // Text must still show (and measure) with some font.
        if (fits)
            base::diagnostic("%s(): font '%s' not found, using 'fixed'\n", "QWK_CreateGfC_Ext", name);
        else
            base::diagnostic("%s(): font name too long, using 'fixed'\n", "QWK_CreateGfC_Ext");
        font = XLoadQueryFont(display, "fixed");
    }
    // If not even "fixed" loads, the GC keeps the server's default font and gfc.font stays null,
    // so text can be drawn but measures 0.
    if (font != nullptr)
        XSetFont(display, gfc.gc, font->fid);
    gfc.font = font;
    return gfc;
}

QwkGfC QWK_CreateGfC(QwkMainWindow *mwin, const char *family, const char *weight, int size)
{
    if (mwin == nullptr)
        return QwkGfC{};
    QwkGfC gfc = QWK_CreateGfC_Ext(mwin->display, family, weight, size);
    // The window and the caller now share the same handles, so they must be freed only once.
    mwin->gfc = gfc;
    return gfc;
}

int QWK_TextWidth_Ext(QwkGfC gfc, const char *text)
{
    if (text == nullptr || text[0] == '\0' || gfc.font == nullptr)
        return 0;
    XLock lock;
    return qvl_internal::measure_text(gfc, text, text_length(text));
}

int QWK_TextWidth(QwkMainWindow *mwin, const char *text) { return mwin ? QWK_TextWidth_Ext(mwin->gfc, text) : 0; }

// Measures the ink of this very text, not the line height of the font: "a" gives less than "Ag",
// and an empty text gives 0. Use it with care for spacing lines evenly.
int QWK_TextHeight_Ext(QwkGfC gfc, const char *text)
{
    if (text == nullptr || gfc.font == nullptr)
        return 0;
    XLock lock;
    int direction = 0, ascent = 0, descent = 0;
    XCharStruct overall{};
    XTextExtents(gfc.font, text, text_length(text), &direction, &ascent, &descent, &overall);
    return overall.ascent + overall.descent;
}

int QWK_TextHeight(QwkMainWindow *mwin, const char *text) { return mwin ? QWK_TextHeight_Ext(mwin->gfc, text) : 0; }

// y is the baseline, so most of the text lies above it. The colour is whatever foreground the
// window's GC has at the moment. The request is only buffered here and shows once Xlib flushes its
// output.
void QWK_DrawString(QwkMainWindow *mwin, int x, int y, const char *text)
{
    if (mwin == nullptr || mwin->display == nullptr || text == nullptr)
        return;
    XLock lock;
    XDrawString(mwin->display, mwin->window, mwin->gfc.gc, x, y, text, text_length(text));
}

void QWK_DrawLine(QwkMainWindow *mwin, int x1, int y1, int x2, int y2)
{
    if (mwin == nullptr || mwin->display == nullptr)
        return;
    XLock lock;
    XDrawLine(mwin->display, mwin->window, mwin->gfc.gc, x1, y1, x2, y2);
}
