// Panel-update hooks. Without a control panel (headless mode, or a build
// without the toolkit) there is nothing to refresh.
#include "simulator/vornsim.h"

void update_decker(int) {}
void update_prism(int) {}
void update_shutter(void) {}
void update_lamps(void) {}
