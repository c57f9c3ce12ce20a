// The base of the toolkit tests: the toolkit opened on a private Xvfb, and
// one main window record that is closed, with the toolkit, at the end.
#ifndef VORNSIM_TESTS_TOOLKIT_TOOLKIT_FIXTURE_H
#define VORNSIM_TESTS_TOOLKIT_TOOLKIT_FIXTURE_H

// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl.h"

#include "tests/support/xserver.h"

namespace toolkittest {

class ToolkitTest : public testsupport::XServerTest {
protected:
    void SetUp() override
    {
        XServerTest::SetUp();
        ASSERT_NE(QVL_OpenLib(display_name(), QVL_VERSION), nullptr);
    }
    void TearDown() override
    {
        QWK_CloseMainWindow(&mwin_);
        if (qwk_app)
            QVL_CloseLib(1);
    }

    QwkMainWindow mwin_{};
};

}  // namespace toolkittest

#endif
