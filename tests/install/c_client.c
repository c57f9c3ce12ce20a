/* A plain C99 program that uses the four installed libraries, as a C client
 * would: compiled with gcc -std=c99 -pedantic against the installed headers.
 *
 * Usage: c_client PORT OWN_PORT DIR DISPLAY SETNUM
 *   PORT     a running vornsim's TCP port
 *   OWN_PORT a free port for a server of the program's own
 *   DIR      a writable scratch folder
 *   DISPLAY  an X server to open a window on
 *   SETNUM   an unused semaphore set number
 * Prints one "ok <part>" line per part that works and exits 0 when all do,
 * else stops at the first failure with a "FAIL ..." line and status 1. */
#include "ipc/ptlib.h"
#include "net/tcpip.h"
#include "toolkit/qvl.h"
#include "util/utils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CHECK(cond)                                                \
    do {                                                           \
        if (!(cond)) {                                             \
            printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                              \
        }                                                          \
    } while (0)

static int32_t own_request(const char *request, char *reply)
{
    snprintf(reply, TCPIP_REPLY_SIZE, "c:%s", request);
    return 0;
}

static int tcp_part(uint16_t port, uint16_t own_port)
{
    char reply[128];
    TcpipServerInfo info;
    int32_t err = 0;
    int sock;

    /* The simulator, one request at a time and on a kept connection. */
    CHECK(TCPIP_SingleRequest("127.0.0.1", port, "version", reply, sizeof reply) == 0);
    CHECK(strcmp(reply, "2016-09-12\r\n") == 0);
    sock = TCPIP_CreateClientSocket("127.0.0.1", port, &err);
    CHECK(sock >= 0 && err == 0);
    /* A status frame "SS  DH DL  PH PL !!" with the H-C lamp bit set. */
    CHECK(TCPIP_Request2(sock, "C01000001", reply, sizeof reply) == 0);
    CHECK(strlen(reply) == 19 && strcmp(reply + 16, " !!") == 0);
    CHECK((strtol(reply, NULL, 16) & 4) == 4);
    close(sock);
    CHECK(strcmp(tcpip_errstr[TCPIP_ERR_TIMEOUT - 10000], "tcpip: timed out") == 0);

    /* A server of our own with a C callback; its record is read from C. */
    memset(&info, 0, sizeof info);
    info.name = "c-client";
    info.port = own_port;
    info.request = own_request;
    info.ok_list = NULL;
    CHECK(TCPIP_StartupServerThread(&info, 2000) == 0);
    CHECK(__atomic_load_n(&info.running, __ATOMIC_SEQ_CST) == 1);
    CHECK(TCPIP_SingleRequest("127.0.0.1", info.port, "hello", reply, sizeof reply) == 0);
    CHECK(strcmp(reply, "c:hello") == 0);
    CHECK(TCPIP_TerminateServerThread(&info, 2000) == 0);
    CHECK(__atomic_load_n(&info.running, __ATOMIC_SEQ_CST) == 0);
    printf("ok tcpip\n");
    return 0;
}

static int params_part(const char *dir)
{
    char path[512];
    char value[128];
    char text[64];

    snprintf(path, sizeof path, "%s/c_client.ini", dir);
    CHECK(put_string(path, "Lamp", "Neon") == 0);
    CHECK(put_long(path, "Steps", 1023) == 0);
    CHECK(put_double(path, "Ratio", 0.25, 3) == 0);
    CHECK(put_string(path, "lamp", "HeAr") == 0); /* keys ignore case */
    CHECK(get_string(path, "LAMP", value, "none") == value);
    CHECK(strcmp(value, "HeAr") == 0);
    CHECK(get_long(path, "Steps", -1) == 1023);
    CHECK(get_double(path, "Ratio", -1.0) == 0.25);
    CHECK(get_long(path, "Missing", 77) == 77);
    CHECK(strcmp(itos(text, "%05d", imax(3, -4)), "00003") == 0);
    printf("ok utils\n");
    return 0;
}

static int ipc_part(uint16_t setnum)
{
    PtlibIpMutex first, second;
    PtlibStack stack;
    int32_t value = 0;

    CHECK(ip_mutex_init(&first, setnum, 3) == 0);
    CHECK(ip_mutex_init(&second, setnum, 3) == 0); /* attaches to the same set */
    CHECK(ip_mutex_trylock(&first) == 0);
    errno = 0;
    CHECK(ip_mutex_trylock(&second) == -1 && errno == EAGAIN);
    CHECK(ip_mutex_unlock(&first) == 0);
    CHECK(ip_mutex_trylock(&second) == 0);
    CHECK(ip_mutex_unlock(&second) == 0);
    CHECK(ip_mutex_remove(&first) == 0);

    CHECK(StackInit(&stack, 2) == 0);
    CHECK(StackPush(&stack, 5) == 1);
    CHECK(StackPull(&stack, &value) == 0 && value == 5);
    StackDestroy(&stack);
    printf("ok ptlib\n");
    return 0;
}

static int toolkit_part(const char *display_name)
{
    QwkMainWindow mwin;
    XWindowAttributes attributes;
    XImage *image;
    char *name = NULL;
    unsigned long pixel;
    int tries;
    Window window;

    CHECK(QVL_OpenLib(display_name, QVL_VERSION) != NULL);
    memset(&mwin, 0, sizeof mwin);
    window = QWK_OpenMainWindow(&mwin, QWK_TOPLEFT, 160, 90, NULL, "c-client", "c", 1);
    CHECK(window != 0 && mwin.window == window && mwin.width == 160);
    QWK_SetMainWindowBackground(&mwin, 255, 0, 0);
    for (tries = 0; tries < 500; ++tries) { /* hang guard: 10 s */
        CHECK(QWK_Lock(0) == 1);
        XGetWindowAttributes(mwin.display, window, &attributes);
        QWK_Unlock();
        if (attributes.map_state == IsViewable)
            break;
        qwk_msleep(20);
    }
    CHECK(attributes.map_state == IsViewable);

    CHECK(QWK_Lock(0) == 1);
    XClearWindow(mwin.display, window);
    XSync(mwin.display, False);
    image = XGetImage(mwin.display, window, 80, 45, 1, 1, AllPlanes, ZPixmap);
    pixel = image ? XGetPixel(image, 0, 0) : 0;
    if (image)
        XDestroyImage(image);
    XFetchName(mwin.display, window, &name);
    QWK_Unlock();
    CHECK(pixel == mwin.background && pixel == 0xff0000);
    CHECK(name != NULL && strcmp(name, "c-client") == 0);
    XFree(name);

    CHECK(QWK_IsWindow(window) == 1);
    QWK_CloseMainWindow(&mwin);
    CHECK(mwin.display == NULL);
    CHECK(QWK_IsWindow(window) == 0);
    QVL_CloseLib(1);
    printf("ok qvl\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: c_client PORT OWN_PORT DIR DISPLAY SETNUM\n");
        return 2;
    }
    if (tcp_part((uint16_t)atoi(argv[1]), (uint16_t)atoi(argv[2])) != 0 || params_part(argv[3]) != 0 ||
        ipc_part((uint16_t)atoi(argv[5])) != 0 || toolkit_part(argv[4]) != 0)
        return 1;
    return 0;
}
