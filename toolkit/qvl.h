// qvl: the Vorn-Simulator X11 widget toolkit.
//
// Conventions:
// - Ownership: the toolkit allocates and releases its application record
//   (qwk_app) and the heap arrays of the widget lists. Main-window and widget
//   records belong to the caller, who keeps them valid while their windows
//   exist; the toolkit fills them and keeps pointers to them. Events, size
//   hints and text properties handed in are the caller's.
// - Constructors return the new X window id (0 when no connection could be
//   opened); the window exists for every connection, the toolkit's own
//   included, once they return.
// - Failures: QVL_OpenLib returns null; QWK_Lock returns 1 or 0; nothing
//   throws. Protocol errors from the X server are printed by the toolkit's
//   error handler and do not stop the program; a broken connection ends the
//   process with status 0.
// - Null pointers: a null record, connection, event or text, and any call
//   before QVL_OpenLib (or after QVL_CloseLib), is refused: the operation
//   does nothing and returns its failure result (0; -1 for menu entries;
//   QWK_TOPLEFT for alignments; an empty QwkGfC). Null places for results
//   are skipped.
// - Locking: one process-wide, non-recursive toolkit lock serialises every
//   Xlib call (Xlib's own thread support stays off). Every operation below
//   that talks to an X connection takes it itself, so none of them may be
//   called by a thread that holds it. Code outside the toolkit that calls
//   Xlib directly wraps those calls in QWK_Lock(0)/QWK_Unlock.
// - Widget records: the toolkit lock also guards the fields of every widget
//   record (buttons, edit windows, menus, LEDs). The toolkit reads and writes
//   them only while it holds the lock, and draws a widget from what it read
//   in the same hold. An application that reads or writes fields of a record
//   that another thread may be using (value, text, state, entries, ...) does
//   so between QWK_Lock(0) and QWK_Unlock, then calls the update operation.
//   The constructor's thread owns a record until the constructor returns;
//   mwin, display, window, gfc and a menu's kind do not change afterwards.
// - Widget lists: each QwkList's lock guards its own four fields only, that
//   is which widgets are listed. It is held to add or remove an entry, to
//   walk the list (a main window's exposure repaints the listed widgets), and
//   to pick the entry an event is for; never while a click is tracked or a
//   callback runs. Callbacks run with no toolkit lock held.
// - Lock order: a list lock may be held while the toolkit lock is taken,
//   never the reverse. An application's own lock may be held while either
//   is taken, never taken while one of them is held.
// - Threads: QVL_OpenLib and QVL_CloseLib run before and after all other use,
//   in one thread. A main window is opened and closed by one thread; while it
//   is open, any thread may draw on it and its widgets.
// - Widget records (buttons, edit windows, menus, LEDs) all begin with the
//   same four fields, in this order: mwin, display, window, gfc.
#ifndef VORNSIM_TOOLKIT_QVL_H
#define VORNSIM_TOOLKIT_QVL_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Defined with the records below; other records point to it.
typedef struct QwkMainWindow QwkMainWindow;

// ---- Version ------------------------------------------------------------------

// Interface version word; QVL_OpenLib accepts words that differ only in the
// lowest four bits.
#define QVL_VERSION 0x4080

// ---- Shared constants ---------------------------------------------------------

#define QWK_BUSY 2   // widget state: yellow face, input refused
#define QWK_BLINK 4  // blink bits of buttons and LEDs
#define QWK_BLINK_ON 8
#define QWK_DISABLED 16  // widget state: light-grey face, input refused
#define QWK_BLINK_BG 32
#define QWK_AUTO 16  // option: registered in the main window's list

// Event type of a window manager's close request (outside the core X types).
#define QWK_WMCLOSE 53
// Selects every event type.
#define QWK_ALL_EVENTS 0x7fffffffL

// ---- Position codes -----------------------------------------------------------

// A position is y * 32000 + x (see QWK_CalcPosition) or one of these places.
#define QWK_TOPLEFT (-32000L)
#define QWK_TOPCENTER (-31999L)
#define QWK_TOPRIGHT (-31998L)
#define QWK_MIDLEFT (-31997L)
#define QWK_CENTER (-31996L)
#define QWK_MIDRIGHT (-31995L)
#define QWK_BOTTOMLEFT (-31994L)
#define QWK_BOTTOMCENTER (-31993L)
#define QWK_BOTTOMRIGHT (-31992L)
// Places beside a window, for the alignment operations.
#define QWK_RIGHTOF (-31991L)
#define QWK_LEFTOF (-31990L)
#define QWK_BELOW (-31989L)
#define QWK_ABOVE (-31988L)

// ---- Records ------------------------------------------------------------------

// A graphics context and the description of the font set in it. font is null
// only when not even the server's "fixed" font could be loaded; text then
// measures 0 and draws in the server's default font.
typedef struct QwkGfC {
    GC gc;
    XFontStruct *font;
} QwkGfC;

// The application record, built by QVL_OpenLib. Read it; never write it.
typedef struct QwkApp {
    char display_name[128];
    Display *display;      // the toolkit's own connection
    pthread_mutex_t lock;  // the toolkit lock
    Window root;
    int32_t screen;
    int32_t width;
    int32_t height;
    Colormap colormap;
    int32_t local_colormap;  // 1 when a private colormap had to be made
    int32_t depth;
    QwkGfC gfc;  // QWKFONT (or "courier"), bold, 18 pixels
    unsigned long black, white, grey, lgrey, red, green, blue, yellow;
    unsigned long brown, orange, beige, antique;
    Cursor busy_cursor;            // watch
    Cursor input_cursor;           // pencil
    QwkMainWindow **main_windows;  // open main windows, ended by a null pointer
} QwkApp;

// A widget's activation callback; called with the widget record, result ignored.
typedef int (*QwkCallback)(void *widget);

// One registered widget.
typedef struct QwkListEntry {
    void *widget;
    QwkCallback callback;
} QwkListEntry;

// The automatic widgets of one kind in one main window. entries ends with an
// entry whose widget is null; lock guards all four fields (not the widgets).
typedef struct QwkList {
    QwkListEntry *entries;  // null until the first entry
    int32_t count;          // terminating entry not counted
    int32_t capacity;       // slots, terminating one included
    pthread_mutex_t lock;
} QwkList;

// A top-level window with its own X connection; storage owned by the caller.
struct QwkMainWindow {
    int32_t width;  // size at opening; resizing does not change it
    int32_t height;
    Display *display;  // null once closed
    int32_t screen;
    Colormap colormap;
    Window window;
    QwkGfC gfc;
    unsigned long background;
    QwkList edits;
    QwkList buttons;
    QwkList menus;
    QwkList leds;
};

// ---- Module values ------------------------------------------------------------

extern QwkApp *qwk_app;
extern Atom qvl_wmDeleteMessage;
// Copies of the record's pixels of the same names, for widget drawing code.
extern unsigned long black, white, grey, lgrey, red, green, blue, yellow;

// ---- Library -------------------------------------------------------------------

// Opens the toolkit's own connection (an empty name means $DISPLAY; names over
// 127 characters are refused) and builds qwk_app. Aborts on a version word of
// another library version. Returns null when the display cannot be opened or
// the standard colours fit no colormap. Takes no lock.
QwkApp *QVL_OpenLib(const char *name, int version);
// Frees the ten non-black/white standard colours first when free_colours is
// nonzero, then closes the toolkit. Close all main windows before. No lock.
void QVL_CloseLib(int free_colours);
// Installs handler as the X I/O error handler; returns the previous one.
XIOErrorHandler QWK_SetFatalErrorHandler(XIOErrorHandler handler);

// ---- Lock and small helpers ---------------------------------------------------

// Takes the toolkit lock. ms 0 waits as long as needed; otherwise polls in
// steps of max(20, sqrt(ms)) ms. Returns 1 when held, 0 when the time ran out.
int QWK_Lock(int ms);
void QWK_Unlock(void);
// Sleeps ms milliseconds; 0 or below returns at once.
void qwk_msleep(int ms);
int qwk_max(int a, int b);
int qwk_min(int a, int b);

// ---- Fonts, text and drawing --------------------------------------------------

// A new context on the connection with the font
// "-*-<family>-<weight>-r-*-*-<size>-*-*-*-*-*-*-*". A font that cannot be
// loaded (or a name over 127 characters) falls back to "fixed", with a message.
QwkGfC QWK_CreateGfC_Ext(Display *display, const char *family, const char *weight, int size);
// The same on the main window's connection; also stored as its gfc, which the
// window then owns (freed when the window is closed).
QwkGfC QWK_CreateGfC(QwkMainWindow *mwin, const char *family, const char *weight, int size);
int QWK_TextWidth_Ext(QwkGfC gfc, const char *text);
int QWK_TextWidth(QwkMainWindow *mwin, const char *text);
// Ascent plus descent of the text's ink (not the font's line height).
int QWK_TextHeight_Ext(QwkGfC gfc, const char *text);
int QWK_TextHeight(QwkMainWindow *mwin, const char *text);
// Draw with the main window's gfc into its window; nothing is flushed.
void QWK_DrawString(QwkMainWindow *mwin, int x, int y, const char *text);
void QWK_DrawLine(QwkMainWindow *mwin, int x1, int y1, int x2, int y2);

// ---- Main windows ---------------------------------------------------------------

// Opens a connection of its own and a top-level window at the position code.
// hints may be null. Returns the window id, or 0 (record untouched) when no
// connection could be opened.
Window QWK_OpenMainWindow(QwkMainWindow *mwin, long position, int width, int height, XSizeHints *hints,
                          const char *title, const char *icon_title, int fixed);
Window QWK_OpenMainWindow_Ext(Display *display, QwkMainWindow *mwin, long position, int width, int height,
                              XSizeHints *hints, const char *title, const char *icon_title, int fixed);
// As above, and the window takes part in the delete-window protocol.
Window QVL_OpenMainWindow(QwkMainWindow *mwin, long position, int width, int height, XSizeHints *hints,
                          const char *title, const char *icon_title, int fixed);
Window QVL_OpenMainWindow_Ext(Display *display, QwkMainWindow *mwin, long position, int width, int height,
                              XSizeHints *hints, const char *title, const char *icon_title, int fixed);
void QVL_InterceptWMclose(Display *display, Window window);
// Destroys the window and closes its connection unless it is the toolkit's
// own. A closed window is left alone.
void QWK_CloseMainWindow(QwkMainWindow *mwin);
// Releases the four lists and unregisters the record.
void QVL_RemoveMainWindow(QwkMainWindow *mwin);
void QWK_IconifyMainWindow(QwkMainWindow *mwin);
// r, g, b are 8-bit values. A colour that cannot be allocated leaves the
// background as it was, with a message.
void QWK_SetMainWindowBackground(QwkMainWindow *mwin, int r, int g, int b);
void QWK_SelectInput(QwkMainWindow *mwin, long mask);
void QWK_SelectInput_Ext(Display *display, Window window, long mask);

// ---- Window-manager properties ------------------------------------------------

void QWK_SetMainWindowHints(QwkMainWindow *mwin, XSizeHints *hints, int min_width, int max_width, int min_height,
                            int max_height);
void QWK_SetMainWindowProperties(QwkMainWindow *mwin, const char *title, const char *icon_title, XSizeHints *hints);
void QWK_SetWMProperties_Ext(Display *display, Window window, const char *title, const char *icon_title,
                             XSizeHints *hints);
void QWK_SetMainWindowName(QwkMainWindow *mwin, const char *title);
// Fills property from text; the caller XFree()s property->value.
void qwk_FillTextProperty(XTextProperty *property, const char *text);

// ---- Placement -------------------------------------------------------------------

long QWK_CalcPosition(int x, int y);
// Top-left corner of a w x h window for a position code. Screens wider than
// 4:3 count as two halves side by side; half selects one.
void qwk_GetXY(long position, int *x, int *y, int width, int height, int half);
// Position code for a w x h window beside the main window's (or the given
// window's) outermost frame. Unknown codes print a message and give QWK_TOPLEFT.
long QWK_AlignWithParent(QwkMainWindow *mwin, long alignment, int width, int height);
long QWK_AlignWithWindow(Window window, long alignment, int width, int height);

// ---- Child windows and geometry ---------------------------------------------------

Window QWK_CreateSimpleWindow(QwkMainWindow *mwin, int x, int y, int width, int height, unsigned long background);
Window QWK_CreateSimpleWindow_Ext(Display *display, Window parent, int x, int y, int width, int height,
                                  unsigned long background);
Window QWK_CreateArea(QwkMainWindow *mwin, int x, int y, int width, int height, unsigned long colour);
// Position relative to the root window; size of the outermost frame.
// Unknown windows give whatever could be read (0 when nothing could).
void QWK_GetRootPos(Window window, int *x, int *y);
void QWK_GetRootSize(Window window, int *width, int *height);
void QWK_GetGeometry(Window window, int *x, int *y, int *width, int *height);
void QWK_ResizeMainWindow(QwkMainWindow *mwin, int width, int height);
void QWK_ResizeWindow_Ext(Display *display, Window window, int width, int height);
void QWK_MoveResizeMainWindow(QwkMainWindow *mwin, long position, int width, int height);

// ---- Widget registry ---------------------------------------------------------------

// Appends a copy of *entry under the list's lock. When memory runs out the
// list is left as it was, with a message.
void QWK_AddList(QwkList *list, const QwkListEntry *entry);
// Removes the first entry with entry->widget; others are left in order.
void QWK_RemList(QwkList *list, const QwkListEntry *entry);

// ---- Event checks and waits ------------------------------------------------------

// Nonzero when an event was taken without waiting. A null connection or a
// closed main window gives 0. A close request arrives with type QWK_WMCLOSE.
// A check that finds nothing queued has flushed the connection's requests.
int QWK_CheckEvent_Ext(Display *display, long mask, XEvent *event);
int QWK_CheckEvent(QwkMainWindow *mwin, long mask, XEvent *event);
// Polls every ms milliseconds until an event is taken and returns 1; returns
// 0 at once for a null connection or a closed main window.
int QWK_WaitEvent_Ext(Display *display, XEvent *event, int ms);
int QWK_WaitEvent(QwkMainWindow *mwin, XEvent *event, int ms);
int QWK_CheckWindowEvent_Ext(Display *display, Window window, long mask, XEvent *event);
int QWK_CheckWindowEvent(QwkMainWindow *mwin, Window window, long mask, XEvent *event);
int QWK_WaitWindowEvent_Ext(Display *display, Window window, long mask, int ms, XEvent *event);
int QWK_WaitWindowEvent(QwkMainWindow *mwin, Window window, long mask, int ms, XEvent *event);

// ---- Queues --------------------------------------------------------------------------

// Discards every queued event / every queued event of one window.
void QWK_ClearXQueue_Ext(Display *display);
void QWK_ClearWindowQueue_Ext(Display *display, Window window);
void QWK_Sync_Ext(Display *display);
void QWK_Flush_Ext(Display *display);
void QWK_Flush(QwkMainWindow *mwin);

// ---- Buttons ---------------------------------------------------------------------------

// Button state word (QWK_BUSY, QWK_BLINK, QWK_BLINK_ON, QWK_DISABLED and
// QWK_BLINK_BG above are its other bits).
#define QWK_PRESSED 1  // held down or activated: sunken frame
// Symbols drawn on a button's face; other values draw none.
#define QWK_ARROW_UP 1
#define QWK_ARROW_DOWN 2
#define QWK_ARROW_RIGHT 3
#define QWK_ARROW_LEFT 4
#define QWK_CHECKBOX 5
// Button option: the label is centred (else it starts 5 pixels from the left).
#define QWK_CENTERED 32

// A button; storage owned by the caller, valid while its window exists.
typedef struct QwkButton {
    QwkMainWindow *mwin;
    Display *display;  // the main window's connection
    Window window;
    QwkGfC gfc;
    int32_t x, y;
    int32_t width, height;  // inner size; the window has a 1-pixel border
    char label[32];         // longer labels are cut to 31 characters
    int32_t state;
    int32_t countdown;  // ms to the next blink toggle
    int32_t value;      // check box: 0 off, else on
    unsigned long check_color;
    int32_t symbol;
    int32_t options;  // QWK_AUTO, QWK_CENTERED
    unsigned long background;
    unsigned long foreground;
} QwkButton;

// Constructors return the button's window id (0 when the main window is not open).
Window QWK_CreateButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, const char *label);
Window QWK_CreateButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                            int height, const char *label);
Window QWK_CreateSButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, int symbol);
Window QWK_CreateSButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                             int height, int symbol);
Window QWK_CreateDButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height, const char *label,
                         unsigned long check_color);
Window QWK_CreateDButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y, int width,
                             int height, const char *label, unsigned long check_color);
Window QWK_CreateAutoButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height,
                            const char *label, QwkCallback callback);
Window QWK_CreateAutoButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y,
                                int width, int height, const char *label, QwkCallback callback);
Window QWK_CreateAutoDButton(QwkMainWindow *mwin, QwkButton *button, int x, int y, int width, int height,
                             const char *label, unsigned long check_color, QwkCallback callback);
Window QWK_CreateAutoDButton_Ext(QwkMainWindow *mwin, QwkButton *button, Window parent, QwkGfC gfc, int x, int y,
                                 int width, int height, const char *label, unsigned long check_color,
                                 QwkCallback callback);
void QWK_UpdateButton(QwkButton *button);
void QWK_PressButton(QwkButton *button);
void QWK_ReleaseButton(QwkButton *button);
// Track one click (ended by mouse button 1, or by the given button). The
// result has QWK_PRESSED when the button was activated; it is then left drawn
// pressed until QWK_ReleaseButton. Busy gives 2 and disabled 16 at once.
int QWK_HandleButton(QwkButton *button);
int QWK_HandleButton3(QwkButton *button, int mouse_button);
void QWK_BlinkButton(QwkButton *button, int elapsed_ms);
void QWK_DisableButton(QwkButton *button, int state);
void QWK_EnableButton(QwkButton *button);
// Adds (add > 0) or removes the button in the main window's button list.
void qwk_UpdateButtonList(QwkMainWindow *mwin, QwkButton *button, QwkCallback callback, int add);
// 1 when an automatic button of the main window consumed the event.
int qwk_HandleAutoButton(QwkMainWindow *mwin, XEvent *event);

// ---- LEDs ------------------------------------------------------------------------------

// An LED: a window whose background is the lamp. The application makes the
// window, fills the record (pixel = the window's current background) and
// registers it in its main window's leds list.
typedef struct QwkLed {
    QwkMainWindow *mwin;
    Display *display;
    Window window;
    QwkGfC gfc;           // unused by the LED operations
    unsigned long pixel;  // background set on the window now
    unsigned long off_color;
    unsigned long on_color;
    int32_t countdown;  // ms to the next blink step
    int32_t state;      // QWK_BLINK / QWK_BLINK_BG: blinks; QWK_BLINK_ON: lit
} QwkLed;

void QWK_BlinkLed(QwkLed *led, int elapsed_ms);
// Sets the window's background when the wanted colour differs from pixel.
void QWK_UpdateLed(QwkLed *led);
// Repaints the main window's LEDs on its exposure; always 0.
int qwk_HandleAutoLed(QwkMainWindow *mwin, XEvent *event);

// ---- Window utilities --------------------------------------------------------------------

// Set to 1 by QWK_IsWindow_Ext, cleared by its error handler.
extern int qwk_iswindow;

// Official name of this host into buffer (at least 256 characters; null uses
// one shared module buffer), "unknown" when it cannot be had. Returns the buffer.
char *QWK_HostName(char *buffer);
void QWK_SendExpose_Ext(Display *display, Window window);
// 1 when the window exists; a missing window prints nothing.
int QWK_IsWindow(Window window);
int QWK_IsWindow_Ext(Display *display, Window window);
// 1 when the window exists and is mapped (its parents may be unmapped).
int QWK_IsMapped(Window window);
// Raises a mapped window, maps an unmapped one; 0 when it does not exist.
int QWK_TopWindow(Window window);
int QWK_TopWindow_Ext(Display *display, Window window);
void QWK_WindowBorder_Ext(Display *display, Window window, unsigned long pixel);
// shape is a cursor-font shape number; a new cursor is made on every call.
void QWK_SetCursor_Ext(Display *display, Window window, int shape);
void QWK_BusyCursor(Window window);
void QWK_InputCursor(Window window);
void QWK_NormalCursor(Window window);
void QWK_NormalCursor_Ext(Display *display, Window window);
// The single character a key event types, else 0.
char QWK_GetKey(XKeyEvent *event);
KeySym QWK_GetKeySym(XKeyEvent *event);
// Rings the bell times times, 500 ms apart, at volume percent.
void QVL_Bell(int times, int volume);

// ---- Edit windows ------------------------------------------------------------------------

// Edit-window state (besides 0, QWK_BUSY and QWK_DISABLED).
#define QWK_EDITING 64  // confirm field being typed into: white on red
// Edit-window options (besides QWK_AUTO).
#define QWK_KEEP_TEXT 1  // confirm field: a first BackSpace edits the old text
#define QWK_CONFIRM 2    // typing goes to input until Return takes it over
#define QWK_NUMERIC 8    // digits, '.' and '-' only; no scrolling

// A one-line text field; storage owned by the caller.
typedef struct QwkEditWindow {
    QwkMainWindow *mwin;
    Display *display;
    Window window;
    QwkGfC gfc;
    unsigned long background;
    unsigned long foreground;
    int32_t x, y;
    int32_t width, height;
    int32_t state;
    int32_t cursor;  // insertion point in the text being edited
    int32_t show_cursor;
    int32_t options;
    char text[128];   // shown text, at most 127 characters
    char input[128];  // confirm field: the text being typed
} QwkEditWindow;

// Constructors return the field's window id (0 when the main window is not
// open). Texts over 127 characters are cut.
Window QWK_CreateEditWindow(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height, int border,
                            const char *text, int options);
Window QWK_CreateEditWindow_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, QwkGfC gfc, int x, int y,
                                int width, int height, int border, const char *text, int options);
Window QWK_CreateAutoEdit(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height,
                          const char *text, int options, QwkCallback callback);
Window QWK_CreateAutoEdit_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, int x, int y, int width,
                              int height, const char *text, int options, QwkCallback callback);
Window QWK_CreateAutoOutput(QwkMainWindow *mwin, QwkEditWindow *edit, int x, int y, int width, int height,
                            const char *text);
Window QWK_CreateAutoOutput_Ext(QwkMainWindow *mwin, QwkEditWindow *edit, Window parent, int x, int y, int width,
                                int height, const char *text);
void QWK_UpdateEditWindow(QwkEditWindow *edit);
// Applies one key press (null: only redraws); 1 when it was Return.
int QWK_HandleEditWindow(QwkEditWindow *edit, XKeyEvent *event);
void QWK_ResetEditWindow(QwkEditWindow *edit);
// Reacts to EnterNotify / LeaveNotify; other types do nothing.
void QWK_CrossEditWindow(QwkEditWindow *edit, int event_type);
void QWK_DisableEditWindow(QwkEditWindow *edit, int state);
void QWK_EnableEditWindow(QwkEditWindow *edit);
void qwk_UpdateEditList(QwkMainWindow *mwin, QwkEditWindow *edit, QwkCallback callback, int add);
// 1 when an automatic field of the main window consumed the event.
int qwk_HandleAutoEdit(QwkMainWindow *mwin, XEvent *event);

// ---- Menus -------------------------------------------------------------------------------

// Menu kinds.
#define QWK_DROPMENU 0   // caption with a triangle; the list opens below it
#define QWK_POPUPMENU 1  // field showing the choice; the list opens over it
#define QWK_FREEMENU 2   // plain area; the list opens around the pointer
// Menu-entry flags (besides QWK_DISABLED: grey, cannot be chosen).
#define QWK_CHECKED 128    // " *" after the text in the list
#define QWK_SEPARATOR 256  // cannot be chosen; with no other flag, drawn as dashes
// Room in a menu record: entries, and characters of a text without its NUL.
#define QWK_MENU_ENTRIES 64
#define QWK_MENU_TEXT 63

typedef struct QwkMenuEntry {
    char text[64];
    int32_t flags;
} QwkMenuEntry;

// A menu of any kind; storage owned by the caller, valid while its window exists.
typedef struct QwkMenu {
    QwkMainWindow *mwin;
    Display *display;  // the main window's connection
    Window window;
    QwkGfC gfc;
    char title[64];  // drop-down caption; empty for the other kinds
    int32_t kind;
    int32_t x, y;
    int32_t width, height;  // height is also the height of one list row
    QwkMenuEntry entries[64];
    char placeholder[64];  // pop-up face without a valid choice: "?"
    int32_t count;         // entries in use
    int32_t selected;      // the current choice
    int32_t state;         // 0, QWK_BUSY (yellow) or other (light grey): no input
    int32_t options;       // QWK_AUTO
    unsigned long background;
} QwkMenu;

// Constructors return the menu's window id (0 when the main window is not
// open). Titles over 63 characters are cut. The face is drawn by
// QWK_UpdateMenu (automatic menus: also on the main window's exposure).
Window QWK_CreateDropMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, const char *title);
Window QWK_CreateDropMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                              int height, const char *title);
Window QWK_CreateAutoDrop(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, const char *title,
                          QwkCallback callback);
Window QWK_CreateAutoDrop_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                              int height, const char *title, QwkCallback callback);
Window QWK_CreatePopupMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height);
Window QWK_CreatePopupMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                               int height);
Window QWK_CreateAutoPopup(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height,
                           QwkCallback callback);
Window QWK_CreateAutoPopup_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, QwkGfC gfc, int x, int y, int width,
                               int height, QwkCallback callback);
// A free menu draws with the main window's font and background; the caller
// runs QWK_HandleMenu on a press in its area.
Window QWK_CreateFreeMenu(QwkMainWindow *mwin, QwkMenu *menu, int x, int y, int width, int height, int border);
Window QWK_CreateFreeMenu_Ext(QwkMainWindow *mwin, QwkMenu *menu, Window parent, int x, int y, int width, int height,
                              int border);

// Appends an entry (texts over 63 characters are cut); its index, or -1 when
// the menu already holds 64 entries.
int QWK_AddMenuEntry(QwkMenu *menu, const char *text, int flags);
// Removes an entry, moving the later ones down; -1 (nothing changed) for an
// index outside the entries. selected is left as it is.
int QWK_RemMenuEntry(QwkMenu *menu, int index);
// Sets (on != 0) or clears QWK_CHECKED; shows in the next list opened.
void QWK_CheckMenu(QwkMenu *menu, int index, int on);
// Opens the list, tracks the pointer until mouse button 1 is released and
// closes the list. The chosen index, or -1. Takes every event of the main
// window's connection meanwhile.
int QWK_HandleMenu(QwkMenu *menu);
// Draws the face.
void QWK_UpdateMenu(QwkMenu *menu);
void QWK_EnableMenu(QwkMenu *menu);
// Stops presses and sets the state; exposures stay selected.
void QWK_DisableMenu(QwkMenu *menu, int state);
// Adds (add > 0) or removes the menu in the main window's menu list.
void qwk_UpdateMenuList(QwkMainWindow *mwin, QwkMenu *menu, QwkCallback callback, int add);
// 1 when an automatic menu of the main window consumed the event.
int qwk_HandleAutoMenu(QwkMainWindow *mwin, XEvent *event);

// ---- Automatic event dispatch -----------------------------------------------------------

// Takes at most one event of the main window's connection and lets its
// automatic widgets consume it. 1 when *event holds an event for the caller;
// 0 when nothing was queued (buttons and LEDs then blink by *interval ms) or a
// widget consumed it. Any event sets *interval to 20. A closed window gives 0.
// Widget windows select exposure, also while disabled: the main window's last
// exposure repaints every automatic widget (once, whatever else is queued for
// them) and is returned; an exposure of an automatic button, field or
// drop-down or pop-up menu repaints it on the last one and is consumed.
int QWK_AutoEvent(QwkMainWindow *mwin, XEvent *event, int *interval);
// Sleeps *interval ms, then sets it to min(*interval + step, maximum); returns it.
int QWK_Sleep(int *interval, int step, int maximum);
// Discards the main window's queued events; exposures first go through
// QWK_AutoEvent, and those handed back are sent again (up to 32 windows).
void QWK_ClearAutoQueue(QwkMainWindow *mwin);

#ifdef __cplusplus
}
#endif

#endif
