// The control panel: decker and prism positions, their motion, the shutter
// indicators and the lamps, as check-box buttons and two display fields.
#include "simulator/panel/panel.h"

#include "simulator/instrument/state.h"
#include "util/utils.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>

QwkMainWindow mwin;
std::atomic<int32_t> iconified{0};

namespace {

QwkMenu iqmenu;
QwkEditWindow dewin, prwin;
QwkButton dpbut, dmbut, ppbut, pmbut, sobut, scbut, hcbut, nebut, hebut;
XSizeHints hints;
VornPanelLayout layout;

// A window manager ignores an iconify request for a window it has not taken
// over yet, so starting iconified may wait for the first map of the panel.
std::atomic<bool> iconify_pending{false};

// Set once the panel exists; the hooks do nothing before (or without) it.
std::atomic<bool> built{false};
// The server thread and the main thread both refresh the panel: one at a time.
std::mutex panel_lock;

// Which flag each button shows, and the hook that redraws it.
struct ButtonFlag {
    QwkButton *button;
    VornWord *flag;
    void (*refresh)();
};

void refresh_decker() { update_decker(1); }
void refresh_prism() { update_prism(1); }

const ButtonFlag kButtons[] = {
    {&dpbut, &decker_plus, refresh_decker}, {&dmbut, &decker_minus, refresh_decker},
    {&ppbut, &prism_plus, refresh_prism},   {&pmbut, &prism_minus, refresh_prism},
    {&sobut, &shutter_open, update_shutter}, {&scbut, &shutter_closed, update_shutter},
    {&hcbut, &lamp_hc, update_lamps},       {&nebut, &lamp_neon, update_lamps},
    {&hebut, &lamp_hear, update_lamps},
};

// A button shows its flag. Its value is written under the toolkit lock, as
// every field of a record that the dispatcher may be drawing (qvl.h), and
// then drawn.
void show_flag(QwkButton &button, const VornWord &flag)
{
    QWK_Lock(0);
    button.value = read_state(flag);
    QWK_Unlock();
    QWK_UpdateButton(&button);
}

void update_axis(QwkEditWindow &field, const VornWord &position, int full, QwkButton &plus,
                 const VornWord &plus_flag, QwkButton &minus, const VornWord &minus_flag)
{
    if (!built.load())
        return;
    std::lock_guard<std::mutex> guard(panel_lock);
    QWK_Lock(0);
    itos(field.text, "%d", read_state(position));
    QWK_Unlock();
    QWK_UpdateEditWindow(&field);
    if (full) {
        show_flag(plus, plus_flag);
        show_flag(minus, minus_flag);
    }
}

} // namespace

VornPanelLayout vorn_panel_layout(int32_t p)
{
    VornPanelLayout l{};
    l.d = (p - 14) / 2;
    l.t = p / 3;
    l.g = l.d + 10;
    l.w = 6 * l.d + 60;
    l.h = p + 4;
    l.pitch = l.h + 2 * l.t;
    l.x1 = 8 * l.g;
    l.x2 = l.x1 + l.w + l.g;
    l.x3 = l.x2 + l.w + l.g;
    for (int k = 1; k <= 4; ++k)
        l.row[k] = 2 + k * l.pitch;
    l.width = l.x3 + l.w + l.g / 2;
    l.height = l.row[4] + l.h + l.g / 2;
    return l;
}

namespace {

// X carries coordinates as signed 16-bit numbers and refuses a window whose
// size with its border (2 pixels each side for the panel) is beyond this.
constexpr int32_t kXLargest = 32767;

bool layout_fits(const VornPanelLayout &l)
{
    bool sizes = l.w > 0 && l.h > 0 && l.g > 0 && l.width > 0 && l.height > 0;
    // The window's far edges bound every widget, label and line inside it.
    return sizes && l.width + 4 <= kXLargest && l.height + 4 <= kXLargest && l.x3 + l.w <= kXLargest &&
           l.row[4] + l.h <= kXLargest;
}

} // namespace

int32_t vorn_panel_largest_height(void)
{
    // Every length grows with the height: the last one that fits is the limit.
    static const int32_t largest = [] {
        int32_t p = 18;
        while (layout_fits(vorn_panel_layout(p + 1)))
            ++p;
        return p;
    }();
    return largest;
}

int vorn_panel_check(int32_t pxh)
{
    int32_t largest = vorn_panel_largest_height();
    if (pxh >= 1 && pxh <= largest && layout_fits(vorn_panel_layout(pxh)))
        return 0;
    std::fprintf(stderr, "%s: font height %d does not give a usable panel (use -h 1 to %d)\n", VORNSIM_NAME,
                 pxh, largest);
    return 1;
}

void vorn_build_panel(QwkApp *app, int32_t position, const char *font)
{
    int32_t p = read_state(PXh);
    layout = vorn_panel_layout(p);
    const VornPanelLayout &l = layout;
    char title[64];
    std::snprintf(title, sizeof title, "%s (v%s)", VORNSIM_NAME, VORNSIM_VERSION);
    QWK_OpenMainWindow(&mwin, position, l.width, l.height, &hints, title, VORNSIM_NAME, 1);
    QWK_SelectInput(&mwin, KeyPressMask | ExposureMask | StructureNotifyMask);
    QWK_CreateGfC(&mwin, font, "bold", p);

    QWK_CreateDropMenu(&mwin, &iqmenu, 3, 2, l.w, l.h, "File");
    QWK_AddMenuEntry(&iqmenu, "Exit", 0);

    char text[16];
    QWK_CreateAutoEdit(&mwin, &dewin, l.x1, l.row[1], l.w, l.h, itos(text, "%d", read_state(decker)),
                       QWK_CONFIRM, nullptr);
    QWK_DisableEditWindow(&dewin, QWK_DISABLED);
    QWK_CreateAutoEdit(&mwin, &prwin, l.x1, l.row[2], l.w, l.h, itos(text, "%d", read_state(prism)),
                       QWK_CONFIRM, nullptr);
    QWK_DisableEditWindow(&prwin, QWK_DISABLED);

    // The motion buttons start off; the others show their flag.
    struct { QwkButton *button; int x, y; const char *label; int32_t value; } buttons[] = {
        {&dpbut, l.x3, l.row[1], "+", 0},
        {&dmbut, l.x2, l.row[1], "-", 0},
        {&ppbut, l.x3, l.row[2], "+", 0},
        {&pmbut, l.x2, l.row[2], "-", 0},
        {&sobut, l.x2, l.row[3], "O", read_state(shutter_open)},
        {&scbut, l.x3, l.row[3], "C", read_state(shutter_closed)},
        {&hcbut, l.x1, l.row[4], "H-C", read_state(lamp_hc)},
        {&nebut, l.x2, l.row[4], "Neon", read_state(lamp_neon)},
        {&hebut, l.x3, l.row[4], "HeAr", read_state(lamp_hear)},
    };
    for (auto &b : buttons) {
        QWK_CreateAutoDButton(&mwin, b.button, b.x, b.y, l.w, l.h, b.label, app->green, cb_button);
        b.button->value = b.value;
    }
    built.store(true);
}

void vorn_panel_iconify(void)
{
    // The flag follows the window's real state. Mapped already (no window
    // manager, or one that was quick): ask for the icon now; the window
    // manager's unmap sets the flag, and without one the panel stays visible
    // and refreshed. Not mapped yet: ask once the window manager maps it.
    XWindowAttributes a{};
    bool mapped = false;
    if (QWK_Lock(0) == 1) {
        mapped = XGetWindowAttributes(mwin.display, mwin.window, &a) && a.map_state != IsUnmapped;
        QWK_Unlock();
    }
    if (mapped) {
        iconified.store(0);
        QWK_IconifyMainWindow(&mwin);
    } else {
        iconified.store(1);
        iconify_pending.store(true);
    }
}

void update_decker(int full)
{
    update_axis(dewin, decker, full, dpbut, decker_plus, dmbut, decker_minus);
}

void update_prism(int full)
{
    update_axis(prwin, prism, full, ppbut, prism_plus, pmbut, prism_minus);
}

void update_shutter(void)
{
    if (!built.load())
        return;
    std::lock_guard<std::mutex> guard(panel_lock);
    show_flag(sobut, shutter_open);
    show_flag(scbut, shutter_closed);
}

void update_lamps(void)
{
    if (!built.load())
        return;
    std::lock_guard<std::mutex> guard(panel_lock);
    show_flag(hcbut, lamp_hc);
    show_flag(nebut, lamp_neon);
    show_flag(hebut, lamp_hear);
}

int cb_button(void *widget)
{
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s(%p)\n", "cb_button", widget);
    vorn_stderr(line, static_cast<size_t>(n));
    auto *button = static_cast<QwkButton *>(widget);
    for (const auto &b : kButtons) {
        if (b.button == button) {
            QWK_Lock(0);
            int32_t shown = button->value;
            QWK_Unlock();
            write_state(*b.flag, !shown);
            b.refresh();
            break;
        }
    }
    QWK_ReleaseButton(button);
    return 0;
}

void handle_iqmenu(void)
{
    if (QWK_HandleMenu(&iqmenu) == 0)
        write_state(done, 1);
}

void redraw_text(void)
{
    const VornPanelLayout &l = layout;
    const char *labels[] = {"Decker", "Prism", "Shutter"};
    if (QWK_Lock(0) != 1)
        return;
    for (int k = 1; k <= 3; ++k)
        XDrawString(mwin.display, mwin.window, mwin.gfc.gc, l.g / 2, l.row[k] + read_state(PXh), labels[k - 1],
                    static_cast<int>(std::strlen(labels[k - 1])));
    for (int k = 1; k <= 4; ++k)
        XDrawLine(mwin.display, mwin.window, mwin.gfc.gc, 3, l.row[k] - l.t, l.x3 + l.w, l.row[k] - l.t);
    QWK_Unlock();
}

void vorn_panel_event(XEvent *event)
{
    switch (event->type) {
    case KeyPress:
        if (event->xkey.window == mwin.window && QWK_GetKey(&event->xkey) == 'Q')
            write_state(done, 1);
        break;
    case ButtonPress:
        if (event->xbutton.button == Button1 && event->xbutton.window == iqmenu.window)
            handle_iqmenu();
        break;
    case Expose:
        if (event->xexpose.count == 0 && event->xexpose.window == mwin.window) {
            // The menu face is drawn whole here: its own queued exposures,
            // which happened before, need no second drawing.
            XEvent covered;
            while (QWK_CheckWindowEvent(&mwin, iqmenu.window, ExposureMask, &covered)) {
            }
            QWK_UpdateMenu(&iqmenu);
            redraw_text();
        } else if (event->xexpose.count == 0 && event->xexpose.window == iqmenu.window) {
            QWK_UpdateMenu(&iqmenu);  // uncovered on its own
        }
        break;
    case UnmapNotify:
        if (event->xunmap.window == mwin.window)
            iconified.store(1);
        break;
    case MapNotify:
        if (event->xmap.window != mwin.window)
            break;
        iconified.store(0);
        if (iconify_pending.exchange(false))
            QWK_IconifyMainWindow(&mwin);
        break;
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
    case ReparentNotify:
    case ConfigureNotify:
        break;
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "unknown event '%d'", event->type);
        adebug(VORNSIM_NAME, text);
        int n = std::snprintf(text, sizeof text, "unknown event '%d'\n", event->type);
        vorn_stderr(text, static_cast<size_t>(n));
        break;
    }
    }
}
