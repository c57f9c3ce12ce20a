// Two threads drawing on one main window: the toolkit lock keeps every Xlib
// call whole and guards the widget records (run under ThreadSanitizer in CI),
// and the last state drawn wins.
#include "tests/toolkit/widget_fixture.h"

#include <atomic>
#include <string>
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

// The simulator's own case: the server thread writes a field's text and a
// check box's value (under the toolkit lock, as qvl.h asks of applications)
// and redraws them; the main thread refreshes the field, dispatches an
// exposure that repaints both, and presses and releases the button as a
// click and its callback do. The threads take turns through a relaxed
// atomic, which orders nothing for ThreadSanitizer: only the toolkit lock
// does, so any reading or writing of a record outside it is reported.
TEST_F(WidgetTest, TwoThreadsUpdateAndRedrawTheSameRecords)
{
    QwkButton box{};
    QwkEditWindow field{};
    ASSERT_NE(QWK_CreateAutoDButton(&mwin_, &box, 10, 10, 80, 24, "Lamp", green, nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &field, 10, 50, 80, 24, "0", QWK_CONFIRM, nullptr), 0u);
    QWK_DisableEditWindow(&field, QWK_DISABLED);
    constexpr int kRounds = 200;
    std::atomic<int> turn{0};
    auto wait_for = [&](int t) {
        while (turn.load(std::memory_order_relaxed) != t)
            std::this_thread::yield();
    };
    std::thread server([&] {
        for (int i = 1; i <= kRounds; ++i) {
            wait_for(2 * i - 2);
            QWK_Lock(0);
            snprintf(field.text, sizeof field.text, "%d", i);
            box.value = i % 2;
            QWK_Unlock();
            QWK_UpdateEditWindow(&field);
            QWK_UpdateButton(&box);
            turn.store(2 * i - 1, std::memory_order_relaxed);
        }
    });
    XEvent event;
    int interval = 0;
    for (int i = 1; i <= kRounds; ++i) {
        wait_for(2 * i - 1);
        QWK_UpdateEditWindow(&field);
        QWK_SendExpose_Ext(mwin_.display, mwin_.window);
        while (QWK_AutoEvent(&mwin_, &event, &interval) == 1) {
        }
        QWK_PressButton(&box);
        QWK_Lock(0);
        EXPECT_EQ(box.value, i % 2);  // what a callback reads before it acts
        QWK_Unlock();
        QWK_ReleaseButton(&box);
        turn.store(2 * i, std::memory_order_relaxed);
    }
    server.join();
    sync();

    EXPECT_EQ(std::string(field.text), std::to_string(kRounds));
    EXPECT_EQ(box.state, 0);
    // The last drawing shows the box empty (the last value is 0).
    int filled = 0;
    for (int y = 1; y < 24; ++y)
        for (int x = 40; x < 80; ++x)
            filled += pixel(box.window, x, y) == green;
    EXPECT_EQ(filled, 0);
}

} // namespace
