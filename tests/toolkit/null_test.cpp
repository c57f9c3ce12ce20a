// Null pointers and calls before QVL_OpenLib: refused with the operation's
// failure result (0, or nothing done), never a crash. Each case runs in a
// child process of its own, so that every crash is reported by name.
// GoogleTest before Xlib, whose macros (None, Status) clash with it.
#include <gtest/gtest.h>

#include "toolkit/qvl.h"

#include "tests/support/process.h"
#include "tests/support/xserver.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Case = testsupport::NamedCheck;

// Every case returns its failure result; the names of those that did not
// (crashed: 128 + signal; wrong result: 1) are listed together.
void expect_all_refused(const std::vector<Case> &cases) { EXPECT_EQ(testsupport::failing_in_children(cases), ""); }

// Builds the key press handed to the two key lookups. It is returned by value, so each case has an
// event of its own whose address it can pass on.
XEvent key_event()
{
    XEvent event{};
    // XEvent is a union whose members all begin with the type, so setting it through xkey also
    // sets event.type.
    event.xkey.type = KeyPress;
    event.xkey.keycode = 38;
    return event;
}

// Calls with a result are compared with their failure value, which is not 0 everywhere:
// QWK_AlignWithWindow falls back to QWK_TOPLEFT, and QWK_HostName must give a usable pointer even
// for a null display. Calls without a result end in "return true", so for them passing means that
// they came back without a crash.
TEST(ToolkitNulls, OperationsBeforeOpenLibDoNothing)
{
    // The whole table depends on the toolkit being closed in this process, so the test stops here
    // if it is open. The other test in this file keeps that condition, because it calls
    // QVL_OpenLib inside the children and not in the parent; the two can run in either order.
    ASSERT_EQ(qwk_app, nullptr);
    // A made-up window id that is not zero. The calls have to refuse it because there is no
    // connection, not because the id itself looks empty.
    const Window some = 0x400001;
    // The values start at -1 so that a function which writes 0 on failure can be told from one
    // that leaves the caller's variables alone. The cases capture them by reference, but each runs
    // in its own child and changes that child's copy, so every case finds -1 again.
    int x = -1, y = -1, w = -1, h = -1;
    // One case a line, as a table reads.
    // clang-format off
    std::vector<Case> cases = {
        {"QWK_Lock(0)", [] { return QWK_Lock(0) == 0; }},
        {"QWK_Lock(100)", [] { return QWK_Lock(100) == 0; }},
        {"QWK_Unlock", [] { QWK_Unlock(); return true; }},
        {"QWK_GetKey", [] { XEvent e = key_event(); return QWK_GetKey(&e.xkey) == 0; }},
        {"QWK_GetKeySym", [] { XEvent e = key_event(); return QWK_GetKeySym(&e.xkey) == NoSymbol; }},
        {"QWK_IsWindow", [&] { return QWK_IsWindow(some) == 0; }},
        {"QWK_IsMapped", [&] { return QWK_IsMapped(some) == 0; }},
        {"QWK_TopWindow", [&] { return QWK_TopWindow(some) == 0; }},
        {"QWK_BusyCursor", [&] { QWK_BusyCursor(some); return true; }},
        {"QWK_InputCursor", [&] { QWK_InputCursor(some); return true; }},
        {"QWK_NormalCursor", [&] { QWK_NormalCursor(some); return true; }},
        {"QWK_GetRootPos", [&] { QWK_GetRootPos(some, &x, &y); return x == 0 && y == 0; }},
        {"QWK_GetRootSize", [&] { QWK_GetRootSize(some, &w, &h); return w == 0 && h == 0; }},
        {"QWK_GetGeometry", [&] { QWK_GetGeometry(some, &x, &y, &w, &h); return x == 0 && w == 0; }},
        {"QWK_AlignWithWindow", [&] { return QWK_AlignWithWindow(some, QWK_RIGHTOF, 10, 10) == QWK_TOPLEFT; }},
        {"QVL_Bell", [] { QVL_Bell(1, 50); return true; }},
        {"QWK_SetFatalErrorHandler", [] { QWK_SetFatalErrorHandler(nullptr); return true; }},
        {"QVL_CloseLib", [] { QVL_CloseLib(1); return true; }},
        {"QWK_CreateGfC_Ext", [] { return QWK_CreateGfC_Ext(nullptr, "courier", "bold", 18).gc == nullptr; }},
        {"QWK_TextWidth_Ext", [] { return QWK_TextWidth_Ext(QwkGfC{}, "text") == 0; }},
        {"QWK_TextHeight_Ext", [] { return QWK_TextHeight_Ext(QwkGfC{}, "text") == 0; }},
        {"QWK_OpenMainWindow", [] { QwkMainWindow m{}; return QWK_OpenMainWindow(&m, 0, 10, 10, nullptr, "t", "t", 1) == 0; }},
        {"QVL_OpenMainWindow", [] { QwkMainWindow m{}; return QVL_OpenMainWindow(&m, 0, 10, 10, nullptr, "t", "t", 1) == 0; }},
        {"qwk_GetXY", [&] { qwk_GetXY(QWK_CENTER, &x, &y, 10, 10, 0); return true; }},
        {"QWK_Flush_Ext", [] { QWK_Flush_Ext(nullptr); return true; }},
        {"QWK_Sync_Ext", [] { QWK_Sync_Ext(nullptr); return true; }},
        {"QWK_ClearXQueue_Ext", [] { QWK_ClearXQueue_Ext(nullptr); return true; }},
        {"QWK_CheckEvent_Ext", [] { XEvent e; return QWK_CheckEvent_Ext(nullptr, QWK_ALL_EVENTS, &e) == 0; }},
        {"QWK_HostName", [] { return QWK_HostName(nullptr) != nullptr; }},
    };
    // clang-format on
    expect_all_refused(cases);
}

// The refusal value depends on what the function normally returns. Creating calls give 0, which is
// no window, while QWK_AddMenuEntry and QWK_HandleMenu give -1, since 0 would name the first
// entry. A new function that takes a record should get a line in this table, with the value that
// its callers can tell from success.
TEST(ToolkitNulls, NullRecordsAreRefused)
{
    // Whether the toolkit is open or not, a null record is never followed.
    for (bool open : {false, true}) {
        // The case names are the same in both rounds and a failure lists just those names, so the
        // trace is what tells which round it came from.
        SCOPED_TRACE(open ? "toolkit open" : "toolkit not open");
        // The toolkit is opened in each case's own process: a connection
        // shared across a fork would answer the wrong process.
        std::unique_ptr<testsupport::XServer> server;
        // The server is started by the parent and shared by all children of this round. The
        // pointer is declared outside this block so that the server lives until the cases have
        // run; it ends with the round.
        if (open) {
            server = std::make_unique<testsupport::XServer>("640x480x24");
            // Without a running server every case would fail in QVL_OpenLib and be reported as a
            // wrong result. Stopping here shows the real cause instead.
            ASSERT_TRUE(server->ok()) << server->error();
        }
        // These are real but empty objects for the arguments that are not under test. In
        // "QWK_CreateButton(null window)" the button is valid, and in "(null button)" the main
        // window is a valid address, so each refusal can be put down to the one null pointer named
        // in the case.
        XEvent e{};
        int interval = 0, x = 0, y = 0;
        QwkButton b{};
        QwkEditWindow ed{};
        QwkMenu mn{};
        // This main window is zeroed and not opened in either round, not even when the toolkit is
        // open. Calls that receive it together with a null widget must refuse before they need its
        // window or display.
        QwkMainWindow m{};
        // One case a line, as a table reads.
        // clang-format off
        std::vector<Case> cases = {
            {"QWK_OpenMainWindow(null)", [] { return QWK_OpenMainWindow(nullptr, 0, 10, 10, nullptr, "t", "t", 1) == 0; }},
            {"QWK_CloseMainWindow(null)", [] { QWK_CloseMainWindow(nullptr); return true; }},
            {"QVL_RemoveMainWindow(null)", [] { QVL_RemoveMainWindow(nullptr); return true; }},
            {"QWK_IconifyMainWindow(null)", [] { QWK_IconifyMainWindow(nullptr); return true; }},
            {"QWK_SelectInput(null)", [] { QWK_SelectInput(nullptr, 0); return true; }},
            {"QWK_CreateGfC(null)", [] { return QWK_CreateGfC(nullptr, "courier", "bold", 18).gc == nullptr; }},
            {"QWK_TextWidth(null)", [] { return QWK_TextWidth(nullptr, "x") == 0; }},
            {"QWK_TextWidth_Ext(text null)", [] { return QWK_TextWidth_Ext(QwkGfC{}, nullptr) == 0; }},
            {"QWK_DrawString(null)", [] { QWK_DrawString(nullptr, 0, 0, "x"); return true; }},
            {"QWK_DrawLine(null)", [] { QWK_DrawLine(nullptr, 0, 0, 1, 1); return true; }},
            {"QWK_AlignWithParent(null)", [] { return QWK_AlignWithParent(nullptr, QWK_BELOW, 1, 1) == QWK_TOPLEFT; }},
            {"QWK_CreateSimpleWindow(null)", [] { return QWK_CreateSimpleWindow(nullptr, 0, 0, 1, 1, 0) == 0; }},
            {"QWK_CreateArea(null)", [] { return QWK_CreateArea(nullptr, 0, 0, 1, 1, 0) == 0; }},
            {"QWK_AddList(null)", [] { QWK_AddList(nullptr, nullptr); return true; }},
            {"QWK_RemList(null)", [] { QWK_RemList(nullptr, nullptr); return true; }},
            {"QWK_CheckEvent(null)", [&] { return QWK_CheckEvent(nullptr, QWK_ALL_EVENTS, &e) == 0; }},
            {"QWK_WaitEvent(null)", [&] { return QWK_WaitEvent(nullptr, &e, 10) == 0; }},
            {"QWK_Flush(null)", [] { QWK_Flush(nullptr); return true; }},
            {"QWK_CreateButton(null window)", [&] { return QWK_CreateButton(nullptr, &b, 0, 0, 9, 9, "b") == 0; }},
            {"QWK_CreateButton(null button)", [&] { return QWK_CreateButton(&m, nullptr, 0, 0, 9, 9, "b") == 0; }},
            {"QWK_CreateAutoDButton(null)", [&] { return QWK_CreateAutoDButton(nullptr, &b, 0, 0, 9, 9, "b", 0, nullptr) == 0; }},
            {"QWK_UpdateButton(null)", [] { QWK_UpdateButton(nullptr); return true; }},
            {"QWK_PressButton(null)", [] { QWK_PressButton(nullptr); return true; }},
            {"QWK_ReleaseButton(null)", [] { QWK_ReleaseButton(nullptr); return true; }},
            {"QWK_HandleButton(null)", [] { return QWK_HandleButton(nullptr) == 0; }},
            {"QWK_BlinkButton(null)", [] { QWK_BlinkButton(nullptr, 100); return true; }},
            {"QWK_DisableButton(null)", [] { QWK_DisableButton(nullptr, QWK_DISABLED); return true; }},
            {"QWK_EnableButton(null)", [] { QWK_EnableButton(nullptr); return true; }},
            {"qwk_HandleAutoButton(null)", [&] { return qwk_HandleAutoButton(nullptr, &e) == 0; }},
            {"QWK_BlinkLed(null)", [] { QWK_BlinkLed(nullptr, 100); return true; }},
            {"QWK_UpdateLed(null)", [] { QWK_UpdateLed(nullptr); return true; }},
            {"QWK_GetKey(null)", [] { return QWK_GetKey(nullptr) == 0; }},
            {"QWK_CreateEditWindow(null)", [&] { return QWK_CreateEditWindow(nullptr, &ed, 0, 0, 9, 9, 1, "e", 0) == 0; }},
            {"QWK_CreateAutoEdit(null edit)", [&] { return QWK_CreateAutoEdit(&m, nullptr, 0, 0, 9, 9, "e", 0, nullptr) == 0; }},
            {"QWK_UpdateEditWindow(null)", [] { QWK_UpdateEditWindow(nullptr); return true; }},
            {"QWK_HandleEditWindow(null)", [] { return QWK_HandleEditWindow(nullptr, nullptr) == 0; }},
            {"QWK_ResetEditWindow(null)", [] { QWK_ResetEditWindow(nullptr); return true; }},
            {"QWK_DisableEditWindow(null)", [] { QWK_DisableEditWindow(nullptr, QWK_DISABLED); return true; }},
            {"QWK_EnableEditWindow(null)", [] { QWK_EnableEditWindow(nullptr); return true; }},
            {"QWK_CreateDropMenu(null)", [&] { return QWK_CreateDropMenu(nullptr, &mn, 0, 0, 9, 9, "m") == 0; }},
            {"QWK_CreatePopupMenu(null menu)", [&] { return QWK_CreatePopupMenu(&m, nullptr, 0, 0, 9, 9) == 0; }},
            {"QWK_AddMenuEntry(null)", [] { return QWK_AddMenuEntry(nullptr, "x", 0) == -1; }},
            {"QWK_RemMenuEntry(null)", [] { return QWK_RemMenuEntry(nullptr, 0) == -1; }},
            {"QWK_CheckMenu(null)", [] { QWK_CheckMenu(nullptr, 0, 1); return true; }},
            {"QWK_HandleMenu(null)", [] { return QWK_HandleMenu(nullptr) == -1; }},
            {"QWK_UpdateMenu(null)", [] { QWK_UpdateMenu(nullptr); return true; }},
            {"QWK_EnableMenu(null)", [] { QWK_EnableMenu(nullptr); return true; }},
            {"QWK_DisableMenu(null)", [] { QWK_DisableMenu(nullptr, QWK_DISABLED); return true; }},
            {"qwk_HandleAutoMenu(null)", [&] { return qwk_HandleAutoMenu(nullptr, &e) == 0; }},
            {"QWK_AutoEvent(null)", [&] { return QWK_AutoEvent(nullptr, &e, &interval) == 0; }},
            {"QWK_Sleep(null)", [] { return QWK_Sleep(nullptr, 10, 10) == 0; }},
            {"QWK_ClearAutoQueue(null)", [] { QWK_ClearAutoQueue(nullptr); return true; }},
            {"QWK_GetRootPos(null places)", [] { QWK_GetRootPos(0x400001, nullptr, nullptr); return true; }},
            {"qwk_GetXY(null places)", [] { qwk_GetXY(QWK_CENTER, nullptr, nullptr, 1, 1, 0); return true; }},
        };
        // clang-format on
        (void)x;
        (void)y;
        if (open) {
            // The name is copied into a string that each wrapped check then holds for itself, so
            // the checks do not depend on the server object for it.
            std::string name = server->display();
            // The loop variable is a reference because the checks are replaced in place. The old
            // check is copied into the new one before the assignment; reaching it through c
            // instead would make the new check call itself without end.
            for (Case &c : cases)
                c.check = [name, check = c.check] {
                    // Opening comes first, and the check is skipped if it fails. The case then
                    // counts as a wrong result, and cannot pass merely because a closed toolkit
                    // refuses everything. Each child opens its own connection in this way.
                    return QVL_OpenLib(name.c_str(), QVL_VERSION) != nullptr && check();
                };
        }
        // Used for both rounds: the plain checks when the toolkit is closed, the wrapped ones when
        // it is open. All failing names of a round appear in one message, so a single crash does
        // not hide the cases after it.
        expect_all_refused(cases);
    }
}

}  // namespace
