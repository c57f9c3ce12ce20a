/*
 * Starts a private Xvfb, and on request twm, as child processes, then drives and inspects the
 * display through Xlib, XTest and RECORD. The XServer constructor spawns the server, reads its
 * display number from a pipe and makes a trial connection before it sets display_; stop ends and
 * reaps the children. The free functions send input or read state on a connection that the caller
 * passes in. RequestCounter uses two connections and a thread: the thread sits in the RECORD loop
 * and feeds atomic counters, while count() sends a marker request and waits until it comes back.
 */
#include "tests/support/xserver.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program that dies with this process; its output goes to /dev/null.
// extra_fd (if not -1) is passed on open, as descriptor 3.
pid_t spawn(const std::vector<std::string> &argv, int extra_fd)
{
    // The argument array is built before the fork, so the child needs no allocation. It borrows
    // the strings of argv, which outlive the exec.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: no test can leave a server behind, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (getppid() != parent)
        _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        _exit(127);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // dup2 leaves the copy without close-on-exec, but does nothing when source and target are the
    // same, so a descriptor that is already 3 has its flag cleared by hand.
    if (extra_fd >= 0) {
        if (extra_fd == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(extra_fd, 3);
    }
    // The parent gets a pid even when the program cannot be run; it learns of that later, from the
    // exit. _exit keeps the child from flushing stdio buffers copied from the parent.
    execvp(args[0], args.data());
    _exit(127);
}

// Ends a child: politely first, then for sure; always reaps it.
void stop(pid_t pid, int signal_first)
{
    // kill with 0 or -1 would signal a whole process group or every process within reach, so a
    // child that was not started must end here.
    if (pid <= 0)
        return;
    kill(pid, signal_first);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // 0 means still running. An error other than an interruption means there is no such child
        // left to wait for.
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Reads the display number Xvfb writes once it accepts connections.
std::string read_display_number(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    auto deadline = Clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        // The time left is worked out anew on each turn, so a server that writes in small pieces
        // cannot stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return "";
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return "";
        char buf[32];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file comes when the server ends without writing a line, which spares waiting out
        // the limit.
        if (n <= 0)
            return "";
        // The number may arrive in parts: "1" and then "07\n" give "107".
        text.append(buf, static_cast<size_t>(n));
    }
    text.resize(text.find('\n'));
    return text;
}

}  // namespace

XServer::XServer(const std::string &screen)
{
    // Close-on-exec keeps both ends out of other programs started meanwhile; spawn passes just the
    // write end on, as descriptor 3, which -displayfd names.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe2 failed";
        return;
    }
    // With -noreset the server does not reset itself when its last client leaves, as the trial
    // connection below does.
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, fds[1]);
    // While this process held the write end open, a dead server would not show as end of file on
    // the read end.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error_ = "fork failed";
        return;
    }
    std::string number = read_display_number(fds[0], std::chrono::seconds(30));
    close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report a display (is xvfb installed?)";
        stop(pid_, SIGKILL);
        // ok() turns false with this, and the destructor will not signal a pid that is already
        // reaped.
        pid_ = -1;
        return;
    }
    std::string name = ":" + number;
    // Xvfb reports the number once it listens; make sure a client gets in.
    bool connected = wait_until([&] {
        Display *d = XOpenDisplay(name.c_str());
        if (d == nullptr)
            return false;
        XCloseDisplay(d);
        return true;
    });
    if (!connected) {
        error_ = "Xvfb on " + name + " accepts no connections";
        stop(pid_, SIGKILL);
        pid_ = -1;
        return;
    }
    // Set last, so that ok() holds only after a client has got in.
    display_ = name;
}

XServer::~XServer()
{
    // The window manager is a client of the server, so it goes first, and its settings file is
    // removed after it has ended.
    stop(wm_pid_, SIGTERM);
    stop(pid_, SIGTERM);
    if (!wm_rc_.empty())
        unlink(wm_rc_.c_str());
}

bool XServer::start_wm()
{
    if (!ok()) {
        error_ = "no server";
        return false;
    }
    if (wm_pid_ > 0)
        return true;
    // Placed where the program asks, without waiting for a click, and without
    // grabbing the server, so that tests can look on meanwhile.
    char rc[] = "/tmp/vornsim-twmrc-XXXXXX";
    // mkstemp writes the real name over the X's, so rc names the file from here on.
    int fd = mkstemp(rc);
    if (fd < 0) {
        error_ = "mkstemp failed";
        return false;
    }
    static const char settings[] = "UsePPosition \"on\"\nRandomPlacement\nNoGrabServer\n";
    // The terminating NUL of the literal is not written.
    bool written = write(fd, settings, sizeof settings - 1) == static_cast<ssize_t>(sizeof settings - 1);
    close(fd);
    // Kept before the result is checked, so the destructor removes the file after a failed write
    // too.
    wm_rc_ = rc;
    if (!written) {
        error_ = "cannot write " + wm_rc_;
        return false;
    }
    wm_pid_ = spawn({"twm", "-f", wm_rc_, "-display", display_}, -1);
    if (wm_pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    Display *d = XOpenDisplay(display_.c_str());
    if (d == nullptr) {
        error_ = "cannot connect to " + display_;
        return false;
    }
    // A window manager is in charge once someone redirects the root's
    // substructure; reading the combined mask takes nothing from it.
    bool managing = wait_until([&] {
        if (exited(wm_pid_))
            return true;
        XWindowAttributes a{};
        XGetWindowAttributes(d, DefaultRootWindow(d), &a);
        return (a.all_event_masks & SubstructureRedirectMask) != 0;
    });
    XCloseDisplay(d);
    if (exited(wm_pid_)) {
        wm_pid_ = -1;
        error_ = "twm ended at once (is twm installed?)";
        return false;
    }
    if (!managing) {
        error_ = "twm did not take over the screen";
        return false;
    }
    return true;
}

void XServer::kill_server()
{
    // display_ keeps its name, but ok() is false from here on. The window manager is left to the
    // destructor.
    stop(pid_, SIGKILL);
    pid_ = -1;
}

XServerTest::~XServerTest()
{
    // This body runs before the member server_ is destroyed, so the connection closes while its
    // server is still there.
    if (probe_)
        XCloseDisplay(probe_);
}

Display *XServerTest::probe()
{
    // A failed open leaves null, and the next call tries again.
    if (probe_ == nullptr)
        probe_ = XOpenDisplay(server_.display().c_str());
    return probe_;
}

bool XServerTest::viewable(Window w)
{
    // The window must exist: asking about an unknown one raises an X error. IsViewable also
    // requires every ancestor to be mapped, such as a window manager's frame.
    return wait_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(probe(), w, &a) && a.map_state == IsViewable;
    });
}

unsigned long read_pixel(Display *display, Window window, int x, int y)
{
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // On a 24-bit screen no pixel has this value, since they end at 0xFFFFFF.
    if (image == nullptr)
        return ~0UL;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

void xtest_move(Display *display, int x, int y)
{
    // Screen -1 stands for the one the pointer is on, and CurrentTime for no delay. XSync returns
    // once the server has handled the request.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
}

void xtest_button(Display *display, unsigned int button, bool press)
{
    XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
    XSync(display, False);
}

void xtest_click(Display *display, int x, int y, unsigned int button)
{
    // The press goes to whatever lies under the pointer, so the move comes first.
    xtest_move(display, x, y);
    xtest_button(display, button, true);
    xtest_button(display, button, false);
}

void xtest_key(Display *display, const char *keysym_name)
{
    KeySym sym = XStringToKeysym(keysym_name);
    KeyCode code = XKeysymToKeycode(display, sym);
    // An unknown name, or a symbol that is on no key, gives code 0 and sends nothing.
    if (code == 0)
        return;
    int per_code = 0;
    KeySym *syms = XGetKeyboardMapping(display, code, 1, &per_code);
    // The first two symbols of a key are the plain and the shifted one. For a key with a and A,
    // "A" differs from the first and equals the second, so Shift is held; "a" goes without.
    bool shifted = syms && per_code > 1 && syms[0] != sym && syms[1] == sym;
    if (syms)
        XFree(syms);
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted)
        XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted)
        XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
}

void root_position(Display *display, Window window, int *x, int *y)
{
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, x, y, &child);
}

namespace {
// XPointer is char *, so intercept can be declared in the header without the RECORD types.
void on_record(XPointer closure, XRecordInterceptData *data) { RequestCounter::intercept(closure, data); }
}  // namespace

RequestCounter::RequestCounter(const std::string &display, Window window, int opcode) : window_(window), opcode_(opcode)
{
    // XRecordEnableContext keeps its connection busy until the context is disabled, so control
    // needs one of its own.
    control_ = XOpenDisplay(display.c_str());
    data_ = XOpenDisplay(display.c_str());
    if (control_ == nullptr || data_ == nullptr)
        return;
    XRecordRange *range = XRecordAllocRange();
    if (range == nullptr)
        return;
    // The counter's markers are clears of a window of its own.
    marker_ = XCreateSimpleWindow(control_, DefaultRootWindow(control_), 0, 0, 1, 1, 0, 0, 0);
    // One range spans both opcodes, and what lies between is recorded too: for X_PolyFillRectangle
    // (70) it is 61 to 70, and intercept drops 62 to 69.
    range->core_requests.first = static_cast<unsigned char>(std::min(opcode, X_ClearArea));
    range->core_requests.last = static_cast<unsigned char>(std::max(opcode, X_ClearArea));
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    // The context must exist on the server before the other connection names it, as requests of
    // two connections have no order between them.
    XSync(control_, False);
    if (context_ == 0)
        return;
    thread_ = std::thread(
        [this] { XRecordEnableContext(data_, context_, on_record, reinterpret_cast<XPointer>(this)); });
    // Recording has begun once started_ is set, so requests made after construction are counted.
    // After five seconds without it, ok() is false.
    wait_until([&] { return started_.load(); }, std::chrono::seconds(5));
}

int RequestCounter::count()
{
    if (!ok())
        return -1;
    // The server passes recorded requests on in its own time: a marker of
    // ours, recorded after everything handled so far, shows they are in.
    XClearArea(control_, marker_, 0, 0, 1, 1, False);
    XSync(control_, False);
    // The third call waits for three markers seen. The count is a running total, so callers
    // compare two calls; after the time limit it is what has arrived so far.
    int sent = ++markers_sent_;
    wait_until([&] { return markers_seen_.load() >= sent; }, std::chrono::seconds(5));
    return count_.load();
}

RequestCounter::~RequestCounter()
{
    if (context_ != 0) {
        // Disabling ends the blocking call in the thread; without it the join would not return.
        // The data connection is closed after the join because the thread uses it.
        XRecordDisableContext(control_, context_);
        XSync(control_, False);
    }
    if (thread_.joinable())
        thread_.join();
    if (context_ != 0)
        XRecordFreeContext(control_, context_);
    if (data_)
        XCloseDisplay(data_);
    if (control_)
        XCloseDisplay(control_);
}

void RequestCounter::intercept(char *closure, void *raw)
{
    // Runs on the recording thread, which is why the fields it changes are atomic.
    auto *self = reinterpret_cast<RequestCounter *>(closure);
    auto *data = static_cast<XRecordInterceptData *>(raw);
    if (data->category == XRecordStartOfData) {
        self->started_ = true;
    } else if (data->category == XRecordFromClient && data->data_len >= 2) {
        // Request header (4 bytes), then the window in the client's byte order.
        const unsigned char *bytes = data->data;
        uint32_t window;
        // data_len counts units of four bytes, so two of them cover the header and the window.
        // From a client of the other byte order 0x00400001 is read as 0x01004000 and swapped back.
        std::memcpy(&window, bytes + 4, 4);
        if (data->client_swapped)
            window = __builtin_bswap32(window);
        // The marker is tested first, so a counter of X_ClearArea leaves its own markers out.
        if (bytes[0] == X_ClearArea && window == self->marker_)
            ++self->markers_seen_;
        else if (bytes[0] == self->opcode_ && window == self->window_)
            ++self->count_;
    }
    // The callback owns the record, whatever its category, and has to free it.
    XRecordFreeData(data);
}

void cover_and_uncover(Display *display, Window window, int x, int y, int width, int height)
{
    // The cover is a child of the root, so the rectangle is moved to root coordinates: with window
    // at (100, 50), x = 10 and y = 5 put it at (110, 55).
    int rx = 0, ry = 0;
    root_position(display, window, &rx, &ry);
    XSetWindowAttributes a{};
    // A window manager would otherwise take over the mapping and could frame or move the cover.
    a.override_redirect = True;
    a.background_pixel = BlackPixel(display, DefaultScreen(display));
    Window cover = XCreateWindow(display, DefaultRootWindow(display), rx + x, ry + y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(display, cover);
    XSync(display, False);
    XDestroyWindow(display, cover);
    XSync(display, False);
}

}  // namespace testsupport
