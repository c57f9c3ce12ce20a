// The real simulator in window mode, under the test's own Xvfb and twm,
// driven with real XTest input and read back from the server.
#include "tests/support/xserver.h"

#include "tests/support/client.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Client;
using testsupport::TempDir;

namespace {

const char *kTitle = "Vorn-Simulator (v2016-09-12)";

// Depth-first search for a window whose WM_NAME is name.
Window find_named(Display *d, Window w, const char *name)
{
    char *got = nullptr;
    if (XFetchName(d, w, &got) && got) {
        bool match = std::strcmp(got, name) == 0;
        XFree(got);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = find_named(d, children[i], name);
    if (children)
        XFree(children);
    return found;
}

struct ImageFree {
    void operator()(XImage *image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageFree>;

struct Geometry {
    int x, y;
    unsigned w, h;
    bool operator<(const Geometry &o) const { return std::tie(x, y, w, h) < std::tie(o.x, o.y, o.w, o.h); }
    bool operator==(const Geometry &o) const { return std::tie(x, y, w, h) == std::tie(o.x, o.y, o.w, o.h); }
};

// The probe looks at windows of other programs, which may go away while it
// does (the simulator's start-up, the window manager's frames).
int tolerate_vanished_windows(Display *, XErrorEvent *error)
{
    if (error->error_code != BadWindow && error->error_code != BadDrawable && error->error_code != BadMatch)
        ADD_FAILURE() << "X error " << int(error->error_code) << " of request " << int(error->request_code);
    return 0;
}

class Panel : public testsupport::XServerTest {
protected:
    void SetUp() override
    {
        XServerTest::SetUp();
        XSetErrorHandler(tolerate_vanished_windows);
        if (with_window_manager()) {
            ASSERT_TRUE(server().start_wm()) << server().error();
        }
    }
    virtual bool with_window_manager() const { return true; }
    // Starts vornsim in window mode and waits for its panel to be mapped and
    // first drawn, and for the program to be ready for clients. The font
    // family is the default unless env sets one.
    void start(std::vector<std::string> extra = {}, bool expect_mapped = true, Child::Env env = {})
    {
        start_window(extra, env);
        notes_ = 0;
        ASSERT_TRUE(testsupport::wait_until([&] {
            panel_ = find_named(probe(), DefaultRootWindow(probe()), kTitle);
            return panel_ != 0;
        })) << sim_->err();
        // The menu, two fields and nine buttons come after the window itself.
        ASSERT_TRUE(testsupport::wait_until([&] { return children().size() == 12; }));
        if (expect_mapped) {
            ASSERT_TRUE(testsupport::wait_until([&] {
                XWindowAttributes a{};
                return XGetWindowAttributes(probe(), panel_, &a) && a.map_state == IsViewable;
            }));
            // The first exposure draws the menu face, with the labels.
            ASSERT_TRUE(testsupport::wait_until([&] { return black_pixels(child_at(3, 2)) > 0; }));
        }
        // Ready for clients: a port that listens is not yet a program that is ready.
        ASSERT_TRUE(sim_->ready()) << sim_->err();
    }
    // start() with the control channel on a port of its own, for sim_->ask().
    void start_with_control()
    {
        with_control_ = true;
        start();
    }
    // vornsim in window mode on the test's display, on a free command port
    // (a port among the extra arguments, a control port, is another).
    void start_window(const std::vector<std::string> &extra, const Child::Env &env = {})
    {
        std::vector<std::string> args = {"-x", server().display()};
        args.insert(args.end(), extra.begin(), extra.end());
        testsupport::Launch launch{VORNSIM_BIN, home_.path(), args, env};
        launch.headless = false;
        launch.control_port = with_control_;
        sim_ = std::make_unique<testsupport::Simulator>(launch);
        port_ = sim_->port();
    }
    std::vector<std::pair<Window, Geometry>> children()
    {
        std::vector<std::pair<Window, Geometry>> out;
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(probe(), panel_, &root, &parent, &kids, &n);
        for (unsigned i = 0; i < n; ++i) {
            Window r;
            int x, y;
            unsigned w, h, border, depth;
            XGetGeometry(probe(), kids[i], &r, &x, &y, &w, &h, &border, &depth);
            out.push_back({kids[i], Geometry{x, y, w, h}});
        }
        if (kids)
            XFree(kids);
        return out;
    }
    Window child_at(int x, int y)
    {
        for (auto &[w, g] : children())
            if (g.x == x && g.y == y)
                return w;
        return 0;
    }
    // Number of pure green pixels in a child window (a filled check box).
    int green_pixels(Window w) { return pixels_of(w, 0x00ff00); }
    int black_pixels(Window w) { return pixels_of(w, BlackPixel(probe(), 0)); }
    int pixels_of(Window w, unsigned long pixel)
    {
        XWindowAttributes a{};
        XGetWindowAttributes(probe(), w, &a);
        if (a.map_state != IsViewable)
            return -1;  // no pixels to read (yet)
        XImage *image = XGetImage(probe(), w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int n = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                n += XGetPixel(image, x, y) == pixel;
        XDestroyImage(image);
        return n;
    }
    // The viewable override-redirect top-level window (the menu's open list), or 0.
    Window open_list()
    {
        Display *d = probe();
        Window root, parent, *kids = nullptr, found = 0;
        unsigned n = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n))
            return 0;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, kids[i], &a) && a.override_redirect && a.map_state == IsViewable)
                found = kids[i];
        }
        if (kids)
            XFree(kids);
        return found;
    }
    // Share of black pixels in a rectangle of a window.
    double black_share(Window w, int x, int y, int width, int height)
    {
        XImage *image = XGetImage(probe(), w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!image)
            return 0;
        int n = 0;
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i)
                n += XGetPixel(image, i, j) == BlackPixel(probe(), 0);
        XDestroyImage(image);
        return static_cast<double>(n) / (width * height);
    }
    // The WM_STATE the window manager keeps on the panel, or -1.
    long wm_state()
    {
        Atom property = XInternAtom(probe(), "WM_STATE", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        long state = -1;
        if (XGetWindowProperty(probe(), panel_, property, 0, 2, False, property, &type, &format, &count, &after,
                               &data) == Success &&
            data && count >= 1 && format == 32)
            state = reinterpret_cast<long *>(data)[0];
        if (data)
            XFree(data);
        return state;
    }
    // Sends the panel a note that it reports as an unknown event and waits
    // for the report: then every event queued before the note is handled.
    bool events_handled()
    {
        XEvent note{};
        note.xclient.type = ClientMessage;
        note.xclient.window = panel_;
        note.xclient.format = 32;
        XSendEvent(probe(), panel_, False, NoEventMask, &note);
        XSync(probe(), False);
        ++notes_;
        // Its own line; the trace's copy of it is indented.
        const std::string line = "\nunknown event '33'\n";
        return testsupport::wait_until([&] {
            std::string err = sim_->err();
            int seen = 0;
            for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
                ++seen;
            return seen >= notes_;
        });
    }
    void click_child(Window w, unsigned button = 1)
    {
        int x, y;
        testsupport::root_position(probe(), w, &x, &y);
        testsupport::xtest_click(probe(), x + 5, y + 5, button);
    }
    void press_key(KeySym sym, bool shift)
    {
        Display *d = probe();
        int x, y;
        testsupport::root_position(d, panel_, &x, &y);
        testsupport::xtest_move(d, x + 40, y + 150);  // over the panel, off the widgets
        KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
        KeyCode code = XKeysymToKeycode(d, sym);
        if (shift)
            XTestFakeKeyEvent(d, shift_code, True, 0);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        if (shift)
            XTestFakeKeyEvent(d, shift_code, False, 0);
        XSync(d, False);
    }
    // The font the panel asks for, as the server resolves it for the probe.
    XFontStruct *font(const std::string &family, int pixels, const char *weight = "bold")
    {
        std::string name = "-*-" + family + "-" + weight + "-r-*-*-" + std::to_string(pixels) + "-*-*-*-*-*-*-*";
        XFontStruct *f = XLoadQueryFont(probe(), name.c_str());
        if (f)
            fonts_.push_back(f);
        return f;
    }
    // An image of a window the size of w, filled with background, with texts
    // drawn in black by draw; nullptr when w cannot be read.
    XImage *drawn(Window w, unsigned long background, const std::function<void(Pixmap, GC)> &draw)
    {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(probe(), w, &a))
            return nullptr;
        Pixmap pm = XCreatePixmap(probe(), w, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  static_cast<unsigned>(a.depth));
        GC gc = XCreateGC(probe(), pm, 0, nullptr);
        XSetForeground(probe(), gc, background);
        XFillRectangle(probe(), pm, gc, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
        XSetForeground(probe(), gc, BlackPixel(probe(), 0));
        draw(pm, gc);
        XImage *image = XGetImage(probe(), pm, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        XFreeGC(probe(), gc);
        XFreePixmap(probe(), pm);
        return image;
    }
    XImage *image_of(Window w)
    {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(probe(), w, &a) || a.map_state != IsViewable)
            return nullptr;
        return XGetImage(probe(), w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                         ZPixmap);
    }
    // The number a position field shows, read glyph by glyph against the
    // panel's own (fixed-width) font at -h 18; "?" when it cannot be read.
    std::string field_text(Window field)
    {
        XFontStruct *f = font("lucidatypewriter", 18);
        Image shown(image_of(field));
        if (!f || !shown)
            return "?";
        int width = shown->width, height = shown->height;
        unsigned long background = XGetPixel(shown.get(), width - 2, 1);
        int cell = f->max_bounds.width;
        auto same_cell = [&](XImage *a, XImage *b, int x0) {
            for (int y = 0; y < height; ++y)
                for (int x = x0; x < x0 + cell && x < width; ++x)
                    if (XGetPixel(a, x, y) != XGetPixel(b, x, y))
                        return false;
            return true;
        };
        std::string text;
        for (int k = 0; 3 + (k + 1) * cell <= width; ++k) {
            int x0 = 3 + k * cell;
            bool found = false;
            for (char c : std::string("0123456789-")) {
                std::string candidate = text + c;
                Image ref(drawn(field, background, [&](Pixmap pm, GC gc) {
                    XSetFont(probe(), gc, f->fid);
                    XDrawString(probe(), pm, gc, 3, height - 4, candidate.c_str(), static_cast<int>(candidate.size()));
                }));
                if (ref && same_cell(ref.get(), shown.get(), x0)) {
                    text = candidate;
                    found = true;
                    break;
                }
            }
            if (!found)
                break;
        }
        // Whatever follows must be empty field.
        Image whole(drawn(field, background, [&](Pixmap pm, GC gc) {
            XSetFont(probe(), gc, f->fid);
            XDrawString(probe(), pm, gc, 3, height - 4, text.c_str(), static_cast<int>(text.size()));
        }));
        for (int y = 0; whole && y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (XGetPixel(whole.get(), x, y) != XGetPixel(shown.get(), x, y))
                    return "?";
        return text.empty() ? "?" : text;
    }
    // The decker (row 1) or prism (row 2) position as its field shows it, or -1.
    int field_number(int row)
    {
        std::string text = field_text(child_at(96, row == 1 ? 36 : 70));
        return text == "?" ? -1 : std::stoi(text);
    }
    // Decker or prism position of a status frame.
    static int position(const std::string &frame, bool decker)
    {
        if (frame.size() != 21)
            return -1;
        size_t at = decker ? 4 : 11;
        std::string digits = frame.substr(at, 2);
        digits.append(frame, at + 3, 2);
        return std::stoi(digits, nullptr, 16);
    }
    void TearDown() override
    {
        for (XFontStruct *f : fonts_)
            XFreeFont(probe(), f);
    }
    std::string frame(const std::string &word) { return sim_->request(word); }
    TempDir home_;
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Simulator> sim_;
    bool with_control_ = false;  // start() opens the control channel too
    Window panel_ = 0;
    int notes_ = 0;  // notes sent to the running simulator
    std::vector<XFontStruct *> fonts_;
};

class PanelWithoutWindowManager : public Panel {
protected:
    bool with_window_manager() const override { return false; }
};

TEST_F(Panel, LayoutFollowsTheFontHeight)
{
    struct {
        const char *height;
        unsigned W, H;
        int w, h, x1, x2, x3;
        int rows[4];
    } cases[] = {
        {"18", 342, 166, 72, 22, 96, 180, 264, {36, 70, 104, 138}},
        {"24", 427, 213, 90, 28, 120, 225, 330, {46, 90, 134, 178}},
    };
    for (auto &c : cases) {
        start({"-h", c.height});
        Window r;
        int x, y;
        unsigned W, H, border, depth;
        XGetGeometry(probe(), panel_, &r, &x, &y, &W, &H, &border, &depth);
        EXPECT_EQ(W, c.W);
        EXPECT_EQ(H, c.H);
        std::set<std::pair<int, int>> expected = {
            {3, 2},
            {c.x1, c.rows[0]},
            {c.x2, c.rows[0]},
            {c.x3, c.rows[0]},
            {c.x1, c.rows[1]},
            {c.x2, c.rows[1]},
            {c.x3, c.rows[1]},
            {c.x2, c.rows[2]},
            {c.x3, c.rows[2]},
            {c.x1, c.rows[3]},
            {c.x2, c.rows[3]},
            {c.x3, c.rows[3]},
        };
        std::set<std::pair<int, int>> seen;
        for (auto &[w, g] : children()) {
            seen.insert({g.x, g.y});
            EXPECT_EQ(g.w, static_cast<unsigned>(c.w)) << g.x << "," << g.y;
            EXPECT_EQ(g.h, static_cast<unsigned>(c.h)) << g.x << "," << g.y;
        }
        EXPECT_EQ(seen, expected) << "-h " << c.height;
        sim_->kill_now();
    }
}

TEST_F(Panel, ClickingPlusMovesTheDeckerAndClickingAgainStops)
{
    start();
    Window plus = child_at(264, 36);
    ASSERT_NE(plus, 0u);
    EXPECT_EQ(green_pixels(plus), 0);
    click_child(plus);
    ASSERT_TRUE(testsupport::wait_until([&] { return green_pixels(plus) > 0; }, 5s));
    // This command keeps only the decker moving up: the position grows.
    std::string f;
    EXPECT_TRUE(testsupport::wait_until([&] {
        f = frame("C00000001");
        return position(f, true) > 0;
    })) << f;
    click_child(plus);
    EXPECT_TRUE(testsupport::wait_until([&] { return green_pixels(plus) == 0; }, 5s));
}

TEST_F(Panel, NetworkCommandsShowAtOnceEvenIconified)
{
    for (bool iconic : {false, true}) {
        start(iconic ? std::vector<std::string>{"-i"} : std::vector<std::string>{}, !iconic);
        Window hc = 0;
        ASSERT_TRUE(testsupport::wait_until([&] { return (hc = child_at(96, 138)) != 0; }));
        if (iconic) {
            // The command came while iconified; unmapped windows have no
            // pixels, so bring it back and look at what the button holds.
            // Iconified as far as the window manager is concerned.
            EXPECT_TRUE(testsupport::wait_until([&] { return wm_state() == IconicState; }));
            EXPECT_EQ(frame("C01"), "0c  00 00  00 00 !!\r\n");
            XMapRaised(probe(), panel_);
            XSync(probe(), False);
        } else {
            EXPECT_EQ(frame("C01"), "0c  00 00  00 00 !!\r\n");
        }
        EXPECT_TRUE(testsupport::wait_until([&] { return green_pixels(hc) > 0; }, 5s)) << "iconified " << iconic;
        sim_->kill_now();
    }
}

TEST_F(Panel, WidgetUncoveredAloneIsRepainted)
{
    start();
    EXPECT_EQ(frame("C01"), "0c  00 00  00 00 !!\r\n");
    Window hc = child_at(96, 138);
    ASSERT_TRUE(testsupport::wait_until([&] { return green_pixels(hc) > 0; }, 5s));
    struct {
        const char *what;
        Window window;
        int x, y;  // a pixel of the drawing, black when drawn; -1: any text
    } cases[] = {
        {"H-C button frame", hc, 71, 10},
        {"File menu triangle", child_at(3, 2), 64, 7},
        {"decker field text", child_at(96, 36), -1, -1},
    };
    for (auto &c : cases) {
        ASSERT_NE(c.window, 0u) << c.what;
        testsupport::cover_and_uncover(probe(), c.window, 0, 0, 72, 22);
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                if (c.x < 0)
                    return black_pixels(c.window) > 0;
                return testsupport::read_pixel(probe(), c.window, c.x, c.y) == BlackPixel(probe(), 0);
            },
            5s))
            << c.what;
    }
    EXPECT_GT(green_pixels(hc), 0);
}

TEST_F(Panel, WholePanelExposureDrawsTheMenuFaceOnce)
{
    start();
    Window menu = child_at(3, 2);
    ASSERT_NE(menu, 0u);
    ASSERT_TRUE(events_handled()) << sim_->err();
    testsupport::RequestCounter faces(server().display(), menu, X_ClearArea);
    ASSERT_TRUE(faces.ok());
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(probe(), panel_, &a));
    testsupport::cover_and_uncover(probe(), panel_, 0, 0, a.width, a.height);
    ASSERT_TRUE(events_handled()) << sim_->err();
    EXPECT_EQ(faces.count(), 1);
}

TEST_F(Panel, OpenIndicatorGivesStatusByte18)
{
    start();
    Window open = child_at(180, 104);
    ASSERT_NE(open, 0u);
    click_child(open);
    ASSERT_TRUE(testsupport::wait_until([&] { return green_pixels(open) > 0; }, 5s));
    EXPECT_EQ(frame("C").substr(0, 2), "18");
}

TEST_F(Panel, ControlChannelChangesShowAtOnce)
{
    start_with_control();
    Window open = child_at(180, 104), hc = child_at(96, 138);
    ASSERT_NE(open, 0u);
    ASSERT_NE(hc, 0u);
    EXPECT_EQ(green_pixels(open), 0);
    Client ctl;
    ASSERT_TRUE(ctl.connect(sim_->control_port(), 10s));
    ASSERT_TRUE(ctl.send("set shutter_open 1\nset lamp_hc 1\n"));
    EXPECT_EQ(ctl.receive_lines(2), "{\"ok\":true}\n{\"ok\":true}\n");
    EXPECT_TRUE(testsupport::wait_until([&] { return green_pixels(open) > 0 && green_pixels(hc) > 0; }, 5s));
    // Open, closed and the H-C lamp, which the C word keeps on.
    EXPECT_EQ(frame("C01").substr(0, 2), "1c");
    ASSERT_TRUE(ctl.send("set shutter_open 0\n"));
    EXPECT_EQ(ctl.receive_lines(1), "{\"ok\":true}\n");
    EXPECT_TRUE(testsupport::wait_until([&] { return green_pixels(open) == 0; }, 5s));
}

// While the unit is dark its buttons are greyed out and take no clicks.
TEST_F(Panel, DarkUnitGreysItsButtonsOut)
{
    start_with_control();
    Window plus = child_at(264, 36);
    ASSERT_NE(plus, 0u);
    const unsigned long light_grey = 0xd3d3d3;  // X's "lightgrey", a disabled button's face
    int lit = pixels_of(plus, light_grey);
    EXPECT_EQ(sim_->ask("power off"), "{\"ok\":true}");
    EXPECT_TRUE(testsupport::wait_until([&] { return pixels_of(plus, light_grey) > lit + 100; }, 5s));
    click_child(plus);
    ASSERT_TRUE(events_handled()) << sim_->err();  // the click among them
    EXPECT_EQ(green_pixels(plus), 0);
    EXPECT_EQ(sim_->ask("get decker_plus"), "{\"decker_plus\":0}");
    EXPECT_EQ(sim_->ask("power on"), "{\"ok\":true}");
    EXPECT_TRUE(testsupport::wait_until([&] { return pixels_of(plus, light_grey) == lit; }, 5s));
    click_child(plus);
    EXPECT_TRUE(testsupport::wait_until([&] { return green_pixels(plus) > 0; }, 5s));
}

TEST_F(Panel, ShiftQEndsButQDoesNot)
{
    start();
    press_key(XK_q, false);
    // Handled, and the program goes on: a note after the key still gets its report.
    ASSERT_TRUE(events_handled()) << sim_->err();
    EXPECT_TRUE(sim_->running());
    press_key(XK_q, true);
    EXPECT_EQ(sim_->wait(15s), 0);
    std::string trace = testsupport::read_file(home_.file("debug.log"));
    EXPECT_NE(trace.find("good-bye (pid=" + std::to_string(sim_->pid()) + ")"), std::string::npos);
}

TEST_F(Panel, FileExitEndsAndReleasingOutsideDoesNot)
{
    start();
    Window menu = child_at(3, 2);
    ASSERT_NE(menu, 0u);
    int x, y;
    testsupport::root_position(probe(), menu, &x, &y);
    Display *d = probe();
    // Open and release far away: nothing chosen.
    testsupport::xtest_move(d, x + 10, y + 10);
    testsupport::xtest_button(d, 1, true);
    ASSERT_TRUE(testsupport::wait_until([&] { return open_list() != 0; }));
    testsupport::xtest_move(d, x + 300, y + 120);
    testsupport::xtest_button(d, 1, false);
    ASSERT_TRUE(testsupport::wait_until([&] { return open_list() == 0; }));
    // The menu has returned its answer; a command answered later comes after it.
    EXPECT_EQ(frame("version"), "2016-09-12\r\n");
    EXPECT_TRUE(sim_->running());
    // Open and release on the one entry, just below the caption, once the
    // list shows it under the pointer (its row drawn in black).
    testsupport::xtest_move(d, x + 10, y + 10);
    testsupport::xtest_button(d, 1, true);
    Window list = 0;
    ASSERT_TRUE(testsupport::wait_until([&] { return (list = open_list()) != 0; }));
    testsupport::xtest_move(d, x + 10, y + 22 + 12);
    EXPECT_TRUE(testsupport::wait_until([&] { return black_share(list, 3, 22 - 12, 20, 10) > 0.5; }));
    testsupport::xtest_button(d, 1, false);
    EXPECT_EQ(sim_->wait(15s), 0);
}

TEST_F(Panel, UnconsumedButtonReleaseIsReported)
{
    start();
    Window plus = child_at(264, 36);
    ASSERT_NE(plus, 0u);
    click_child(plus, 3);  // buttons react to button 1 only
    std::string needle = "unknown event '5'";
    EXPECT_TRUE(testsupport::wait_until([&] { return sim_->err().find(needle) != std::string::npos; }, 5s))
        << sim_->err();
    // The trace's record goes to the file after the line on standard error.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return testsupport::read_file(home_.file("debug.log")).find("\t(Vorn-Simulator) " + needle) !=
                   std::string::npos;
        },
        5s));
}

TEST_F(Panel, GeometryPlacesTheWindow)
{
    start({"-g", "+100+200"});
    // The window manager's frame (the top-level ancestor) sits at the offsets.
    Window w = panel_, root, parent, *kids = nullptr;
    unsigned n;
    for (int i = 0; i < 10; ++i) {
        XQueryTree(probe(), w, &root, &parent, &kids, &n);
        if (kids)
            XFree(kids);
        if (parent == root)
            break;
        w = parent;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(probe(), w, &a);
    EXPECT_EQ(a.x, 100);
    EXPECT_EQ(a.y, 200);
}

TEST_F(Panel, QuitOverTheNetworkEndsWindowMode)
{
    start();
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    EXPECT_EQ(c.request("Quit"), "ok\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim_->running());
    c.close();
    EXPECT_EQ(sim_->wait(15s), 0);
}

TEST_F(Panel, TermSignalEndsWindowModeCleanly)
{
    start();
    ASSERT_EQ(kill(sim_->pid(), SIGTERM), 0);
    EXPECT_EQ(sim_->wait(15s), 0);
    std::string trace = testsupport::read_file(home_.file("debug.log"));
    EXPECT_NE(trace.find("good-bye (pid=" + std::to_string(sim_->pid()) + ")"), std::string::npos) << trace;
}

TEST_F(Panel, FontHeightsBeyondWhatXCanShowAreRefused)
{
    // From 2294 on, the window is wider than the 32767 pixels X allows.
    for (const char *height : {"0", "-4", "2294", "2974", "4000"}) {
        start_window({"-h", height});
        EXPECT_EQ(sim_->wait(10s), 1) << height;
        EXPECT_NE(
            sim_->err().find(std::string("font height ") + height + " does not give a usable panel (use -h 1 to 2293)"),
            std::string::npos)
            << sim_->err();
    }
}

TEST_F(PanelWithoutWindowManager, LargestFontHeightPlacesEveryWidgetInside)
{
    // No window manager: nobody fits so wide a window to the screen.
    start_window({"-h", "2293"});
    ASSERT_TRUE(testsupport::wait_until([&] {
        panel_ = find_named(probe(), DefaultRootWindow(probe()), kTitle);
        return panel_ != 0 && children().size() == 12;
    })) << sim_->err();
    Window r;
    int x, y;
    unsigned W, H, border, depth;
    XGetGeometry(probe(), panel_, &r, &x, &y, &W, &H, &border, &depth);
    EXPECT_EQ(W, 32746u);
    EXPECT_EQ(H, 18173u);
    for (auto &[w, g] : children()) {
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + static_cast<int>(g.w), static_cast<int>(W));
        EXPECT_LE(g.y + static_cast<int>(g.h), static_cast<int>(H));
    }
    Client c;
    ASSERT_TRUE(c.connect(port_, 10s));
    EXPECT_EQ(c.request("C01").size(), 21u);
    EXPECT_EQ(sim_->err().find("qwk_error_handler"), std::string::npos) << sim_->err();
}

TEST_F(PanelWithoutWindowManager, StartedIconifiedStaysVisibleAndRefreshes)
{
    // Nobody iconifies the window here: it stays mapped, and the moving
    // decker's field must keep following the position.
    start({"-i"});
    testsupport::RequestCounter draws(server().display(), child_at(96, 36), X_ClearArea);
    ASSERT_TRUE(draws.ok());
    ASSERT_EQ(frame("C00000001").size(), 21u);
    // One drawing comes from the command; the periodic refresh adds the rest.
    EXPECT_TRUE(testsupport::wait_until([&] { return draws.count() >= 5; }, 5s)) << draws.count();
    int first = field_number(1);
    EXPECT_TRUE(testsupport::wait_until([&] { return field_number(1) > first; }, 5s)) << first;
}

TEST_F(Panel, NoRefreshWhileIconifiedAndBackOnRestore)
{
    start({"-i"}, false);
    Window field = 0;
    ASSERT_TRUE(testsupport::wait_until([&] { return (field = child_at(96, 36)) != 0; }));
    ASSERT_TRUE(testsupport::wait_until([&] { return wm_state() == IconicState; }));
    // The panel learns of it from the unmap; a note sent after the unmap
    // shows that the unmap has been handled.
    ASSERT_TRUE(testsupport::wait_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(probe(), panel_, &a) && a.map_state == IsUnmapped;
    }));
    ASSERT_TRUE(events_handled()) << sim_->err();
    testsupport::RequestCounter draws(server().display(), field, X_ClearArea);
    ASSERT_TRUE(draws.ok());
    // A command draws the field even now, once; the decker moves from here on.
    ASSERT_EQ(frame("C00000001").size(), 21u);
    EXPECT_TRUE(testsupport::wait_until([&] { return draws.count() >= 1; }, 5s));
    std::this_thread::sleep_for(1000ms);  // some ten passes of the main loop
    EXPECT_EQ(draws.count(), 1) << "refreshed while iconified";
    ASSERT_EQ(frame("C00000001").size(), 21u);
    EXPECT_TRUE(testsupport::wait_until([&] { return draws.count() >= 2; }, 5s));
    EXPECT_EQ(draws.count(), 2);

    // Restored, it follows the moving decker again.
    XMapRaised(probe(), panel_);
    XSync(probe(), False);
    EXPECT_TRUE(testsupport::wait_until([&] { return draws.count() >= 8; }, 5s)) << draws.count();
    int shown = -1;
    ASSERT_TRUE(testsupport::wait_until([&] { return (shown = field_number(1)) > 0; }, 5s));
    EXPECT_TRUE(testsupport::wait_until([&] { return field_number(1) > shown; }, 5s)) << shown;
}

TEST_F(Panel, FieldsShowPositionsAfterCommandsRefreshAndClicks)
{
    start();
    EXPECT_EQ(field_number(1), 0);
    EXPECT_EQ(field_number(2), 0);
    // Decker and prism moving up: the periodic refresh counts both up.
    ASSERT_EQ(frame("C00000101").size(), 21u);
    for (int row : {1, 2}) {
        std::vector<int> seen;
        EXPECT_TRUE(testsupport::wait_until([&] {
            int v = field_number(row);
            if (v >= 0 && (seen.empty() || v != seen.back()))
                seen.push_back(v);
            return seen.size() >= 4;
        })) << "row "
            << row;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "row " << row;
    }
    // A click on the decker's "+" stops it; the field shows where it stopped.
    Window plus = child_at(264, 36);
    click_child(plus);
    ASSERT_TRUE(testsupport::wait_until([&] { return green_pixels(plus) == 0; }, 5s));
    int shown = field_number(1);
    std::string f = frame("C00000100");  // only the prism goes on moving
    EXPECT_EQ(position(f, true), shown) << f;
    // A command stops the prism too; its field shows the position reported.
    f = frame("C");
    int prism = position(f, false);
    EXPECT_GT(prism, 0) << f;
    EXPECT_TRUE(testsupport::wait_until([&] { return field_number(2) == prism; }, 5s)) << field_number(2);
}

TEST_F(Panel, EveryButtonTogglesItsOwnFlag)
{
    start();
    struct {
        const char *name;
        int x, y;
        bool on_at_start;
    } buttons[] = {
        {"decker +", 264, 36, false}, {"decker -", 180, 36, false},   {"prism +", 264, 70, false},
        {"prism -", 180, 70, false},  {"shutter O", 180, 104, false}, {"shutter C", 264, 104, true},
        {"H-C", 96, 138, false},      {"Neon", 180, 138, false},      {"HeAr", 264, 138, false},
    };
    auto shows = [&](const auto &b) { return green_pixels(child_at(b.x, b.y)) > 0; };
    for (const auto &b : buttons)
        EXPECT_EQ(shows(b), b.on_at_start) << b.name;
    // Each click turns its own check box over, and no other.
    for (size_t i = 0; i < std::size(buttons); ++i) {
        click_child(child_at(buttons[i].x, buttons[i].y));
        EXPECT_TRUE(testsupport::wait_until([&] { return shows(buttons[i]) != buttons[i].on_at_start; }, 5s))
            << buttons[i].name;
        for (size_t j = i + 1; j < std::size(buttons); ++j)
            EXPECT_EQ(shows(buttons[j]), buttons[j].on_at_start) << buttons[j].name << " after " << buttons[i].name;
    }
    // The model has the flags: the shutter indicators swapped (status 10);
    // the command switches the lamps and motions off again, and the boxes follow.
    EXPECT_EQ(frame("C").substr(0, 2), "10");
    for (const auto &b : buttons) {
        bool on = std::string(b.name) == "shutter O";
        EXPECT_TRUE(testsupport::wait_until([&] { return shows(b) == on; }, 5s)) << b.name;
    }
}

TEST_F(Panel, LabelsLinesAndFontMatchADrawingOfTheirOwn)
{
    // Reference drawings: labels at (g/2, row top + P), lines at row top - t
    // from x 3 to x3 + w, in the bold font of the family asked for.
    struct {
        std::vector<std::string> args;
        Child::Env env;
        const char *family, *other_family;
        int pixels, g, t, line_end;
        int rows[4];
    } cases[] = {
        {{"-h", "18"}, {}, "lucidatypewriter", "courier", 18, 12, 6, 336, {36, 70, 104, 138}},
        {{"-h", "24"}, {{"VORNSIMFONT", "courier"}}, "courier", "lucidatypewriter", 24, 15, 8, 420, {46, 90, 134, 178}},
        {{"-h", "24", "-f", "lucidatypewriter"},
         {{"VORNSIMFONT", "courier"}},
         "lucidatypewriter",
         "courier",
         24,
         15,
         8,
         420,
         {46, 90, 134, 178}},
    };
    for (auto &c : cases) {
        start(c.args, true, c.env);
        Image shown(image_of(panel_));
        ASSERT_TRUE(shown);
        unsigned long background = XGetPixel(shown.get(), shown->width - 2, shown->height - 2);
        // Pixels of the panel window itself, outside its widgets and their borders.
        std::vector<bool> own(static_cast<size_t>(shown->width * shown->height), true);
        for (auto &[w, g] : children()) {
            Window r;
            int x, y;
            unsigned width, height, border, depth;
            XGetGeometry(probe(), w, &r, &x, &y, &width, &height, &border, &depth);
            for (int j = y; j < y + static_cast<int>(height + 2 * border) && j < shown->height; ++j)
                for (int i = x; i < x + static_cast<int>(width + 2 * border) && i < shown->width; ++i)
                    own[static_cast<size_t>(j * shown->width + i)] = false;
        }
        auto matches = [&](const char *family, const char *weight) {
            XFontStruct *f = font(family, c.pixels, weight);
            if (!f)
                return false;
            Image reference(drawn(panel_, background, [&](Pixmap pm, GC gc) {
                XSetFont(probe(), gc, f->fid);
                const char *labels[] = {"Decker", "Prism", "Shutter"};
                for (int k = 0; k < 3; ++k)
                    XDrawString(probe(), pm, gc, c.g / 2, c.rows[k] + c.pixels, labels[k],
                                static_cast<int>(std::strlen(labels[k])));
                for (int k = 0; k < 4; ++k)
                    XDrawLine(probe(), pm, gc, 3, c.rows[k] - c.t, c.line_end, c.rows[k] - c.t);
            }));
            Image now(image_of(panel_));
            if (!reference || !now)
                return false;
            for (int j = 0; j < now->height; ++j)
                for (int i = 0; i < now->width; ++i)
                    if (own[static_cast<size_t>(j * now->width + i)] &&
                        XGetPixel(now.get(), i, j) != XGetPixel(reference.get(), i, j))
                        return false;
            return true;
        };
        ASSERT_NE(font(c.family, c.pixels), nullptr) << c.family << " " << c.pixels << " (xfonts installed?)";
        EXPECT_TRUE(testsupport::wait_until([&] { return matches(c.family, "bold"); }, 5s))
            << c.family << " " << c.pixels;
        // The comparison tells fonts apart.
        EXPECT_FALSE(matches(c.other_family, "bold")) << c.other_family;
        EXPECT_FALSE(matches(c.family, "medium")) << c.family;
        sim_->kill_now();
    }
}

TEST_F(Panel, PositionFieldsAreDisabled)
{
    start();
    XColor light{}, exact{};
    ASSERT_TRUE(XAllocNamedColor(probe(), DefaultColormap(probe(), 0), "lightgrey", &light, &exact));
    for (int y : {36, 70}) {
        Window field = child_at(96, y);
        ASSERT_NE(field, 0u);
        XWindowAttributes a{};
        ASSERT_TRUE(XGetWindowAttributes(probe(), field, &a));
        // Nothing but its exposure reaches it: no keys, no pointer.
        EXPECT_EQ(a.all_event_masks, ExposureMask) << y;
        EXPECT_EQ(testsupport::read_pixel(probe(), field, a.width - 3, 2), light.pixel) << y;
    }
}

// Idle, the loop sleeps its longest between passes, waiting on the panel's
// connection: a click after a long spell of it is still taken, and from then
// on every idle pass steps the moving decker and draws its field, about ten
// times a second. The bounds only tell a stalled loop, or one that passes
// faster than the dispatcher's 20 ms, from a working one.
TEST_F(Panel, AfterALongIdleSpellAClickIsTakenAndEveryPassStepsAndRefreshes)
{
    start_with_control();
    Window plus = child_at(264, 36), field = child_at(96, 36);
    ASSERT_NE(plus, 0u);
    ASSERT_NE(field, 0u);
    // Ten of the longest sleeps.
    std::this_thread::sleep_for(1s);
    click_child(plus);
    ASSERT_TRUE(testsupport::wait_until([&] { return green_pixels(plus) > 0; }, 5s));

    auto decker = [&] { return static_cast<int>(testsupport::json_number(sim_->ask("get decker"), "decker")); };
    testsupport::RequestCounter draws(server().display(), field, X_ClearArea);
    ASSERT_TRUE(draws.ok());
    int drawn = draws.count(), from = decker();
    auto begun = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    int passes = draws.count() - drawn, to = decker();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_GE(passes, 4) << "in " << ms << " ms";
    EXPECT_LE(passes, ms / 20 + 2) << "in " << ms << " ms";
    // 1 to 7 steps a pass; the two readings and the count may be a pass apart.
    EXPECT_GE(to - from, passes - 2) << from << " to " << to << " in " << passes << " passes";
    EXPECT_LE(to - from, 7 * (passes + 2)) << from << " to " << to << " in " << passes << " passes";
}

TEST_F(Panel, ClosedByTheWindowManagerEndsWithStatusZero)
{
    start();
    // A window manager closes a window that takes no part in the delete
    // protocol by killing its client, as here.
    XKillClient(probe(), panel_);
    XSync(probe(), False);
    EXPECT_EQ(sim_->wait(15s), 0);
    EXPECT_NE(sim_->err().find("fatal error-condition on X-Display="), std::string::npos) << sim_->err();
    EXPECT_EQ(testsupport::read_file(home_.file("debug.log")).find("good-bye"), std::string::npos);
}

}  // namespace
