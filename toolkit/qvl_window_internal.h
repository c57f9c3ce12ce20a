// The widgets' child windows, made by the main-window file (qvl_window.cpp);
// not installed.
#ifndef VORNSIM_TOOLKIT_QVL_WINDOW_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_WINDOW_INTERNAL_H

#include "toolkit/qvl.h"

namespace qvl_internal {

// Creates, selects input on (mask 0: none), maps and raises a child window of
// parent, with its size clamped as X takes it and a border of border pixels
// (none when not positive), then syncs: the window exists for the server, and
// so for the toolkit's own connection, once this returns (a flush alone does
// not order requests of two connections). Takes the toolkit lock itself.
Window create_widget_window(Display *display, Window parent, int x, int y, int width, int height, int border,
                            unsigned long border_pixel, unsigned long background, long mask);

}  // namespace qvl_internal

#endif
