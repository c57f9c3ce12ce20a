// Helpers for the menu and dispatcher tests: a fixture with one open main
// window, and a driver thread that works an open menu list with real XTest
// input on a connection of its own while the test thread sits in
// QWK_HandleMenu.
#ifndef VORNSIM_TESTS_TOOLKIT_MENU_SUPPORT_H
#define VORNSIM_TESTS_TOOLKIT_MENU_SUPPORT_H

#include "tests/support/xserver.h"
#include "tests/toolkit/toolkit_fixture.h"

#include "toolkit/qvl.h"

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace menutest {

// The viewable override-redirect top-level window (an open list), or 0.
inline Window find_list(Display *d)
{
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
        return 0;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// Share of pixels of the colour in a rectangle of a window.
inline double share(Display *d, Window w, int x, int y, int width, int height, unsigned long pixel)
{
    XImage *image = XGetImage(d, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                              ZPixmap);
    if (image == nullptr)
        return -1;
    int hits = 0;
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            hits += XGetPixel(image, i, j) == pixel;
    XDestroyImage(image);
    return static_cast<double>(hits) / (width * height);
}

// Where black pixels are in a rectangle of a window, row by row.
inline std::vector<bool> ink(Display *d, Window w, int x, int y, int width, int height)
{
    std::vector<bool> out;
    XImage *image = XGetImage(d, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                              ZPixmap);
    if (image == nullptr)
        return out;
    unsigned long black_pixel = BlackPixel(d, DefaultScreen(d));
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            out.push_back(XGetPixel(image, i, j) == black_pixel);
    XDestroyImage(image);
    return out;
}

// Whether a row of an open list is drawn highlighted: its text box (from x 3,
// text_width wide, around the baseline row_height * (row + 1) - 4) is mostly
// black.
inline bool highlighted(Display *d, Window list, int row, int row_height, int text_width, unsigned long black_pixel)
{
    int baseline = (row + 1) * row_height - 4;
    int width = text_width > 4 ? text_width : 4;
    return share(d, list, 3, baseline - 8, width, 10, black_pixel) > 0.5;
}

// Runs script(display, list) in its own thread once a list is open. Whatever
// the script did, a list still open at its end is closed with a click of
// button 1, so that the test thread's QWK_HandleMenu returns.
class ListDriver {
public:
    using Script = std::function<void(Display *, Window)>;

    ListDriver(const std::string &display_name, Script script)
        : thread_([this, display_name, script] { run(display_name, script); })
    {
    }
    ~ListDriver() { join(); }
    ListDriver(const ListDriver &) = delete;
    ListDriver &operator=(const ListDriver &) = delete;

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool saw_list() const { return saw_list_; }

private:
    void run(const std::string &display_name, const Script &script)
    {
        Display *d = XOpenDisplay(display_name.c_str());
        if (d == nullptr)
            return;
        Window list = 0;
        testsupport::wait_until([&] { return (list = find_list(d)) != 0; });
        if (list != 0) {
            saw_list_ = true;
            script(d, list);
            // A list that closes by itself must not be clicked at: the
            // click would land on the window below it.
            testsupport::wait_until([&] { return find_list(d) == 0; }, std::chrono::milliseconds(2000));
            if (find_list(d) != 0) {
                testsupport::xtest_button(d, 1, true);
                testsupport::xtest_button(d, 1, false);
            }
        }
        XCloseDisplay(d);
    }

    std::atomic<bool> saw_list_{false};
    std::thread thread_;
};

// A toolkit and one open, viewable main window of 400 x 300 at (100, 100).
class MenuWindowTest : public toolkittest::ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        ASSERT_NE(QVL_OpenMainWindow(&mwin_, QWK_CalcPosition(100, 100), 400, 300, nullptr, "m", "m", 1), 0u);
        ASSERT_TRUE(viewable(mwin_.window));
        XEvent event;
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return QWK_CheckWindowEvent(&mwin_, mwin_.window, ExposureMask, &event) != 0; }));
        QWK_Sync_Ext(mwin_.display);
        QWK_ClearXQueue_Ext(mwin_.display);
    }
    // Centre of a window on the root window.
    void centre(Window w, int *x, int *y)
    {
        XWindowAttributes a{};
        XGetWindowAttributes(probe(), w, &a);
        testsupport::root_position(probe(), w, x, y);
        *x += a.width / 2;
        *y += a.height / 2;
    }
    // Presses a mouse button over the window and waits until the main
    // window's connection has the press queued; takes it into *event.
    bool press_on(Window w, unsigned int button, XEvent *event)
    {
        int x, y;
        centre(w, &x, &y);
        testsupport::xtest_move(probe(), x, y);
        testsupport::xtest_button(probe(), button, true);
        return testsupport::wait_until([&] { return QWK_CheckWindowEvent(&mwin_, w, ButtonPressMask, event) != 0; });
    }
    // Releases everything the tests may hold down.
    void release_buttons()
    {
        for (unsigned int b : {1u, 3u})
            testsupport::xtest_button(probe(), b, false);
    }
    // Ink of a text drawn with the main window's font at (3, h - 4) of a
    // w x h box, compared with a window's own box of that size.
    bool shows(Window face, int w, int h, const char *text)
    {
        // An area of the main window that no widget covers.
        const int x0 = 10, y0 = 250;
        QWK_Lock(0);
        XClearArea(mwin_.display, mwin_.window, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
        QWK_Unlock();
        QWK_DrawString(&mwin_, x0 + 3, y0 + h - 4, text);
        QWK_Sync_Ext(mwin_.display);
        return ink(probe(), face, 0, 0, w - 12, h) == ink(probe(), mwin_.window, x0, y0, w - 12, h);
    }
};

}  // namespace menutest

#endif
