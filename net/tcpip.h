// tcpip: a line-oriented TCP command server running in its own thread, with
// host admission lists, plus the basic client connection, send and receive.
//
// Conventions:
// - Operations return 0 on success or one of the TCPIP_ERR_* codes below;
//   tcpip_errstr[code - 10000] is the code's text. Socket creators return the
//   socket or -1 with the code stored through their error pointer.
// - The application owns TcpipServerInfo and keeps it alive while the server
//   thread runs; the library owns nothing but the admission list handed to it
//   in ok_list, which TCPIP_TerminateServerThread frees once it has joined
//   the thread.
// - The request callback runs in the server thread, one request at a time.
// - The stop word is "NFXRhvzvoa" unless the environment variable
//   TCPIP_STOPWORD names another (1 to 255 characters); server and
//   TCPIP_SendFinito read the same setting.
// - Sends never raise SIGPIPE and always transfer the whole text.
// - Null pointers are refused with the operation's usual failure code: a
//   null text to send gives 10008, a null buffer to receive into 10009
//   (10012 for line reads), a null host 10003, a null server record 10011
//   (start) or 10012 (stop), a null client record "rejected"; a null place
//   for an error code is skipped; TCPIP_LoadOkList, TCPIP_HostName and
//   UDP_CreateServerSocket take null for their documented default.
#ifndef VORNSIM_NET_TCPIP_H
#define VORNSIM_NET_TCPIP_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Error codes ---------------------------------------------------------------

enum {
    TCPIP_ERR_GENERIC = 10000,
    TCPIP_ERR_PROTOCOL = 10001,  // getprotobyname() failed
    TCPIP_ERR_HOSTNAME = 10002,  // gethostname() failed
    TCPIP_ERR_RESOLVE = 10003,   // gethostbyname() failed
    TCPIP_ERR_SOCKET = 10004,
    TCPIP_ERR_BIND = 10005,
    TCPIP_ERR_LISTEN = 10006,
    TCPIP_ERR_CONNECT = 10007,
    TCPIP_ERR_SEND = 10008,
    TCPIP_ERR_RECV = 10009,    // recv() failed; from TCPIP_ReadByte also: the peer closed
    TCPIP_ERR_CLOSED = 10010,  // the peer closed the connection; from TCPIP_ReadByte: the
                               // wait failed; from UDP_SingleRequest: an empty datagram
    TCPIP_ERR_THREAD = 10011,
    TCPIP_ERR_TIMEOUT = 10012,
    TCPIP_ERR_LAST = 10013
};

// Texts of the codes 10000..10013, indexed by code minus 10000.
extern const char *const tcpip_errstr[14];

#define TCPIP_STOPWORD_DEFAULT "NFXRhvzvoa"
#define TCPIP_REQUEST_SIZE 256  // request buffer; a request is at most 255 bytes
#define TCPIP_REPLY_SIZE 8192   // reply buffer handed to the request callback

// ---- Records -------------------------------------------------------------------

// One admission-list entry; also the address record filled by
// TCPIP_ServerAccept and completed by TCPIP_AddressCheck.
typedef struct TcpipOkEntry {
    unsigned char address[4];  // a.b.c.d in network order; d == 0 matches any
    char host[128];            // NUL-terminated name
} TcpipOkEntry;

// Request callback: reads the request, leaves a NUL-terminated reply in
// reply (TCPIP_REPLY_SIZE bytes, not cleared between requests); a non-zero
// result stops the server after the reply has been sent.
typedef int32_t (*TcpipRequestFn)(const char *request, char *reply);

typedef struct TcpipServerInfo {
    const char *name;        // owner's name, tag of the server's trace records
    uint16_t port;           // port to listen on
    int32_t running;         // set by the library: 1 while accepting (stored
                             // atomically; other threads read it atomically too)
    pthread_t thread;        // set by the library: the server thread, 0 when none
    TcpipRequestFn request;  // owner's request callback
    TcpipOkEntry *ok_list;   // admitted hosts (heap, from TCPIP_LoadOkList), or nullptr for all
} TcpipServerInfo;

// ---- Server --------------------------------------------------------------------

// Starts the server thread and returns 0 as soon as it listens. Otherwise
// returns once limit_ms, rounded up to whole 200 ms, has passed (at once when
// it is 0 or less): the thread's set-up error if it has ended by then, else
// 10012 with the thread left starting; 10011 if it cannot be created.
int32_t TCPIP_StartupServerThread(TcpipServerInfo *info, int32_t limit_ms);
// Sends the stop word, waits up to limit_ms (rounded down to whole 100 ms) for
// the thread to end, returning as soon as it has, and joins it. Returns the
// thread's result (0 after a normal stop) or 10012. Blocks until
// any connected client has closed its connection. Frees ok_list once the
// thread is joined; after 10012 the list stays in force for the thread.
int32_t TCPIP_TerminateServerThread(TcpipServerInfo *info, int32_t limit_ms);
// The thread body; its result (an intptr_t) is 0 or the set-up error code.
void *tcpip_generic_server(void *info);
// Creates a joinable thread with system contention scope; returns 0 or the
// thread library's error number.
int tcpip_thread_create(void *(*body)(void *), void *arg, pthread_t *thread);

// ---- For servers that simulate a faulty line -----------------------------------
// A request callback sees the text of a request, never the connection it came
// on. A server that stands in for a device on a poor line (a test double,
// such as the simulator's injected faults) needs a little more of the
// connection, and only the library holds it: these calls give that much. A
// plain command server needs none of them.

// Called from inside a request callback: once the callback returns, the
// connection it serves is closed without the reply, as if the line broke
// while the request arrived.
void TCPIP_DropConnection(void);
// Connections admitted so far by the server threads of this process; any
// thread may ask. A callback cannot count them: a client may connect and go
// without sending anything.
uint32_t TCPIP_ConnectionCount(void);
// From inside a request callback, the connection being served; -1 anywhere
// else. The callback may send on it itself (in pieces, or only a part) and
// leave an empty reply, of which nothing is sent; SO_LINGER {1, 0} set on it
// before TCPIP_DropConnection makes the close a reset. The library closes it.
int TCPIP_ServedSocket(void);
// From any thread. Pausing (paused non-zero) closes the connection being
// served, whose request gets no reply, and the listening socket: connects are
// refused until the resume (paused 0), which returns once the server listens
// again on its port (after the request in hand, if any; at once from a request
// callback). Returns 0, also when the server already is so; 10005 when another
// socket holds the port, the server then retrying every 100 ms with one trace
// line (one while the port stays held, through pauses and resumes meanwhile);
// 10011 when no server thread of info is serving. running stays 1, and
// TCPIP_TerminateServerThread stops a paused server too.
int32_t TCPIP_PauseServer(const TcpipServerInfo *info, int32_t paused);

// ---- Connection events ---------------------------------------------------------
// A request callback learns of requests only; an owner that keeps something
// for each client connection (a recording of it, a connection of its own to
// a device behind the server) needs to know when one begins and ends.
//
// The connection callback is called in the server thread: with opened 1 once
// a connection is accepted and admitted, before its first request is read;
// with opened 0 when the server is done with it, whichever way it ended (the
// client closed or reset it, a request callback dropped it, a pause or the
// stop word ended it), before the library closes the socket. peer is the
// client's address and port, in network order, valid during the call. Calls
// for one connection come in that order, each once; a connection closed
// unserved (a host the admission list rejects, one accepted as a pause
// begins) is not reported. The callback delays every client, as a request
// callback does, and may use the socket (read its options, send on it) but
// must not close it, nor stop or resume its own server.
typedef void (*TcpipConnectionCallback)(const TcpipServerInfo *info, int socket, const struct sockaddr_in *peer,
                                        int32_t opened);
// Sets the connection callback of info's server, from any thread, before its
// start or while it serves; null clears it. Calls stop at once when it is
// cleared: a callback is never told of the end of a connection whose opening
// it was not told (one set while a connection is served hears of the next).
// The setting stays for info until changed, across stops and starts. Returns
// 0, or 10011 for a null info.
int32_t TCPIP_SetConnectionCallback(const TcpipServerInfo *info, TcpipConnectionCallback callback);

// ---- Sockets -------------------------------------------------------------------

// Listening socket on all local addresses (backlog 128), or -1 with *err set.
int TCPIP_CreateServerSocket(uint16_t port, int32_t *err);
// Accepts one connection and stores the client's IPv4 address in
// client->address. Returns the connection or -1.
int TCPIP_ServerAccept(int sock, TcpipOkEntry *client);
// 1 when client->address is admitted by list (127.0.0.1 and a missing list
// always are), else 0. On a list match the entry's host goes to client->host.
int32_t TCPIP_AddressCheck(TcpipOkEntry *client, const TcpipOkEntry *list);
// Reads an admission list ("a.b.c.d name" lines, ";" comments) after an entry
// for the own host. Returns a heap list ended by an entry whose first address
// byte is 0; release it with free(). Without a file only the own entry is set.
// A line of more than 1022 characters, or one with a number outside 0..255,
// is skipped whole, with a trace line.
TcpipOkEntry *TCPIP_LoadOkList(const char *path);
// Connects to host:port and sends the stop word; returns 1, or 0 when no
// connection could be made. Waits without limit for the server's answer,
// then sends the word once more as soon as the server has closed the
// connection (at most 50 ms later) and closes its end.
int32_t TCPIP_SendFinito(const char *host, uint16_t port);
// Connected stream socket (3 attempts while interrupted), or -1 with *err set.
int TCPIP_CreateClientSocket(const char *host, uint16_t port, int32_t *err);
// Sends the whole text without its NUL. Returns 0 or 10008; an empty text
// sends nothing and returns 0.
int32_t TCPIP_Send(int sock, const char *text);
// Clears buf, then receives at most size - 1 bytes in one call; the text is
// always NUL-terminated. Returns 0, 10009 (failure) or 10010 (peer closed).
int32_t TCPIP_Receive(int sock, char *buf, int32_t size);
// Writes "localhost" into buf (>= 10 bytes), or into a library buffer when buf
// is nullptr, and returns it. Looks nothing up.
char *TCPIP_HostName(char *buf);

// ---- Client requests ------------------------------------------------------------
// One-shot operations connect, send, receive once and always close again.
//
// Line reads (TCPIP_Request2/3, TCPIP_Receive2/3) end a line at the first CR
// or LF, which is consumed but not stored; the time limit applies to each byte
// separately. A reply ending in CR LF, as the simulator's do, therefore leaves
// its LF unread, and the next line read on that connection returns at once an
// empty line with 10012. On a kept connection, read that LF after each line,
// before the next request: TCPIP_ReadByte(sock, &byte, 5).

// Connects, sends command, reads the reply into a private buffer and drops it.
int32_t TCPIP_SingleCommand(const char *host, uint16_t port, const char *command);
// Connects, sends command and receives the reply (one receive) into buf.
int32_t TCPIP_SingleRequest(const char *host, uint16_t port, const char *command, char *buf, int32_t size);
// On an open connection: sends command, then one receive into buf (no time limit).
int32_t TCPIP_Request(int sock, const char *command, char *buf, int32_t size);
// As TCPIP_Request, reading one line with 5 seconds per byte.
int32_t TCPIP_Request2(int sock, const char *command, char *buf, int32_t size);
// As TCPIP_Request, reading one line with the given seconds per byte.
int32_t TCPIP_Request3(int sock, const char *command, char *buf, int32_t size, int32_t seconds);
// TCPIP_Receive3 with 5 seconds per byte.
int32_t TCPIP_Receive2(int sock, char *buf, int32_t size);
// Reads one line of at most size - 1 characters, always NUL-terminated.
// Returns 0, or 10012 when nothing was stored (empty line, time-out or error).
int32_t TCPIP_Receive3(int sock, char *buf, int32_t size, int32_t seconds);
// Waits up to seconds (0: only looks; any positive limit is honoured in
// full) for one byte. Returns 0, 10010 when the wait failed (a signal, a
// negative descriptor or limit, a descriptor that is not open), 10012 on
// time-out, 10009 when the peer closed or recv failed. Works for any
// descriptor number.
int32_t TCPIP_ReadByte(int sock, char *byte, int32_t seconds);

// ---- UDP messages ----------------------------------------------------------------
// A message is the text without its NUL, sent as one datagram.

// How long UDP_SingleRequest waits for its answer before giving up with 10012,
// in all: signals that interrupt the wait do not extend it.
#define UDP_REPLY_TIMEOUT_MS 5000

// Datagram socket bound to all local addresses after checking that host (the
// own host name when nullptr) resolves; -1 with *err set otherwise. A name of
// 255 characters or more is refused with 10003.
int UDP_CreateServerSocket(const char *host, uint16_t port, int32_t *err);
// Sends text to host:port. Returns 0 or an error code.
int32_t UDP_SingleCommand(const char *host, uint16_t port, const char *text);
// Sends text and waits up to UDP_REPLY_TIMEOUT_MS for one datagram from anyone.
// At most size bytes are stored: a reply of size bytes or more carries no NUL.
// Returns 0, 10009 (the wait or the receive failed), 10010 (empty datagram),
// 10012 (no answer) or a send error.
int32_t UDP_SingleRequest(const char *host, uint16_t port, const char *text, char *buf, int32_t size);

// ---- Library lock --------------------------------------------------------------

// Serialises host and protocol look-ups. Tries retries + 1 times, one second
// apart; returns 0 when held, -1 otherwise (the caller then must not unlock).
int32_t tcpip_mutex_lock(int32_t retries);
void tcpip_mutex_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
