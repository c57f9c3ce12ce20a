// Pop-up (option) menus, whose face shows the current choice and whose list
// opens over the field, and free menus, plain areas whose list opens around
// the pointer. Both open their list with the current choice highlighted.
#include "toolkit/qvl_lock.h"
#include "toolkit/qvl_menulist_internal.h"
#include "toolkit/qvl_popmenu_internal.h"
#include "toolkit/qvl_widget_internal.h"

#include <X11/Xlib.h>

#include <cstdio>

using qvl_internal::kMenuMask;
using qvl_internal::menu_coord;
using qvl_internal::menu_text_width;
using qvl_internal::menu_view;
using qvl_internal::MenuView;
using qvl_internal::new_menu;
using qvl_internal::RecordLock;
using qvl_internal::run_list;
using qvl_internal::XLock;

// ---- Construction ---------------------------------------------------------------

Window QWK_CreatePopupMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                               int height)
{
    Window window = new_menu(mwin, menu, parent, gfc, qwk_app ? qwk_app->beige : 0, x, y, width, height, 1, kMenuMask,
                             QWK_POPUPMENU);
    if (window != 0)
        std::snprintf(menu->placeholder, sizeof menu->placeholder, "%s", "?");
    return window;
}

Window QWK_CreatePopupMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreatePopupMenu_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height);
}

Window QWK_CreateAutoPopup_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                               int height, QwkCallback callback)
{
    Window window = QWK_CreatePopupMenu_Ext(mwin, menu, parent, gfc, x, y, width, height);
    return qvl_internal::make_automatic(mwin, menu, window, kMenuMask, callback, qwk_UpdateMenuList);
}

Window QWK_CreateAutoPopup(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height,
                           QwkCallback callback)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateAutoPopup_Ext(mwin, menu, mwin->window, mwin->gfc, x, y, width, height, callback);
}

Window QWK_CreateFreeMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, int x, int y, int width, int height,
                              int border)
{
    if (mwin == nullptr || menu == nullptr || mwin->display == nullptr)
        return 0;
    // Measured before the window is made (measuring takes the toolkit lock):
    // a free menu's rows are one text line high.
    int row = QWK_TextHeight_Ext(mwin->gfc, "Ty") + 4;
    Window window = new_menu(mwin, menu, parent, mwin->gfc, mwin->background, x, y, width, height, border, kMenuMask,
                             QWK_FREEMENU);
    if (window != 0) {
        menu->height = row;
        menu->width = row;
    }
    return window;
}

Window QWK_CreateFreeMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, int border)
{
    if (mwin == nullptr)
        return 0;
    return QWK_CreateFreeMenu_Ext(mwin, menu, mwin->window, x, y, width, height, border);
}

// ---- Faces ---------------------------------------------------------------------------

void qwk_updatepmenu(QwkMenu *menu)
{
    Display *display = menu->display;
    Window window = menu->window;
    GC gc = menu->gfc.gc;
    const int w = menu->width;
    const int h = menu->height;
    const char *text = menu->placeholder;
    if (menu->selected >= 0 && menu->selected < qvl_internal::menu_count(menu))
        text = menu->entries[menu->selected].text;
    qvl_internal::paint_face(menu, text);
    XDrawArc(display, window, gc, w - 10, h / 3, 6, 6, 0, 360 * 64);
}

void qwk_updatefmenu(QwkMenu *menu) { qvl_internal::paint_face(menu, nullptr); }

// ---- Lists -----------------------------------------------------------------------------

int qwk_handlepmenu(QwkMenu *menu)
{
    MenuView view;
    {
        RecordLock lock;
        if (!menu_view(menu, false, &view))
            return -1;
    }
    // Measured in the menu's own font, the one the list is drawn with.
    int widest = menu_text_width(menu->gfc, &view.texts);
    int width = menu_coord(widest > view.width ? widest : view.width);
    int rx = 0, ry = 0;
    QWK_GetRootPos(menu->window, &rx, &ry);
    int y = menu_coord(ry - view.placement * view.row);
    return run_list(menu, rx, y, width, &view, view.background);
}

int qwk_handlefmenu(QwkMenu *menu)
{
    int px = 0, py = 0;
    MenuView view;
    {
        XLock lock;
        Window root, child;
        int wx, wy;
        unsigned int buttons;
        XQueryPointer(menu->display, menu->window, &root, &child, &px, &py, &wx, &wy, &buttons);
        if (!menu_view(menu, false, &view))
            return -1;
    }
    int widest = menu_text_width(menu->gfc, &view.texts);
    int width = menu_coord(widest > view.width ? widest : view.width);
    int x = menu_coord(static_cast<long long>(px) - width / 2);
    int y = menu_coord(py - view.placement * view.row - view.row / 2);
    return run_list(menu, x, y, width, &view, qwk_app->beige);
}
