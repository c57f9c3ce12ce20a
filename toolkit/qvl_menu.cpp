// Menus: the drop-down kind (constructors, face and list), the entries of
// every kind, dispatch by kind, enabling and disabling, and the automatic
// handler that the dispatcher asks about presses on registered menus.
#include "toolkit/qvl_internal.h"
#include "toolkit/qvl_menu_internal.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

using qvl_internal::ListLock;
using qvl_internal::XLock;

namespace {

constexpr long kMenuMask = kQwkMenuMask;

// Copies text (null: empty) into a 64-character field, cutting it to 63.
void copy_text(char (&field)[64], const char *text)
{
    std::snprintf(field, sizeof field, "%s", text ? text : "");
}

// What a press on an automatic menu does: open the list, keep the choice,
// then let the callback (which runs without the list lock) or the face show it.
void press_menu(QwkMenu *menu, QwkCallback callback, ListLock *lock)
{
    int chosen = QWK_HandleMenu(menu);
    if (chosen == -1)
        return;
    menu->selected = chosen;
    if (callback) {
        lock->unlock();
        callback(menu);
        lock->lock();
    } else {
        QWK_UpdateMenu(menu);
    }
}

} // namespace

// ---- Construction ---------------------------------------------------------------

Window qwk_new_menu(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc,
                    unsigned long background, int x, int y, int width, int height, int border,
                    long mask, int kind)
{
    if (mwin == nullptr || menu == nullptr || mwin->display == nullptr)
        return 0;
    menu->mwin = mwin;
    menu->display = mwin->display;
    menu->gfc = gfc;
    menu->background = background;
    Window window;
    {
        XLock lock;
        window = XCreateSimpleWindow(menu->display, parent, x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height),
                                     static_cast<unsigned>(border > 0 ? border : 0),
                                     qwk_app->black, menu->background);
        XSelectInput(menu->display, window, mask);
        XMapRaised(menu->display, window);
        // The window exists for the server, and so for the toolkit's own
        // connection, once the constructor returns (a flush alone does not
        // order requests of two connections).
        XSync(menu->display, False);
    }
    menu->window = window;
    menu->kind = kind;
    menu->x = x;
    menu->y = y;
    menu->width = width;
    menu->height = height;
    menu->count = 0;
    menu->selected = 0;
    menu->state = 0;
    menu->options = 0;
    menu->title[0] = '\0';
    menu->placeholder[0] = '\0';
    return window;
}

Window QWK_CreateDropMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc,
                              int x, int y, int width, int height, const char *title)
{
    Window window = qwk_new_menu(mwin, menu, parent, gfc, qwk_app ? qwk_app->beige : 0, x, y, width,
                                 height, 1, kMenuMask, QWK_DROPMENU);
    if (window != 0)
        copy_text(menu->title, title);
    return window;
}

Window QWK_CreateDropMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width,
                          int height, const char *title)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateDropMenu_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height, title);
}

Window QWK_CreateAutoDrop_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc,
                              int x, int y, int width, int height, const char *title,
                              QwkCallback callback)
{
    Window window = QWK_CreateDropMenu_Ext(mwin, menu, parent, gfc, x, y, width, height, title);
    if (window == 0)
        return 0;
    menu->options = QWK_AUTO;
    QWK_SelectInput_Ext(mwin->display, window, kMenuMask);
    qwk_UpdateMenuList(mwin, menu, callback, 1);
    return window;
}

Window QWK_CreateAutoDrop(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width,
                          int height, const char *title, QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoDrop_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height, title,
                                  callback);
}

// ---- Entries ---------------------------------------------------------------------

int QWK_AddMenuEntry(QwkMenu *menu, const char *text, int flags)
{
    if (menu == nullptr)
        return -1;
    int index = qwk_menu_count(menu);
    if (index >= QWK_MENU_ENTRIES) {
        std::fprintf(stderr, "%s(): menu is full (%d entries)\n", "QWK_AddMenuEntry",
                     QWK_MENU_ENTRIES);
        return -1;
    }
    copy_text(menu->entries[index].text, text);
    menu->entries[index].flags = flags;
    menu->count = index + 1;
    return index;
}

int QWK_RemMenuEntry(QwkMenu *menu, int index)
{
    if (menu == nullptr)
        return -1;
    int count = qwk_menu_count(menu);
    if (index < 0 || index >= count)
        return -1;
    for (int i = index; i < count - 1; ++i)
        menu->entries[i] = menu->entries[i + 1];
    menu->count = count - 1;
    return 0;
}

void QWK_CheckMenu(QwkMenu *menu, int index, int on)
{
    if (menu == nullptr)
        return;
    if (index < 0 || index >= qwk_menu_count(menu))
        return;
    if (on)
        menu->entries[index].flags |= QWK_CHECKED;
    else
        menu->entries[index].flags &= ~QWK_CHECKED;
}

// ---- Dispatch by kind -------------------------------------------------------------

int QWK_HandleMenu(QwkMenu *menu)
{
    // Rows are found by dividing by the row height.
    if (menu == nullptr || menu->display == nullptr || menu->height <= 0)
        return -1;
    switch (menu->kind) {
    case QWK_DROPMENU:
        return qwk_handledmenu(menu);
    case QWK_POPUPMENU:
        return qwk_handlepmenu(menu);
    case QWK_FREEMENU:
        return qwk_handlefmenu(menu);
    default:
        return -1;
    }
}

void QWK_UpdateMenu(QwkMenu *menu)
{
    if (menu == nullptr || menu->display == nullptr)
        return;
    switch (menu->kind) {
    case QWK_DROPMENU:
        qwk_updatedmenu(menu);
        break;
    case QWK_POPUPMENU:
        qwk_updatepmenu(menu);
        break;
    case QWK_FREEMENU:
        qwk_updatefmenu(menu);
        break;
    default:
        break;
    }
}

// ---- The drop-down kind -----------------------------------------------------------

void qwk_updatedmenu(QwkMenu *menu)
{
    Display *display = menu->display;
    Window window = menu->window;
    GC gc = menu->gfc.gc;
    const int w = menu->width;
    const int h = menu->height;
    const int s = static_cast<int>(h / 6.0 + 0.5);
    const int tip_x = w - 3 * s / 2 - 2;
    const int left_x = w - 5 * s / 2 - 2;
    const int right_x = w - s / 2 - 2;
    const int top_y = h / 2 - s;
    const int tip_y = h / 2 + s;
    int title_len = static_cast<int>(strnlen(menu->title, QWK_MENU_TEXT));
    XLock lock;
    XSetWindowBackground(display, window, qwk_menu_face(menu));
    XClearWindow(display, window);
    XSetForeground(display, gc, black);
    XDrawString(display, window, gc, 3, h - 4, menu->title, title_len);
    XDrawLine(display, window, gc, tip_x, tip_y, left_x, top_y);
    XDrawLine(display, window, gc, left_x, top_y, right_x, top_y);
    XDrawLine(display, window, gc, right_x, top_y, tip_x, tip_y);
}

int qwk_handledmenu(QwkMenu *menu)
{
    int rx = 0, ry = 0;
    QWK_GetRootPos(menu->window, &rx, &ry);
    QwkMenuTexts texts;
    if (!qwk_menu_texts(menu, true, &texts))
        return -1;
    int widest = qwk_menu_text_width(menu->gfc, &texts);
    int width = qwk_menu_coord((widest > 12 ? widest : 12) + 1LL);
    int height = qwk_menu_coord(static_cast<long long>(texts.count) * menu->height + 2);
    int y = qwk_menu_coord(static_cast<long long>(ry) + menu->height + 1);
    Window list = qwk_create_pop(menu, rx, y, width, height, menu->background);
    qwk_draw_pop(list, menu, &texts, menu->background);
    int chosen = qwk_handle_pop(list, menu, width, &texts, menu->background);
    qwk_remove_pop(list, menu, &texts);
    return chosen;
}

// ---- Enabling and disabling ---------------------------------------------------------

void QWK_EnableMenu(QwkMenu *menu)
{
    if (menu == nullptr || menu->display == nullptr)
        return;
    bool free_menu = menu->kind == QWK_FREEMENU;
    QWK_SelectInput_Ext(menu->display, menu->window, kMenuMask);
    menu->state = 0;
    QWK_UpdateMenu(menu);
    if (free_menu)
        QWK_SendExpose_Ext(menu->display, menu->window);
}

void QWK_DisableMenu(QwkMenu *menu, int state)
{
    if (menu == nullptr || menu->display == nullptr)
        return;
    bool free_menu = menu->kind == QWK_FREEMENU;
    QWK_ClearWindowQueue_Ext(menu->display, menu->window);
    QWK_SelectInput_Ext(menu->display, menu->window, ExposureMask);
    menu->state = state;
    QWK_UpdateMenu(menu);
    if (free_menu)
        QWK_SendExpose_Ext(menu->display, menu->window);
}

// ---- Automatic menus ------------------------------------------------------------------

void qwk_UpdateMenuList(QwkMainWindow *mwin, QwkMenu *menu, QwkCallback callback, int add)
{
    if (mwin == nullptr || menu == nullptr)
        return;
    qvl_internal::update_list(&mwin->menus, menu, callback, add);
}

int qwk_HandleAutoMenu(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr)
        return 0;
    QwkList *list = &mwin->menus;
    ListLock lock(list);
    if (list->entries == nullptr)
        return 0;
    for (int i = 0; list->entries[i].widget != nullptr; ++i) {
        QwkListEntry entry = list->entries[i];
        auto *menu = static_cast<QwkMenu *>(entry.widget);
        if (event->type == Expose) {
            // A free menu's own exposures go back to the application, which
            // draws in its area; the main window's still clear it.
            if (menu->kind == QWK_FREEMENU) {
                if (menu->mwin != nullptr && event->xexpose.window == menu->mwin->window)
                    QWK_UpdateMenu(menu);
                continue;
            }
            if (qvl_internal::repaint_on_exposure(event, menu, QWK_UpdateMenu))
                return 1;
            continue;
        }
        if (event->xany.window != menu->window)
            continue;
        switch (event->type) {
        case ButtonPress:
            // After a callback the list may have changed; it is not walked on.
            press_menu(menu, entry.callback, &lock);
            return 1;
        case ButtonRelease:
        case MotionNotify:
            return 1;
        default:
            break;
        }
    }
    return 0;
}
