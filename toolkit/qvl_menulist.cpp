// What every kind of menu shares: the record's start and its registration
// as an automatic menu, and the list window that every kind opens (its
// texts, placement on the screen, drawing, pointer tracking and removal).
#include "toolkit/qvl_core_internal.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_menulist_internal.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

using qvl_internal::menu_count;
using qvl_internal::MenuTexts;
using qvl_internal::text_length;
using qvl_internal::XLock;

namespace {

// Length of an entry text; a record filled by hand may lack the NUL.
int entry_length(const char *text) { return static_cast<int>(strnlen(text, QWK_MENU_TEXT)); }

// Background in state 0, yellow when busy, light grey otherwise.
unsigned long face_colour(const QwkMenu *menu)
{
    if (menu->state == 0)
        return menu->background;
    return menu->state == QWK_BUSY ? qwk_app->yellow : qwk_app->lgrey;
}

bool is_entry(const QwkMenu *menu, int row) { return row >= 0 && row < menu_count(menu); }

bool choosable(const QwkMenu *menu, int row)
{
    return is_entry(menu, row) && (menu->entries[row].flags & (QWK_DISABLED | QWK_SEPARATOR)) == 0;
}

// One row in its plain or highlighted look. Caller holds the toolkit lock.
void draw_row(Window list, const QwkMenu *menu, const MenuTexts *texts, int row, bool highlighted, unsigned long colour)
{
    Display *display = menu->display;
    GC gc = menu->gfc.gc;
    if (highlighted) {
        XSetForeground(display, gc, colour);
        XSetBackground(display, gc, black);
    } else {
        bool disabled = (menu->entries[row].flags & QWK_DISABLED) != 0;
        XSetForeground(display, gc, disabled ? grey : black);
        XSetBackground(display, gc, colour);
    }
    const char *text = texts->text[row] ? texts->text[row] : "";
    XDrawImageString(display, list, gc, 3, (row + 1) * menu->height - 4, text, text_length(text));
}

}  // namespace

namespace qvl_internal {

MenuTexts::~MenuTexts() { std::free(block); }

Window new_menu(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, unsigned long background, int x, int y,
                int width, int height, int border, long mask, int kind)
{
    if (!start_widget(mwin, menu, parent, gfc, x, y, width, height, border, background, mask))
        return 0;
    menu->background = background;
    menu->kind = kind;
    menu->count = 0;
    menu->selected = 0;
    menu->state = 0;
    menu->options = 0;
    menu->title[0] = '\0';
    menu->placeholder[0] = '\0';
    return menu->window;
}

int menu_count(const QwkMenu *menu)
{
    if (menu->count < 0)
        return 0;
    return menu->count > QWK_MENU_ENTRIES ? QWK_MENU_ENTRIES : menu->count;
}

bool menu_texts(const QwkMenu *menu, bool dashes, MenuTexts *texts)
{
    std::free(texts->block);
    texts->block = static_cast<char *>(std::malloc(kMenuTextBlock));
    texts->count = 0;
    if (texts->block == nullptr)
        return false;
    int count = menu_count(menu);
    int longest = 0;
    for (int i = 0; i < count; ++i) {
        int n = entry_length(menu->entries[i].text);
        longest = n > longest ? n : longest;
    }
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const QwkMenuEntry &entry = menu->entries[i];
        // Room for the longest text, the mark and the NUL.
        char line[QWK_MENU_TEXT + 3];
        int n = entry_length(entry.text);
        std::memcpy(line, entry.text, static_cast<size_t>(n));
        line[n] = '\0';
        if (dashes && entry.flags == QWK_SEPARATOR) {
            qwk_extend(line, '-', longest);
        } else if (entry.flags & QWK_CHECKED) {
            qwk_extend(line, ' ', longest);
            std::memcpy(line + longest, " *", 3);
        }
        // 64 texts of at most 66 bytes always fit; should the block ever be
        // too small, the remaining texts are cut rather than written past it.
        char *out = texts->block + used;
        size_t room = kMenuTextBlock - used;
        size_t len = std::strlen(line);
        if (room == 0) {
            texts->text[i] = texts->block + kMenuTextBlock - 1;
            continue;
        }
        if (len >= room)
            len = room - 1;
        std::memcpy(out, line, len);
        out[len] = '\0';
        texts->text[i] = out;
        used += len + 1;
    }
    texts->text[count] = texts->block + (used < kMenuTextBlock ? used : kMenuTextBlock - 1);
    texts->count = count;
    return true;
}

bool menu_view(const QwkMenu *menu, bool dashes, MenuView *view)
{
    if (!menu_texts(menu, dashes, &view->texts))
        return false;
    view->width = menu->width;
    view->row = menu->height;
    view->placement = menu->selected < -1 ? -1 : menu->selected;
    view->background = menu->background;
    return true;
}

int menu_text_width(QwkGfC gfc, const MenuTexts *texts)
{
    int widest = 0;
    for (int i = 0; i < texts->count; ++i) {
        int w = QWK_TextWidth_Ext(gfc, texts->text[i]) + 6;
        widest = w > widest ? w : widest;
    }
    return widest;
}

int menu_coord(long long value)
{
    if (value < -32768)
        return -32768;
    return value > 32767 ? 32767 : static_cast<int>(value);
}

void paint_face(const QwkMenu *menu, const char *text)
{
    XSetWindowBackground(menu->display, menu->window, face_colour(menu));
    XClearWindow(menu->display, menu->window);
    if (text == nullptr)
        return;
    XSetForeground(menu->display, menu->gfc.gc, black);
    XDrawString(menu->display, menu->window, menu->gfc.gc, 3, menu->height - 4, text, entry_length(text));
}

int run_list(QwkMenu *menu, int x, int y, int width, MenuView *view, unsigned long colour)
{
    MenuTexts *texts = &view->texts;
    int height = menu_coord(static_cast<long long>(texts->count) * view->row + 2);
    Window list = qwk_create_pop(menu, x, y, width, height, colour);
    qwk_draw_pop(list, menu, texts, colour);
    int chosen = qwk_handle_pop(list, menu, width, texts, colour);
    qwk_remove_pop(list, menu, texts);
    return chosen;
}

}  // namespace qvl_internal

void qwk_UpdateMenuList(QwkMainWindow *mwin, QwkMenu *menu, QwkCallback callback, int add)
{
    if (mwin == nullptr || menu == nullptr)
        return;
    qvl_internal::update_list(&mwin->menus, menu, callback, add);
}

// Text already at or beyond length is left as it is: "abc" padded with '-' to 5 becomes "abc--",
// while padding it to 2 changes nothing.
char *qwk_extend(char *text, char c, int length)
{
    int n = text_length(text);
    while (n < length)
        text[n++] = c;
    text[n] = '\0';
    return text;
}

Window qwk_create_pop(QwkMenu *menu, int x, int y, int width, int height, unsigned long colour)
{
    Display *display = menu->display;
    XLock lock;
    // A list past an edge of the screen is moved inside it, and the pointer
    // goes along so that it stays over the same row.
    if (y < 0) {
        XWarpPointer(display, None, None, 0, 0, 0, 0, 0, 1 - y);
        y = 1;
    }
    int over = y + height - qwk_app->height;
    if (over > 0) {
        XWarpPointer(display, None, None, 0, 0, 0, 0, 0, -(over + 1));
        y -= over;
    }
    if (x < 0) {
        XWarpPointer(display, None, None, 0, 0, 0, 0, -x, 0);
        x = 1;
    }
    over = x + width - qwk_app->width;
    if (over > 0) {
        XWarpPointer(display, None, None, 0, 0, 0, 0, -(over + 1), 0);
        x -= over;
    }
    Window list = XCreateSimpleWindow(display, qwk_app->root, x, y, static_cast<unsigned>(width > 0 ? width : 1),
                                      static_cast<unsigned>(height > 0 ? height : 1), 1, black, colour);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, list, CWOverrideRedirect, &attributes);
    XSelectInput(display, list, ButtonReleaseMask | Button1MotionMask);
    XMapRaised(display, list);
    // Drop-down lists may be left with the pointer: a release beside them
    // closes them without a choice.
    Window confine = menu->kind == QWK_DROPMENU ? None : list;
    XGrabPointer(display, list, False, PointerMotionMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, confine,
                 None, CurrentTime);
    return list;
}

void qwk_draw_pop(Window list, QwkMenu *menu, const MenuTexts *texts, unsigned long colour)
{
    XLock lock;
    int highlighted = menu->kind == QWK_DROPMENU ? -1 : menu->selected;
    for (int i = 0; i < texts->count; ++i)
        draw_row(list, menu, texts, i, i == highlighted, colour);
    XSetBackground(menu->display, menu->gfc.gc, colour);
    XSync(menu->display, False);
}

int qwk_handle_pop(Window list, QwkMenu *menu, int width, const MenuTexts *texts, unsigned long colour)
{
    const int count = texts->count;
    int height, initial;
    {
        XLock lock;
        height = menu->height;
        initial = menu->kind == QWK_DROPMENU ? count : menu->selected;
    }
    if (height <= 0)
        return -1;
    int current = initial;
    for (;;) {
        XEvent event;
        if (!QWK_WaitEvent_Ext(menu->display, &event, 50))
            return -1;
        if (event.type == ButtonRelease) {
            if (event.xbutton.button == Button1)
                break;
            continue;
        }
        if (event.type != MotionNotify || event.xmotion.window != list)
            continue;
        int mx = event.xmotion.x;
        int my = event.xmotion.y;
        int row = my / height;
        if (my < 0 || my > static_cast<long long>(count) * height || mx < 0 || mx > width)
            row = initial;
        if (row == current)
            continue;
        XLock lock;
        if (is_entry(menu, current) && current < count)
            draw_row(list, menu, texts, current, false, colour);
        if (choosable(menu, row) && row < count)
            draw_row(list, menu, texts, row, true, colour);
        XFlush(menu->display);
        current = row;
    }
    XLock lock;
    return choosable(menu, current) && current < count ? current : -1;
}

void qwk_remove_pop(Window list, QwkMenu *menu, MenuTexts *texts)
{
    {
        XLock lock;
        XSetForeground(menu->display, menu->gfc.gc, black);
        XDestroyWindow(menu->display, list);
        XSync(menu->display, False);
    }
    std::free(texts->block);
    texts->block = nullptr;
    texts->count = 0;
}
