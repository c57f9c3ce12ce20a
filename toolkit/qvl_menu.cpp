// Menus: the drop-down kind (constructors, face and list), the entries of
// every kind, dispatch by kind, enabling and disabling, and the automatic
// handler that the dispatcher asks about presses on registered menus.
#include "base/stderr_writer.h"
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_menulist_internal.h"
#include "toolkit/qvl_popmenu_internal.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>

#include <cstdio>

using qvl_internal::kMenuMask;
using qvl_internal::menu_coord;
using qvl_internal::menu_count;
using qvl_internal::RecordLock;
using qvl_internal::XLock;

namespace {

// Copies text (null: empty) into a 64-character field, cutting it to 63.
void copy_text(char (&field)[64], const char *text) { std::snprintf(field, sizeof field, "%s", text ? text : ""); }

// The drop-down face. Caller holds the toolkit lock.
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
    qvl_internal::paint_face(menu, menu->title);
    XDrawLine(display, window, gc, tip_x, tip_y, left_x, top_y);
    XDrawLine(display, window, gc, left_x, top_y, right_x, top_y);
    XDrawLine(display, window, gc, right_x, top_y, tip_x, tip_y);
}

// The drop-down list, opened right below the caption.
int qwk_handledmenu(QwkMenu *menu)
{
    int rx = 0, ry = 0;
    QWK_GetRootPos(menu->window, &rx, &ry);
    qvl_internal::MenuView view;
    {
        RecordLock lock;
        if (!qvl_internal::menu_view(menu, true, &view))
            return -1;
    }
    int widest = qvl_internal::menu_text_width(menu->gfc, &view.texts);
    int width = menu_coord((widest > 12 ? widest : 12) + 1LL);
    int y = menu_coord(static_cast<long long>(ry) + view.row + 1);
    return qvl_internal::run_list(menu, rx, y, width, &view, view.background);
}

// Draws the face of any kind. Caller holds the toolkit lock (a RecordLock).
void draw_face(QwkMenu *menu, bool drawable)
{
    if (!drawable || menu->display == nullptr)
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

// What the dispatcher has an automatic menu do with an event for its window
// (the list lock is let go): a press opens the list and keeps the choice,
// which the callback or, without one, the face then shows. 1 when consumed.
int act_on_menu(QwkMenu *menu, QwkCallback callback, XEvent *event)
{
    switch (event->type) {
    case ButtonPress: {
        int chosen = QWK_HandleMenu(menu);
        if (chosen == -1)
            return 1;
        {
            RecordLock lock;
            menu->selected = chosen;
            if (callback == nullptr)
                draw_face(menu, lock.drawable());
        }
        if (callback != nullptr)
            callback(menu);
        return 1;
    }
    case ButtonRelease:
    case MotionNotify:
        return 1;
    default:
        return 0;
    }
}

// A free menu's own exposures go back to the application, which draws in its
// area; the main window's still clear it. The other kinds repaint their faces.
bool menu_exposed(const XEvent *event, QwkMenu *menu)
{
    if (menu->kind != QWK_FREEMENU)
        return qvl_internal::repaint_on_exposure<QwkMenu, QWK_UpdateMenu>(event, menu);
    if (menu->mwin != nullptr && event->xexpose.window == menu->mwin->window)
        QWK_UpdateMenu(menu);
    return false;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

Window QWK_CreateDropMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                              int height, const char *title)
{
    Window window = qvl_internal::new_menu(mwin, menu, parent, gfc, qwk_app ? qwk_app->beige : 0, x, y, width, height,
                                           1, kMenuMask, QWK_DROPMENU);
    if (window != 0)
        copy_text(menu->title, title);
    return window;
}

Window QWK_CreateDropMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, const char *title)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateDropMenu_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height, title);
}

Window QWK_CreateAutoDrop_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                              int height, const char *title, QwkCallback callback)
{
    Window window = QWK_CreateDropMenu_Ext(mwin, menu, parent, gfc, x, y, width, height, title);
    return qvl_internal::make_automatic(mwin, menu, window, kMenuMask, callback, qwk_UpdateMenuList);
}

Window QWK_CreateAutoDrop(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, const char *title,
                          QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoDrop_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height, title, callback);
}

// ---- Entries ---------------------------------------------------------------------

int QWK_AddMenuEntry(QwkMenu *menu, const char *text, int flags)
{
    if (menu == nullptr)
        return -1;
    RecordLock lock;
    int index = menu_count(menu);
    if (index >= QWK_MENU_ENTRIES) {
        base::diagnostic("%s(): menu is full (%d entries)\n", "QWK_AddMenuEntry", QWK_MENU_ENTRIES);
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
    RecordLock lock;
    int count = menu_count(menu);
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
    RecordLock lock;
    if (index < 0 || index >= menu_count(menu))
        return;
    if (on)
        menu->entries[index].flags |= QWK_CHECKED;
    else
        menu->entries[index].flags &= ~QWK_CHECKED;
}

// ---- Dispatch by kind -------------------------------------------------------------

int QWK_HandleMenu(QwkMenu *menu)
{
    if (menu == nullptr || menu->display == nullptr)
        return -1;
    int kind;
    {
        RecordLock lock;
        // Rows are found by dividing by the row height.
        if (menu->height <= 0)
            return -1;
        kind = menu->kind;
    }
    switch (kind) {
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
    if (menu == nullptr)
        return;
    RecordLock lock;
    draw_face(menu, lock.drawable());
}

// ---- Enabling and disabling ---------------------------------------------------------

void QWK_EnableMenu(QwkMenu *menu)
{
    if (menu == nullptr || menu->display == nullptr)
        return;
    bool free_menu = menu->kind == QWK_FREEMENU;
    QWK_SelectInput_Ext(menu->display, menu->window, kMenuMask);
    {
        RecordLock lock;
        menu->state = 0;
        draw_face(menu, lock.drawable());
    }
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
    {
        RecordLock lock;
        menu->state = state;
        draw_face(menu, lock.drawable());
    }
    if (free_menu)
        QWK_SendExpose_Ext(menu->display, menu->window);
}

// ---- Automatic menus ------------------------------------------------------------------

int qwk_HandleAutoMenu(QwkMainWindow *mwin, XEvent *event)
{
    if (mwin == nullptr || event == nullptr)
        return 0;
    return qvl_internal::dispatch_list<QwkMenu>(&mwin->menus, event, menu_exposed, act_on_menu);
}
