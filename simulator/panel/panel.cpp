// The control panel: decker and prism positions, their motion, the shutter
// indicators and the lamps, as check-box buttons and two display fields,
// each made from its field of the instrument's table.
#include "simulator/panel/panel.h"

#include "protocol/version.h"
#include "simulator/instrument/state.h"
#include "simulator/instrument/stderr_lines.h"
#include "util/utils.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

QwkMainWindow mwin;
std::atomic<int32_t> iconified{0};

namespace {

constexpr size_t kFieldCount = std::size(kVornFields);

QwkMenu iqmenu;
// The widget of each field of the table, by the field's index: a display
// field for a position, a check-box button for a flag.
QwkEditWindow field_windows[kFieldCount];
QwkButton buttons[kFieldCount];
XSizeHints hints;
VornPanelLayout layout;

// A window manager ignores an iconify request for a window it has not taken
// over yet, so starting iconified may wait for the first map of the panel.
std::atomic<bool> iconify_pending{false};

// The serial of the panel's exposure after which the menu face was last
// drawn whole (main thread): an exposure of the menu with no greater serial
// was made before the server saw that drawing, so the drawing covers it.
// The server may send it only after the panel's, on a busy machine.
bool menu_drawn = false;
unsigned long menu_drawn_after = 0;

// The number of the request Xlib would send next when vorn_panel_quiet last
// sent what was drawn; another number means more was drawn since. Under the
// toolkit lock.
unsigned long sent_before = 0;

// The main thread, the server thread and the control thread all refresh the
// panel: one at a time. The toolkit lock is taken under it, never the
// reverse (docs/ARCHITECTURE.md has every lock in its order).
std::mutex panel_lock;

// Holds the toolkit lock for one scope, as qvl.h asks of the panel around
// its own Xlib calls and around fields of a record that the dispatcher may be
// drawing. Before the toolkit is open there is no lock to hold (nor anyone
// drawing); held() tells. The lock is not recursive: no toolkit operation
// may be called inside.
class ToolkitLock {
public:
    ToolkitLock() : held_(QWK_Lock(0) == 1) {}
    ~ToolkitLock()
    {
        if (held_)
            QWK_Unlock();
    }
    ToolkitLock(const ToolkitLock &) = delete;
    ToolkitLock &operator=(const ToolkitLock &) = delete;

    bool held() const { return held_; }

private:
    bool held_;
};

// A button shows its flag. Its value is written under the toolkit lock, as
// every field of a record that the dispatcher may be drawing (qvl.h), and
// then drawn.
void show_flag(QwkButton &button, const VornWord &flag)
{
    {
        ToolkitLock lock;
        button.value = read_state(flag);
    }
    QWK_UpdateButton(&button);
}

// A display field shows its position, written under the toolkit lock too.
void show_position(QwkEditWindow &field, const VornWord &position)
{
    {
        ToolkitLock lock;
        itos(field.text, "%d", read_state(position));
    }
    QWK_UpdateEditWindow(&field);
}

// The panel's show hook: redraws the widgets of one part, in the table's
// order (an axis's field, then its buttons, only with full).
void show(VornPart part, bool full)
{
    std::lock_guard<std::mutex> guard(panel_lock);
    // Dark, the unit takes no clicks: every button greyed out.
    if (part == VornPart::power) {
        for (size_t i = 0; i < kFieldCount; ++i)
            if (kVornFields[i].kind == VornKind::flag) {
                if (read_state(power))
                    QWK_EnableButton(&buttons[i]);
                else
                    QWK_DisableButton(&buttons[i], QWK_DISABLED);
            }
        return;
    }
    for (size_t i = 0; i < kFieldCount; ++i) {
        const VornField &f = kVornFields[i];
        if (f.part != part)
            continue;
        if (f.kind == VornKind::position)
            show_position(field_windows[i], *f.word);
        else if (f.kind == VornKind::flag && full)
            show_flag(buttons[i], *f.word);
    }
}

}  // namespace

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

    // The widgets of the fields the panel shows, in the table's order: the
    // two display fields, then the buttons (the order of the button list).
    char text[16];
    for (size_t i = 0; i < kFieldCount; ++i) {
        const VornField &f = kVornFields[i];
        int32_t x = l.column[f.column], y = l.row[f.row];
        if (f.kind == VornKind::position) {
            QWK_CreateAutoEdit(&mwin, &field_windows[i], x, y, l.w, l.h, itos(text, "%d", read_state(*f.word)),
                               QWK_CONFIRM, nullptr);
            QWK_DisableEditWindow(&field_windows[i], QWK_DISABLED);
        } else if (f.kind == VornKind::flag) {
            QWK_CreateAutoDButton(&mwin, &buttons[i], x, y, l.w, l.h, f.label, app->green, cb_button);
            buttons[i].value = read_state(*f.word);
        }
    }
    vorn_show_through(show);
}

void vorn_panel_iconify(void)
{
    // The flag follows the window's real state. Mapped already (no window
    // manager, or one that was quick): ask for the icon now; the window
    // manager's unmap sets the flag, and without one the panel stays visible
    // and refreshed. Not mapped yet: ask once the window manager maps it.
    XWindowAttributes a{};
    bool mapped = false;
    {
        ToolkitLock lock;
        if (lock.held())
            mapped = XGetWindowAttributes(mwin.display, mwin.window, &a) && a.map_state != IsUnmapped;
    }
    if (mapped) {
        iconified.store(0);
        QWK_IconifyMainWindow(&mwin);
    } else {
        iconified.store(1);
        iconify_pending.store(true);
    }
}

void update_decker(int full) { show(VornPart::decker, full); }

void update_prism(int full) { show(VornPart::prism, full); }

int cb_button(void *widget)
{
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s(%p)\n", "cb_button", widget);
    vorn_stderr(line, static_cast<size_t>(n));
    auto *button = static_cast<QwkButton *>(widget);
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (button != &buttons[i] || kVornFields[i].kind != VornKind::flag)
            continue;
        int32_t shown;
        {
            ToolkitLock lock;
            shown = button->value;
        }
        write_state(*kVornFields[i].word, !shown);
        show(kVornFields[i].part, true);
        break;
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
    ToolkitLock lock;
    if (!lock.held())
        return;
    for (int k = 1; k <= 3; ++k)
        XDrawString(mwin.display, mwin.window, mwin.gfc.gc, l.g / 2, l.row[k] + read_state(PXh), labels[k - 1],
                    static_cast<int>(std::strlen(labels[k - 1])));
    for (int k = 1; k <= 4; ++k)
        XDrawLine(mwin.display, mwin.window, mwin.gfc.gc, 3, l.row[k] - l.t, l.column[3] + l.w, l.row[k] - l.t);
}

int vorn_panel_connection(void)
{
    ToolkitLock lock;
    return lock.held() && mwin.display != nullptr ? ConnectionNumber(mwin.display) : -1;
}

bool vorn_panel_quiet(void)
{
    ToolkitLock lock;
    if (!lock.held() || mwin.display == nullptr)
        return true;
    Display *display = mwin.display;
    if (XQLength(display) > 0)
        return false;
    // Flushing reads the connection too (a system call even when nothing
    // waits to go out): only when something was drawn.
    if (NextRequest(display) == sent_before)
        return true;
    bool none = XEventsQueued(display, QueuedAfterFlush) == 0;
    sent_before = NextRequest(display);
    return none;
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
            menu_drawn = true;
            menu_drawn_after = event->xexpose.serial;
        } else if (event->xexpose.count == 0 && event->xexpose.window == iqmenu.window &&
                   !(menu_drawn && event->xexpose.serial <= menu_drawn_after)) {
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
