// Two threads drawing on one main window: the toolkit lock keeps every Xlib
// call whole and guards the widget records (run under ThreadSanitizer in CI),
// and the last state drawn wins.
#include "tests/toolkit/widget_fixture.h"

#include <atomic>
#include <chrono>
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
// and redraws them, while the main thread refreshes the field, dispatches
// exposures that repaint both, and presses and releases the button as a
// click and its callback do. The threads run freely, so that ThreadSanitizer
// sees any reading or writing of a record outside the lock next to the
// other thread's; afterwards the last state drawn is what shows.
TEST_F(WidgetTest, TwoThreadsUpdateAndRedrawTheSameRecords)
{
    QwkButton box{};
    QwkEditWindow field{};
    ASSERT_NE(QWK_CreateAutoDButton(&mwin_, &box, 10, 10, 80, 24, "Lamp", green, nullptr), 0u);
    ASSERT_NE(QWK_CreateAutoEdit(&mwin_, &field, 10, 50, 80, 24, "0", QWK_CONFIRM, nullptr), 0u);
    QWK_DisableEditWindow(&field, QWK_DISABLED);
    constexpr int kRounds = 300;
    std::thread server([&] {
        for (int i = 1; i <= kRounds; ++i) {
            QWK_Lock(0);
            snprintf(field.text, sizeof field.text, "%d", i);
            box.value = i % 2;
            QWK_Unlock();
            QWK_UpdateEditWindow(&field);
            QWK_UpdateButton(&box);
        }
    });
    XEvent event;
    int interval = 0;
    for (int i = 1; i <= kRounds; ++i) {
        QWK_UpdateEditWindow(&field);
        if (i % 10 == 0) {
            QWK_SendExpose_Ext(mwin_.display, mwin_.window);
            while (QWK_AutoEvent(&mwin_, &event, &interval) == 1) {
            }
        }
        QWK_PressButton(&box);
        QWK_Lock(0);
        int value = box.value;  // what a callback reads before it acts
        QWK_Unlock();
        EXPECT_TRUE(value == 0 || value == 1);
        QWK_ReleaseButton(&box);
    }
    server.join();
    QWK_UpdateButton(&box);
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

// A thread that holds the toolkit lock sees no widget record change under
// it: every toolkit call that writes a record waits for the lock first. (A
// call writing before it locks changes the record under the holder's eyes,
// and ThreadSanitizer reports the holder's reading as a race.)
template <typename Record>
std::string bytes(const Record &record)
{
    return std::string(reinterpret_cast<const char *>(&record), sizeof record);
}

TEST_F(WidgetTest, RecordsChangeOnlyUnderTheToolkitLock)
{
    QwkButton button{};
    QwkEditWindow field{};
    QwkMenu menu{};
    ASSERT_NE(QWK_CreateButton(&mwin_, &button, 10, 10, 80, 24, "B"), 0u);
    ASSERT_NE(QWK_CreateEditWindow(&mwin_, &field, 10, 50, 80, 24, 1, "12345", 0), 0u);
    ASSERT_NE(QWK_CreateDropMenu(&mwin_, &menu, 10, 90, 80, 24, "File"), 0u);
    ASSERT_EQ(QWK_AddMenuEntry(&menu, "Exit", 0), 0);
    struct Case {
        const char *name;
        void (*prepare)(QwkButton *, QwkEditWindow *);  // runs under the lock
        void (*write)(QwkButton *, QwkEditWindow *, QwkMenu *);
    };
    const Case cases[] = {
        {"press", [](QwkButton *, QwkEditWindow *) {},
         [](QwkButton *b, QwkEditWindow *, QwkMenu *) { QWK_PressButton(b); }},
        {"release", [](QwkButton *b, QwkEditWindow *) { b->state = QWK_PRESSED; },
         [](QwkButton *b, QwkEditWindow *, QwkMenu *) { QWK_ReleaseButton(b); }},
        {"blink", [](QwkButton *b, QwkEditWindow *) { b->state = QWK_BLINK; },
         [](QwkButton *b, QwkEditWindow *, QwkMenu *) { QWK_BlinkButton(b, 1000); }},
        {"field cursor", [](QwkButton *, QwkEditWindow *e) { e->cursor = 99; },
         [](QwkButton *, QwkEditWindow *e, QwkMenu *) { QWK_UpdateEditWindow(e); }},
        {"field reset", [](QwkButton *, QwkEditWindow *e) { e->state = QWK_EDITING; },
         [](QwkButton *, QwkEditWindow *e, QwkMenu *) { QWK_ResetEditWindow(e); }},
        {"menu check", [](QwkButton *, QwkEditWindow *) {},
         [](QwkButton *, QwkEditWindow *, QwkMenu *m) { QWK_CheckMenu(m, 0, 1); }},
    };
    for (const Case &c : cases) {
        QWK_Lock(0);
        c.prepare(&button, &field);
        const std::string before = bytes(button) + bytes(field) + bytes(menu);
        std::thread writer([&] { c.write(&button, &field, &menu); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool unchanged = bytes(button) + bytes(field) + bytes(menu) == before;
        QWK_Unlock();
        writer.join();
        EXPECT_TRUE(unchanged) << c.name;
        QWK_ReleaseButton(&button);
    }
    EXPECT_EQ(field.cursor, 5);
    EXPECT_EQ(menu.entries[0].flags & QWK_CHECKED, QWK_CHECKED);
}

}  // namespace
