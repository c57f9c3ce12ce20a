// What the display core (qvl_core.cpp) offers the rest of the toolkit besides
// qvl.h: colour allocation, font names, text measuring, freeing a context.
// Not installed.
#ifndef VORNSIM_TOOLKIT_QVL_CORE_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_CORE_INTERNAL_H

#include "toolkit/qvl.h"

#include <climits>
#include <cstddef>
#include <cstring>

// Allocates the twelve standard colours in app->colormap; 1 on success, 0 when
// one of the first eight does not fit.
int qwk_AllocStdColors(QwkApp *app);

namespace qvl_internal {

// Length of a text for Xlib's int counts.
inline int text_length(const char *text)
{
    size_t n = std::strlen(text);
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// Width in pixels of the first length characters of text in gfc's font (0
// without a font). Caller holds the toolkit lock: widgets measure and draw in
// one hold, from one reading of their record.
int measure_text(QwkGfC gfc, const char *text, int length);

// Writes the XLFD pattern for family, weight and pixel size into buf.
// Returns false (buf then holds an empty string) when it does not fit.
bool font_name(char *buf, size_t size, const char *family, const char *weight, int pixels);

// Frees a context made by QWK_CreateGfC_Ext on display. Caller holds the lock.
void free_gfc(Display *display, QwkGfC gfc);

}  // namespace qvl_internal

#endif
