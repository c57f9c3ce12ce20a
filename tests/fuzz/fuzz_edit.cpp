// Fuzzes edit-window key handling: byte pairs become key presses (key code
// and modifier state) on a plain, a confirm and a numeric field. Needs an X
// display (scripts/fuzz starts a private Xvfb).
#include "toolkit/qvl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QwkMainWindow mwin;
QwkEditWindow fields[3];
const int kOptions[3] = {0, QWK_CONFIRM | QWK_KEEP_TEXT, QWK_NUMERIC};

bool open_once()
{
    static bool ready = [] {
        if (QVL_OpenLib(std::getenv("DISPLAY"), QVL_VERSION) == nullptr ||
            QWK_OpenMainWindow(&mwin, QWK_TOPLEFT, 400, 200, nullptr, "fuzz", "fuzz", 1) == 0) {
            std::fprintf(stderr, "fuzz_edit: no X display\n");
            return false;
        }
        for (int i = 0; i < 3; ++i)
            QWK_CreateEditWindow(&mwin, &fields[i], 10, 10 + 50 * i, 200, 30, 1, "512", kOptions[i]);
        return true;
    }();
    return ready;
}

void check(const QwkEditWindow &f)
{
    size_t text = strnlen(f.text, sizeof f.text), input = strnlen(f.input, sizeof f.input);
    if (text > 127 || input > 127 || f.cursor < 0 || static_cast<size_t>(f.cursor) > (text > input ? text : input))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!open_once())
        std::abort();
    QwkEditWindow &field = fields[size % 3];
    QWK_ResetEditWindow(&field);
    std::snprintf(field.text, sizeof field.text, "512");
    for (size_t i = 0; i + 1 < size; i += 2) {
        XKeyEvent key{};
        key.type = KeyPress;
        key.display = mwin.display;
        key.window = field.window;
        key.keycode = 8 + data[i] % 248;
        key.state = data[i + 1] & (ShiftMask | LockMask | ControlMask | Mod1Mask);
        QWK_HandleEditWindow(&field, &key);
        check(field);
    }
    return 0;
}
