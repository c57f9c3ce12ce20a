// The panel's layout: every size and place derived from the font height, and
// the heights whose panel X can show.
#include "simulator/panel/panel.h"

VornPanelLayout vorn_panel_layout(int32_t p)
{
    VornPanelLayout l{};
    l.d = (p - 14) / 2;
    l.t = p / 3;
    l.g = l.d + 10;
    l.w = 6 * l.d + 60;
    l.h = p + 4;
    l.pitch = l.h + 2 * l.t;
    l.column[1] = 8 * l.g;
    for (int k = 2; k <= 3; ++k)
        l.column[k] = l.column[k - 1] + l.w + l.g;
    for (int k = 1; k <= 4; ++k)
        l.row[k] = 2 + k * l.pitch;
    l.width = l.column[3] + l.w + l.g / 2;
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
    return sizes && l.width + 4 <= kXLargest && l.height + 4 <= kXLargest && l.column[3] + l.w <= kXLargest &&
           l.row[4] + l.h <= kXLargest;
}

}  // namespace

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

bool vorn_panel_usable(int32_t pxh)
{
    return pxh >= 1 && pxh <= vorn_panel_largest_height() && layout_fits(vorn_panel_layout(pxh));
}
