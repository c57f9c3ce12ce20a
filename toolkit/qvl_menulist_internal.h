// What every kind of menu shares (qvl_menulist.cpp): the record's start and
// registration, the list texts and the list window with its tracking. It
// calls no other menu file; not installed.
#ifndef VORNSIM_TOOLKIT_QVL_MENULIST_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_MENULIST_INTERNAL_H

#include "toolkit/qvl.h"

#include <cstddef>

namespace qvl_internal {

// The texts of an open list: one heap block of kMenuTextBlock bytes holding
// the NUL-terminated list texts one after the other, and a pointer to each
// (text[count] points past the last one). Released by qwk_remove_pop, or by
// the destructor when a list is abandoned.
constexpr size_t kMenuTextBlock = 8192;

struct MenuTexts {
    char *block = nullptr;
    const char *text[QWK_MENU_ENTRIES + 1] = {};
    int count = 0;

    MenuTexts() = default;
    ~MenuTexts();
    MenuTexts(const MenuTexts &) = delete;
    MenuTexts &operator=(const MenuTexts &) = delete;
};

// What a list needs of its menu record, read in one hold of the toolkit lock:
// the list texts, the face's width, the row height, the row of the current
// choice for placing the list (-1 when there is none before the first entry)
// and the record's background.
struct MenuView {
    MenuTexts texts;
    int width = 0;
    int row = 0;
    long long placement = 0;
    unsigned long background = 0;
};

// Input mask of menu windows: presses, releases and exposure (a disabled menu
// keeps the exposure). Free menus hand their exposures to the application,
// the other kinds repaint their faces themselves.
constexpr long kMenuMask = ExposureMask | ButtonPressMask | ButtonReleaseMask;  // 32780

// Starts a new menu of the given kind: fills the record's common fields (no
// entries, nothing selected, no title or placeholder) and creates its mapped
// window with the mask. Returns the window, or 0 when the main window is not open.
Window new_menu(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, unsigned long background, int x, int y,
                int width, int height, int border, long mask, int kind);

// Entries in use, held to 0..QWK_MENU_ENTRIES whatever the record says.
int menu_count(const QwkMenu *menu);

// Builds the list texts (caller holds the toolkit lock, a RecordLock, as for
// every reading of the menu's entries): checked entries padded with spaces to the longest
// text and marked " *"; with dashes true, entries whose flags are exactly
// QWK_SEPARATOR padded with '-'. False when no memory could be had.
bool menu_texts(const QwkMenu *menu, bool dashes, MenuTexts *texts);
// Reads the view of the menu (texts built as by menu_texts); the caller
// holds the toolkit lock. False when no memory could be had.
bool menu_view(const QwkMenu *menu, bool dashes, MenuView *view);
// Widest list text in the gfc's font, plus 6; 0 without entries.
int menu_text_width(QwkGfC gfc, const MenuTexts *texts);

// A position or size computed from record fields, held to what X can carry.
int menu_coord(long long value);

// How every kind of face starts: the menu's window cleared to the face
// colour (background in state 0, yellow when busy, light grey otherwise) and,
// given a text, the text in black at x 3 on the baseline height - 4. Caller
// holds the toolkit lock.
void paint_face(const QwkMenu *menu, const char *text);

// The whole list: opened at (x, y), width wide and one row per text high,
// drawn, tracked and closed (the four steps below). The chosen row or -1.
int run_list(QwkMenu *menu, int x, int y, int width, MenuView *view, unsigned long colour);

}  // namespace qvl_internal

// Pads text with c up to length characters and terminates it; returns text.
// text must have room for length + 1 characters.
char *qwk_extend(char *text, char c, int length);

// The list window's steps. Opens it at (x, y), width x height, moving it (and
// the pointer with it) inside the screen; grabs the pointer for it.
Window qwk_create_pop(QwkMenu *menu, int x, int y, int width, int height, unsigned long colour);
// Draws every row; pop-up and free menus highlight row selected.
void qwk_draw_pop(Window list, QwkMenu *menu, const qvl_internal::MenuTexts *texts, unsigned long colour);
// Tracks the pointer until mouse button 1 is released; the chosen row or -1.
int qwk_handle_pop(Window list, QwkMenu *menu, int width, const qvl_internal::MenuTexts *texts, unsigned long colour);
// Destroys the list window (ending the grab) and frees the texts.
void qwk_remove_pop(Window list, QwkMenu *menu, qvl_internal::MenuTexts *texts);

#endif
