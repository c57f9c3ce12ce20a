// Main windows, their window-manager properties, placement and child windows.
#include "base/stderr_writer.h"
#include "toolkit/qvl_core_internal.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_window_internal.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

using qvl_internal::XLock;

namespace {

// Window-tree walks stop here even if the server kept answering.
constexpr int kMaxDepth = 64;

// A window size as X takes it: X refuses windows without area, and the
// protocol carries sizes in 16 bits.
unsigned int extent(int n) { return n < 1 ? 1u : n > 65535 ? 65535u : static_cast<unsigned int>(n); }

// Ancestor of window whose parent is the root (window itself when it has no
// frame), walking up through display. Stops at an unknown window.
Window outermost_frame(Display *display, Window window)
{
    // The walk starts at window itself, so one whose parent is already the root comes back
    // unchanged. read_frame relies on that to recognise a window without a frame.
    Window current = window;
    for (int i = 0; i < kMaxDepth; ++i) {
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        // A zero result means the server could not answer for current, for instance because the
        // window is gone. The highest window reached so far is then the answer.
        if (!XQueryTree(display, current, &root, &parent, &children, &n))
            return current;
        // Xlib allocates the child list on each successful query, though only the parent is wanted
        // here. Without the XFree every level of the walk would leak one; the pointer is null when
        // there are no children.
        if (children)
            XFree(children);
        // The parent is None only when current is the root itself, so a call on the root window
        // also ends here.
        if (parent == root || parent == None)
            return current;
        current = parent;
    }
    return current;
}

// Must run before anything locks or walks the list. Null entries stand for an empty list, which
// dispatch_list checks for before it reads the first entry. Old contents are overwritten, not
// freed, so the list must not be in use.
void init_list(QwkList *list)
{
    list->entries = nullptr;
    list->count = 0;
    list->capacity = 0;
    pthread_mutex_init(&list->lock, nullptr);
}

// No thread may hold or wait for the list's lock at this point, since destroying a mutex in use is
// undefined. Afterwards the list needs init_list again before it can be locked.
void release_list(QwkList *list)
{
    pthread_mutex_destroy(&list->lock);
    std::free(list->entries);
    list->entries = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Appends mwin to qwk_app->main_windows. Caller holds the toolkit lock.
void register_window(QwkMainWindow *mwin)
{
    int n = 0;
    while (qwk_app->main_windows && qwk_app->main_windows[n])
        ++n;
    auto *grown = static_cast<QwkMainWindow **>(std::calloc(n + 2, sizeof(QwkMainWindow *)));
    if (grown == nullptr) {
        base::diagnostic("%s(): out of memory\n", "QWK_OpenMainWindow_Ext");
        return;
    }
    for (int i = 0; i < n; ++i)
        grown[i] = qwk_app->main_windows[i];
    grown[n] = mwin;
    std::free(qwk_app->main_windows);
    qwk_app->main_windows = grown;
}

// Guards align, whose switch has no default: another code would leave x and y at 0 there.
bool is_alignment(long code)
{
    return code == QWK_RIGHTOF || code == QWK_LEFTOF || code == QWK_BELOW || code == QWK_ABOVE;
}

// O: the window itself; A: its outermost frame; ox: the window's offset in
// its frame, taken as the frame's border width (0 when it has no frame).
long align(long code, const XWindowAttributes &o, const XWindowAttributes &a, int ox, int w, int h)
{
    // The result is a packed position for a new window of w by h, meant to be fed back through
    // qwk_GetXY. The differences o.height - a.height and o.width - a.width are zero or negative
    // for a frame larger than its window, so adding them shortens the usable screen by the size of
    // the decoration.
    const int sw = qwk_app->width, sh = qwk_app->height;
    int x = 0, y = 0;
    switch (code) {
    case QWK_RIGHTOF:
        x = a.x + a.width;
        y = a.y;
        break;
    case QWK_LEFTOF:
        // The new window is expected to get a frame like this one, so both side borders are taken
        // off along with its width. With the frame at x 500, an offset of 4 and w 200, x becomes
        // 500 - 8 - 200 = 292.
        x = a.x - 2 * ox - w;
        y = a.y;
        // When the new window would run off the bottom, the lower edges are lined up instead of
        // the upper ones. On a screen 1000 high, with a window of 400 in a frame of 430 at y 300
        // and h 700, 1000 exceeds 970, so y becomes 300 + 400 - 700 = 0.
        if (y + h > sh + (o.height - a.height))
            y = a.y + o.height - h;
        break;
    case QWK_BELOW:
    case QWK_ABOVE:
        x = a.x;
        // Left edges are lined up unless that would pass the right side of the screen; then the
        // right edges are, again allowing for two side borders.
        if (x + w > sw + (o.width - a.width))
            x = a.x + a.width - 2 * ox - w;
        // Below starts right under the frame. Above leaves room for the new window's own
        // decoration as well: with a frame at y 500 that is 30 higher than its window, and h 200,
        // y is 500 - 30 - 200 = 270.
        y = code == QWK_BELOW ? a.y + a.height : a.y + (o.height - a.height) - h;
        break;
    }
    return QWK_CalcPosition(x, y);
}

// Reads the window and its outermost frame through display; takes the lock.
void read_frame(Display *display, Window window, XWindowAttributes *o, XWindowAttributes *a, int *ox)
{
    *o = XWindowAttributes{};
    *a = XWindowAttributes{};
    // Held across all the queries, so that other users of the lock cannot come between the reading
    // of the window and that of its frame. outermost_frame takes no lock and depends on this one.
    XLock lock;
    XGetWindowAttributes(display, window, o);
    Window frame = outermost_frame(display, window);
    if (frame == window) {
        *a = *o;
        *ox = 0;
    } else {
        XGetWindowAttributes(display, frame, a);
        *ox = o->x;
    }
}

// The window's name (its title) from title, through a text property.
void set_name(Display *display, Window window, const char *title)
{
    XTextProperty name{};
    qwk_FillTextProperty(&name, title);
    XLock lock;
    if (name.value) {
        XSetWMName(display, window, &name);
        XFree(name.value);
    }
}

}  // namespace

namespace qvl_internal {

Window create_widget_window(Display *display, Window parent, int x, int y, int width, int height, int border,
                            unsigned long border_pixel, unsigned long background, long mask)
{
    XLock lock;
    Window window = XCreateSimpleWindow(display, parent, x, y, extent(width), extent(height),
                                        border > 0 ? static_cast<unsigned>(border) : 0u, border_pixel, background);
    if (mask != 0)
        XSelectInput(display, window, mask);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

}  // namespace qvl_internal

Window QWK_OpenMainWindow(QwkMainWindow *mwin, long position, int width, int height, XSizeHints *hints,
                          const char *title, const char *icon_title, int fixed)
{
    if (mwin == nullptr || qwk_app == nullptr)
        return 0;
    Display *display;
    {
        XLock lock;
        display = XOpenDisplay(qwk_app->display_name);
    }
    if (display == nullptr)
        return 0;
    return QWK_OpenMainWindow_Ext(display, mwin, position, width, height, hints, title, icon_title, fixed);
}

Window QWK_OpenMainWindow_Ext(Display *display, QwkMainWindow *mwin, long position, int width, int height,
                              XSizeHints *hints, const char *title, const char *icon_title, int fixed)
{
    if (display == nullptr || mwin == nullptr || qwk_app == nullptr)
        return 0;
    mwin->display = display;
    mwin->screen = qwk_app->screen;
    mwin->colormap = qwk_app->colormap;
    mwin->gfc = qwk_app->gfc;
    init_list(&mwin->edits);
    init_list(&mwin->buttons);
    init_list(&mwin->menus);
    init_list(&mwin->leds);
    mwin->background = qwk_app->grey;

    int x = 0, y = 0;
    qwk_GetXY(position, &x, &y, width, height, 0);
    {
        XLock lock;
        XSetWindowAttributes attributes{};
        unsigned long mask = CWBackPixel | CWBorderPixel;
        attributes.background_pixel = mwin->background;
        attributes.border_pixel = qwk_app->black;
        if (qwk_app->local_colormap) {
            attributes.colormap = qwk_app->colormap;
            mask |= CWColormap;
        }
        mwin->window = XCreateWindow(display, qwk_app->root, x, y, extent(width), extent(height), 2, CopyFromParent,
                                     InputOutput, CopyFromParent, mask, &attributes);
    }

    XSizeHints own{};
    if (hints == nullptr)
        hints = &own;
    hints->x = x;
    hints->y = y;
    hints->width = width;
    hints->height = height;
    if (fixed) {
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        hints->flags = PPosition | PSize | PMinSize | PMaxSize;
    } else {
        hints->flags = PPosition | PSize;
    }
    mwin->width = width;
    mwin->height = height;
    QWK_SetWMProperties_Ext(display, mwin->window, title, icon_title, hints);

    XLock lock;
    XSelectInput(display, mwin->window, fixed ? ExposureMask : ExposureMask | StructureNotifyMask);
    XMapRaised(display, mwin->window);
    register_window(mwin);
    XSync(display, False);
    return mwin->window;
}

Window QVL_OpenMainWindow(QwkMainWindow *mwin, long position, int width, int height, XSizeHints *hints,
                          const char *title, const char *icon_title, int fixed)
{
    Window id = QWK_OpenMainWindow(mwin, position, width, height, hints, title, icon_title, fixed);
    if (id != 0)
        QVL_InterceptWMclose(mwin->display, mwin->window);
    return id;
}

Window QVL_OpenMainWindow_Ext(Display *display, QwkMainWindow *mwin, long position, int width, int height,
                              XSizeHints *hints, const char *title, const char *icon_title, int fixed)
{
    Window id = QWK_OpenMainWindow_Ext(display, mwin, position, width, height, hints, title, icon_title, fixed);
    if (id != 0)
        QVL_InterceptWMclose(mwin->display, mwin->window);
    return id;
}

// Replaces the window's whole WM_PROTOCOLS list with this one atom, so a protocol announced
// earlier is dropped.
void QVL_InterceptWMclose(Display *display, Window window)
{
    if (display == nullptr || qwk_app == nullptr)
        return;
    XLock lock;
    XSetWMProtocols(display, window, &qvl_wmDeleteMessage, 1);
}

// Destroys the window and gives up its resources, then takes mwin out of the toolkit's lists. The
// mwin structure itself is not freed and remains the caller's.
void QWK_CloseMainWindow(QwkMainWindow *mwin)
{
    if (mwin == nullptr)
        return;
    // A null display marks a window already closed, so a second call ends here and does not
    // destroy the list mutexes again.
    if (mwin == nullptr || mwin->display == nullptr)
        return;
    {
        XLock lock;
        Display *display = mwin->display;
        XDestroyWindow(display, mwin->window);
        // The context QWK_CreateGfC made for this window dies with it.
        if (mwin->gfc.gc != nullptr && mwin->gfc.gc != qwk_app->gfc.gc) {
            // Has to happen while the connection is still open, hence before XCloseDisplay.
            // Falling back to the shared context leaves mwin without a dangling one.
            qvl_internal::free_gfc(display, mwin->gfc);
            mwin->gfc = qwk_app->gfc;
        }
        // A connection of the window's own ends with it. The toolkit's connection serves other
        // windows, so there the destruction is merely flushed out to the server.
        if (display != qwk_app->display)
            XCloseDisplay(display);
        else
            XFlush(display);
        mwin->display = nullptr;
    }
    // Called after the lock's block has ended, because this function takes the toolkit lock
    // itself.
    QVL_RemoveMainWindow(mwin);
}

// Frees the widget lists and unregisters mwin, without touching the X window. Call it once per
// opened window, as the list mutexes are destroyed here; QWK_CloseMainWindow already includes it.
void QVL_RemoveMainWindow(QwkMainWindow *mwin)
{
    if (mwin == nullptr)
        return;
    release_list(&mwin->edits);
    release_list(&mwin->buttons);
    release_list(&mwin->menus);
    release_list(&mwin->leds);

    XLock lock;
    QwkMainWindow **list = qwk_app->main_windows;
    if (list == nullptr)
        return;
    for (int i = 0; list[i]; ++i) {
        if (list[i] == mwin) {
            // Moves the later entries down by one, closing null included: A, B, C, null without B
            // becomes A, C, null, null. The array keeps its size, and register_window counts up to
            // the first null.
            for (int j = i; list[j]; ++j)
                list[j] = list[j + 1];
            return;
        }
    }
}

void QWK_IconifyMainWindow(QwkMainWindow *mwin)
{
    if (mwin == nullptr)
        return;
    if (mwin->display == nullptr)
        return;
    XLock lock;
    XIconifyWindow(mwin->display, mwin->window, mwin->screen);
    XFlush(mwin->display);
}

void QWK_SetMainWindowBackground(QwkMainWindow *mwin, int r, int g, int b)
{
    if (mwin == nullptr)
        return;
    if (mwin->display == nullptr)
        return;
    XColor colour{};
    colour.red = static_cast<unsigned short>((r & 0xff) * 256);
    colour.green = static_cast<unsigned short>((g & 0xff) * 256);
    colour.blue = static_cast<unsigned short>((b & 0xff) * 256);
    colour.flags = DoRed | DoGreen | DoBlue;
    XLock lock;
    if (!XAllocColor(qwk_app->display, qwk_app->colormap, &colour)) {
        base::diagnostic("%s(): cannot allocate colour %d,%d,%d\n", "QWK_SetMainWindowBackground", r, g, b);
        return;
    }
    mwin->background = colour.pixel;
    XSetWindowBackground(mwin->display, mwin->window, colour.pixel);
}

void QWK_SelectInput(QwkMainWindow *mwin, long mask)
{
    if (mwin == nullptr)
        return;
    if (mwin->display != nullptr)
        QWK_SelectInput_Ext(mwin->display, mwin->window, mask);
}

void QWK_SelectInput_Ext(Display *display, Window window, long mask)
{
    XLock lock;
    XSelectInput(display, window, mask);
}

void QWK_SetMainWindowHints(QwkMainWindow *mwin, XSizeHints *hints, int min_width, int max_width, int min_height,
                            int max_height)
{
    if (mwin == nullptr || hints == nullptr)
        return;
    if (hints == nullptr || mwin->display == nullptr)
        return;
    hints->min_width = min_width;
    hints->max_width = max_width;
    hints->min_height = min_height;
    hints->max_height = max_height;
    hints->flags = PPosition | PSize | PMinSize | PMaxSize;
    XLock lock;
    XSetWMNormalHints(mwin->display, mwin->window, hints);
}

// On success property->value is memory from Xlib that the caller must release with XFree. On
// failure the property is zeroed, so callers test value before using it. Null text is treated as
// an empty string.
void qwk_FillTextProperty(XTextProperty *property, const char *text)
{
    if (property == nullptr)
        return;
    char *list[1] = {const_cast<char *>(text ? text : "")};
    XLock lock;
    if (!XStringListToTextProperty(list, 1, property))
        *property = XTextProperty{};
}

void QWK_SetWMProperties_Ext(Display *display, Window window, const char *title, const char *icon_title,
                             XSizeHints *hints)
{
    set_name(display, window, title);
    XTextProperty icon{};
    qwk_FillTextProperty(&icon, icon_title);
    XLock lock;
    if (icon.value) {
        XSetWMIconName(display, window, &icon);
        XFree(icon.value);
    }
    if (hints)
        XSetWMNormalHints(display, window, hints);
}

void QWK_SetMainWindowProperties(QwkMainWindow *mwin, const char *title, const char *icon_title, XSizeHints *hints)
{
    if (mwin == nullptr)
        return;
    if (mwin->display != nullptr)
        QWK_SetWMProperties_Ext(mwin->display, mwin->window, title, icon_title, hints);
}

void QWK_SetMainWindowName(QwkMainWindow *mwin, const char *title)
{
    if (mwin == nullptr)
        return;
    if (mwin->display == nullptr)
        return;
    set_name(mwin->display, mwin->window, title);
}

// Packs a point into one number that qwk_GetXY splits again: x 100, y 50 gives 1600100, whose
// remainder by 32000 is 100 and whose quotient is 50. This needs x between 0 and 31999 and y not
// negative.
long QWK_CalcPosition(int x, int y) { return static_cast<long>(y) * 32000 + x; }

void qwk_GetXY(long position, int *x, int *y, int width, int height, int half)
{
    int ignored_x, ignored_y;
    x = x ? x : &ignored_x;
    y = y ? y : &ignored_y;
    if (position < QWK_TOPLEFT || position > QWK_BOTTOMRIGHT) {
        *x = static_cast<int>(position % 32000);
        *y = static_cast<int>(position / 32000);
        return;
    }
    // Without the toolkit there is no screen to place on.
    const int sw = qwk_app ? qwk_app->width : 0, sh = qwk_app ? qwk_app->height : 0;
    int w = sw, x0 = 0;
    if (4 * sh < 3 * sw) {  // wider than 4:3: two halves side by side
        w = sw / 2;
        x0 = half * w;
    }
    const int left = x0, centre = x0 + (w - width - 12) / 2, right = x0 + w - width - 12;
    const int top = 0, middle = (sh - height - 35) / 2, bottom = sh - height - 35;
    switch (position) {
    case QWK_TOPLEFT:
        *x = left;
        *y = top;
        break;
    case QWK_TOPCENTER:
        *x = centre;
        *y = top;
        break;
    case QWK_TOPRIGHT:
        *x = right;
        *y = top;
        break;
    case QWK_MIDLEFT:
        *x = left;
        *y = middle;
        break;
    case QWK_CENTER:
        *x = centre;
        *y = middle;
        break;
    case QWK_MIDRIGHT:
        *x = right;
        *y = middle;
        break;
    case QWK_BOTTOMLEFT:
        *x = left;
        *y = bottom;
        break;
    case QWK_BOTTOMCENTER:
        *x = centre;
        *y = bottom;
        break;
    default:
        *x = right;
        *y = bottom;
        break;  // QWK_BOTTOMRIGHT
    }
}

long QWK_AlignWithParent(QwkMainWindow *mwin, long alignment, int width, int height)
{
    if (mwin == nullptr || mwin->display == nullptr || qwk_app == nullptr)
        return QWK_TOPLEFT;
    if (!is_alignment(alignment)) {
        base::diagnostic("%s(): unknown alignment '%d'\n", "QWK_AlignWithParent", static_cast<int>(alignment));
        return QWK_TOPLEFT;
    }
    if (mwin->display == nullptr)
        return QWK_TOPLEFT;
    XWindowAttributes o, a;
    int ox = 0;
    read_frame(mwin->display, mwin->window, &o, &a, &ox);
    return align(alignment, o, a, ox, width, height);
}

long QWK_AlignWithWindow(Window window, long alignment, int width, int height)
{
    if (qwk_app == nullptr)
        return QWK_TOPLEFT;
    if (!is_alignment(alignment)) {
        base::diagnostic("%s(): unknown alignment '%d'\n", "QWK_AlignWithWindow", static_cast<int>(alignment));
        return QWK_TOPLEFT;
    }
    XWindowAttributes o, a;
    int ox = 0;
    read_frame(qwk_app->display, window, &o, &a, &ox);
    return align(alignment, o, a, ox, width, height);
}

Window QWK_CreateSimpleWindow(QwkMainWindow *mwin, int x, int y, int width, int height, unsigned long background)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateSimpleWindow_Ext(mwin->display, mwin->window, x, y, width, height, background);
}

Window QWK_CreateSimpleWindow_Ext(Display *display, Window parent, int x, int y, int width, int height,
                                  unsigned long background)
{
    if (display == nullptr)
        return 0;
    return qvl_internal::create_widget_window(display, parent, x, y, width, height, 1, qwk_app->black, background, 0);
}

Window QWK_CreateArea(QwkMainWindow *mwin, int x, int y, int width, int height, unsigned long colour)
{
    if (mwin == nullptr)
        return 0;
    if (mwin->display == nullptr)
        return 0;
    return qvl_internal::create_widget_window(mwin->display, mwin->window, x, y, width, height, 0, colour, colour, 0);
}

namespace {

// Position of window relative to the root, walking up through display.
void root_position(Display *display, Window window, int *x, int *y)
{
    XLock lock;
    // Coordinates from XGetWindowAttributes are relative to the parent, so they are summed level
    // by level. A window at 4,24 in a frame at 100,50 gives 104,74. If a query fails on the way,
    // the sum so far stands.
    Window current = window;
    for (int i = 0; i < kMaxDepth; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, current, &attributes))
            return;
        *x += attributes.x;
        *y += attributes.y;
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &n))
            return;
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            return;
        current = parent;
    }
}

}  // namespace

// Gives 0,0 when there is no toolkit or the window cannot be read. Either output may be null.
void QWK_GetRootPos(Window window, int *x, int *y)
{
    int rx = 0, ry = 0;
    if (qwk_app != nullptr)
        root_position(qwk_app->display, window, &rx, &ry);
    if (x)
        *x = rx;
    if (y)
        *y = ry;
}

void QWK_GetRootSize(Window window, int *width, int *height)
{
    XWindowAttributes attributes{};
    if (qwk_app != nullptr) {
        XLock lock;
        // The size reported is that of the outermost frame, decoration included, rather than that
        // of the window itself.
        Window frame = outermost_frame(qwk_app->display, window);
        if (!XGetWindowAttributes(qwk_app->display, frame, &attributes))
            attributes = XWindowAttributes{};
    }
    if (width)
        *width = attributes.width;
    if (height)
        *height = attributes.height;
}

void QWK_GetGeometry(Window window, int *x, int *y, int *width, int *height)
{
    QWK_GetRootPos(window, x, y);
    QWK_GetRootSize(window, width, height);
}

void QWK_ResizeMainWindow(QwkMainWindow *mwin, int width, int height)
{
    if (mwin->display != nullptr)
        QWK_ResizeWindow_Ext(mwin->display, mwin->window, width, height);
}

void QWK_ResizeWindow_Ext(Display *display, Window window, int width, int height)
{
    if (display == nullptr)
        return;
    XLock lock;
    // X raises an error for a zero size, so extent turns 0 or less into 1.
    XResizeWindow(display, window, extent(width), extent(height));
}

void QWK_MoveResizeMainWindow(QwkMainWindow *mwin, long position, int width, int height)
{
    if (mwin->display == nullptr)
        return;
    int x = 0, y = 0;
    // The new size enters into the placement: QWK_BOTTOMRIGHT, for one, depends on the width and
    // height about to be set.
    qwk_GetXY(position, &x, &y, width, height, 0);
    XLock lock;
    XMoveResizeWindow(mwin->display, mwin->window, x, y, extent(width), extent(height));
}
