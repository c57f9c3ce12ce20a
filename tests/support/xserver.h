// Test helpers: a private Xvfb (and optionally twm) per test, real input
// through XTest and pixels read back from the server.
//
// Typical use:
//   testsupport::XServer x;                    // 1280x1024x24
//   ASSERT_TRUE(x.ok()) << x.error();
//   QVL_OpenLib(x.display().c_str(), QVL_VERSION);
//   ...
// or derive a fixture from testsupport::XServerTest. A process under test
// (the simulator) gets "-x" and x.display() on its command line.
//
// The server is started with -displayfd, so it picks a free display itself;
// the caller's DISPLAY is never used. The server and the window manager die
// with the object (and with the test process, should it crash).
#ifndef VORNSIM_TESTS_SUPPORT_XSERVER_H
#define VORNSIM_TESTS_SUPPORT_XSERVER_H

// GoogleTest first: Xlib defines None (and more) as macros.
#include <gtest/gtest.h>

#include "tests/support/process.h"  // wait_until

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class XServer {
public:
    // screen is WIDTHxHEIGHTxDEPTH, for example "1024x768x8" for a PseudoColor screen.
    explicit XServer(const std::string &screen = "1280x1024x24");
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string &error() const { return error_; }
    // ":N"
    const std::string &display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Starts twm and waits until it manages the screen. False (see error())
    // when it could not be started or did not take over in time.
    bool start_wm();
    // Kills the server at once (to break clients' connections) and reaps it.
    void kill_server();

private:
    pid_t pid_ = -1;
    pid_t wm_pid_ = -1;
    std::string wm_rc_;
    std::string display_;
    std::string error_;
};

// A fixture with its own default server; probe() is a plain Xlib connection
// of the test's own (not the toolkit's), opened on first use.
class XServerTest : public ::testing::Test {
protected:
    XServerTest() : XServerTest("1280x1024x24") {}
    explicit XServerTest(const std::string &screen) : server_(screen) {}
    ~XServerTest() override;
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    XServer &server() { return server_; }
    const char *display_name() const { return server_.display().c_str(); }
    Display *probe();
    // Waits until w is viewable for the probe (mapped by the server or, with a
    // window manager, by it).
    bool viewable(Window w);

private:
    XServer server_;
    Display *probe_ = nullptr;
};

// Pixel value at (x, y) of a mapped window, read back with XGetImage.
unsigned long read_pixel(Display *display, Window window, int x, int y);

// Real input through XTest, at root coordinates; each call flushes and syncs.
void xtest_move(Display *display, int x, int y);
void xtest_click(Display *display, int x, int y, unsigned int button = 1);
void xtest_button(Display *display, unsigned int button, bool press);
void xtest_key(Display *display, const char *keysym_name);

// The window's position on the root window, border excluded.
void root_position(Display *display, Window window, int *x, int *y);

// Counts the core requests of one kind (an opcode such as X_ClearArea, whose
// first field is a window) that any client makes on one window, from
// construction on, through the server's RECORD extension. This shows what a
// program draws even where nothing can be seen (an unmapped window). The
// count includes every such request the server has handled before the call.
class RequestCounter {
public:
    RequestCounter(const std::string &display, Window window, int opcode);
    ~RequestCounter();
    RequestCounter(const RequestCounter &) = delete;
    RequestCounter &operator=(const RequestCounter &) = delete;
    bool ok() const { return started_.load(); }
    int count();

    // Called by the RECORD machinery (closure is the counter, data its record).
    static void intercept(char *closure, void *data);

private:
    Display *control_ = nullptr;
    Display *data_ = nullptr;
    unsigned long context_ = 0;
    Window window_;
    Window marker_ = 0;  // the counter's own window, to know what has arrived
    int opcode_;
    std::atomic<bool> started_{false};
    std::atomic<int> count_{0};
    std::atomic<int> markers_seen_{0};
    int markers_sent_ = 0;
    std::thread thread_;
};

// Maps an override-redirect window over a rectangle (relative to the inside
// corner of window) and destroys it again, so that whatever lay under it is
// exposed. Syncs display before returning.
void cover_and_uncover(Display *display, Window window, int x, int y, int width, int height);

}  // namespace testsupport

#endif
