// Two threads drawing on one main window: the toolkit lock keeps every Xlib
// call whole (run under ThreadSanitizer in CI), and the last state drawn wins.
#include "tests/toolkit/widget_fixture.h"

#include <atomic>
#include <thread>

namespace {

using widgettest::WidgetTest;

TEST_F(WidgetTest, SecondDrawingThreadSharesTheConnection)
{
    QwkButton box{};
    QwkEditWindow field{};
    ASSERT_NE(QWK_CreateDButton(&mwin_, &box, 10, 10, 80, 24, "Lamp", green), 0u);
    ASSERT_NE(QWK_CreateEditWindow(&mwin_, &field, 10, 50, 80, 24, 1, "0", 0), 0u);
    std::atomic<bool> stop{false};
    // The second thread plays the command server: it redraws the check box.
    std::thread drawer([&] {
        for (int i = 0; i < 300 && !stop.load(); ++i) {
            box.value = i % 2;
            QWK_UpdateButton(&box);
        }
        box.value = 1;
        QWK_UpdateButton(&box);
    });
    // Meanwhile this thread draws text, lines and the field, as the panel does.
    for (int i = 0; i < 300; ++i) {
        snprintf(field.text, sizeof field.text, "%d", i);
        QWK_UpdateEditWindow(&field);
        QWK_DrawString(&mwin_, 120, 30, "Decker");
        QWK_DrawLine(&mwin_, 3, 40, 200, 40);
    }
    stop.store(true);
    drawer.join();
    QWK_Sync_Ext(mwin_.display);

    // The box ends filled with the check colour somewhere inside.
    int filled = 0;
    for (int y = 1; y < 24; ++y)
        for (int x = 40; x < 80; ++x)
            filled += pixel(box.window, x, y) == green;
    EXPECT_GT(filled, 0);
}

} // namespace
