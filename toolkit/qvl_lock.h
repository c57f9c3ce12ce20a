// The toolkit's lock guards, shared by every source file of the toolkit; not
// installed. Header-only and the lowest layer: it calls no toolkit file.
#ifndef VORNSIM_TOOLKIT_QVL_LOCK_H
#define VORNSIM_TOOLKIT_QVL_LOCK_H

#include "base/mutex_guard.h"
#include "toolkit/qvl.h"

namespace qvl_internal {

// Holds the toolkit lock for one scope. Every Xlib call sits inside one.
class XLock : public base::MutexGuard {
public:
    XLock() : base::MutexGuard(qwk_app->lock) {}
};

// Holds a widget list's lock for one scope (taken before the toolkit lock).
class ListLock : public base::MutexGuard {
public:
    explicit ListLock(QwkList *list) : base::MutexGuard(list->lock) {}
};

// Holds the toolkit lock, which guards the widget records too, for one scope
// in which a record is read or written. Before QVL_OpenLib (and after
// QVL_CloseLib) no thread can be drawing a record: there is no lock to take,
// and the record is the caller's alone.
class RecordLock : public base::MutexGuard {
public:
    RecordLock() : base::MutexGuard(qwk_app != nullptr ? &qwk_app->lock : nullptr) {}
    // Whether the record can be drawn: the toolkit is open.
    bool drawable() const { return held(); }
};

}  // namespace qvl_internal

#endif
