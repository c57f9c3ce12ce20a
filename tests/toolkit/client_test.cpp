// A program that uses the toolkit through its public header only.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl.h"

#include "tests/support/process.h"
#include "tests/support/xserver.h"

namespace {

TEST(QvlClient, OpensDrawsAndClosesWithoutLeakingDescriptors)
{
    testsupport::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    int fds = testsupport::open_fd_count();
    for (int round = 0; round < 2; ++round) {
        QwkApp *app = QVL_OpenLib(x.display().c_str(), QVL_VERSION);
        ASSERT_NE(app, nullptr);
        static QwkMainWindow panel;
        XSizeHints hints{};
        Window w = QVL_OpenMainWindow(&panel, 20224356, 300, 120, &hints, "Vorn-Simulator", "Vorn-Simulator", 1);
        ASSERT_NE(w, 0u);
        QWK_SelectInput(&panel, 0x28001);
        QwkGfC gfc = QWK_CreateGfC(&panel, "courier", "bold", 18);
        EXPECT_EQ(panel.gfc.gc, gfc.gc);
        int width = QWK_TextWidth(&panel, "1023");
        EXPECT_GT(width, 0);
        EXPECT_GT(QWK_TextHeight(&panel, "1023"), 0);
        QWK_Lock(0);
        XClearWindow(panel.display, panel.window);
        QWK_Unlock();
        QWK_DrawString(&panel, 10, 40, "1023");
        QWK_DrawLine(&panel, 10, 45, 10 + width, 45);
        QWK_Flush(&panel);
        QWK_Sync_Ext(panel.display);
        EXPECT_EQ(testsupport::read_pixel(panel.display, panel.window, 12, 45), app->black);
        QWK_CloseMainWindow(&panel);
        QVL_CloseLib(1);
        EXPECT_EQ(qwk_app, nullptr);
    }
    EXPECT_EQ(testsupport::open_fd_count(), fds);
}

}  // namespace
