// What the registry and event queues (qvl_registry.cpp) offer the dispatcher
// besides qvl.h; not installed.
#ifndef VORNSIM_TOOLKIT_QVL_REGISTRY_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_REGISTRY_INTERNAL_H

#include "toolkit/qvl.h"

namespace qvl_internal {

// QWK_CheckEvent_Ext, which, when it takes nothing, also looks for an event
// of type also (0: none) among those already read, in the same hold of the
// toolkit lock: events no mask selects (a keyboard-mapping change) that would
// otherwise stay queued.
int check_event(Display *display, long mask, int also, XEvent *event);

}  // namespace qvl_internal

#endif
