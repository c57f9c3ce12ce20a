// The faces and lists of pop-up and free menus (qvl_popmenu.cpp), for the
// dispatch by kind of the menu file; not installed.
#ifndef VORNSIM_TOOLKIT_QVL_POPMENU_INTERNAL_H
#define VORNSIM_TOOLKIT_QVL_POPMENU_INTERNAL_H

#include "toolkit/qvl.h"

// Faces; the caller holds the toolkit lock.
void qwk_updatepmenu(QwkMenu *menu);
void qwk_updatefmenu(QwkMenu *menu);
// Lists; each takes the toolkit lock itself, never across tracking.
int qwk_handlepmenu(QwkMenu *menu);
int qwk_handlefmenu(QwkMenu *menu);

#endif
