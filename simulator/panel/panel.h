// The control panel of the window mode: what the program entry needs to
// build it, run its event cases and close it. Its widgets show the fields of
// the instrument's table (instrument/state.h) and are redrawn through the
// instrument's show hook; the layout is computed in layout.cpp.
#ifndef VORNSIM_SIMULATOR_PANEL_PANEL_H
#define VORNSIM_SIMULATOR_PANEL_PANEL_H

#include "toolkit/qvl.h"

#include <atomic>
#include <cstdint>

// Sizes of the panel in pixels, all derived from the font height P.
struct VornPanelLayout {
    int32_t d;          // (P - 14) / 2: what the widths and gaps grow by as the font grows
    int32_t t;          // P / 3: half the gap between two rows; the separator lines run there
    int32_t g;          // gap between columns; half of it is the margin of labels and edges
    int32_t w;          // width of every button, field and the menu
    int32_t h;          // height of every button, field and the menu
    int32_t pitch;      // from one row's top to the next: h + 2t
    int32_t column[4];  // column[k] is the left edge of column k (1..3); column[0] is unused
    int32_t row[5];     // row[k] is the top of row k (1..4); row[0] is unused
    int32_t width;      // window width
    int32_t height;     // window height
};

VornPanelLayout vorn_panel_layout(int32_t pxh);
// The largest font height whose panel X can show: every coordinate and size
// of the layout fits X's 16-bit numbers.
int32_t vorn_panel_largest_height(void);
// True when the font height gives a usable panel: 1 to the largest.
bool vorn_panel_usable(int32_t pxh);

extern QwkMainWindow mwin;
// 1 while the panel is unmapped (iconified); stops the periodic refresh.
extern std::atomic<int32_t> iconified;

// Builds the panel on the opened toolkit (app) at the window position code,
// then shows the instrument through it (vorn_show_through).
void vorn_build_panel(QwkApp *app, int32_t position, const char *font);
// Starts the panel iconified: at once when it is mapped already, else as soon
// as it is first mapped (a window manager ignores the request for a window it
// has not taken over). Without a window manager it stays visible.
void vorn_panel_iconify(void);
// The panel's handling of an event that no widget consumed.
void vorn_panel_event(XEvent *event);
// The descriptor of the panel's X connection, -1 without one.
int vorn_panel_connection(void);
// Before the main loop sleeps until data arrives on that connection: sends
// what any thread has drawn since the last call, and says whether nothing is
// left for the dispatcher (Xlib holds no event).
bool vorn_panel_quiet(void);
// The refresh of the position fields and, with full, the motion buttons of an axis.
void update_decker(int full);
void update_prism(int full);
// Draws the row labels and separator lines.
void redraw_text(void);
// The callback of every button: toggles the flag it shows.
int cb_button(void *button);
// Runs the "File" menu; "Exit" ends the program.
void handle_iqmenu(void);

#endif
