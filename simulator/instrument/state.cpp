// The instrument's words, their table and the panel's show hook.
#include "simulator/instrument/state.h"

#include <atomic>

VornWord decker{0}, decker_plus{0}, decker_minus{0};
VornWord prism{0}, prism_plus{0}, prism_minus{0};
VornWord shutter_open{0}, shutter_closed{1};
VornWord lamp_hc{0}, lamp_neon{0}, lamp_hear{0};
// With error_rate 1 each error draw is taken modulo 1 and gives 0, so no simulated errors occur
// until the rate is raised.
VornWord error_rate{1}, error_count{0}, power{1};
VornWord done{0}, useX{1}, PXh{18};

namespace {

std::atomic<VornShowHook> show_hook{nullptr};

}  // namespace

void vorn_show_through(VornShowHook hook) { show_hook.store(hook); }

void vorn_show(VornPart part, bool full)
{
    // Loaded once, so the pointer tested is the one called even if the hook is replaced meanwhile;
    // while it is null, nothing is shown.
    if (VornShowHook hook = show_hook.load())
        hook(part, full);
}
