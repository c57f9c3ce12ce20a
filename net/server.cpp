// The server thread: start-up, the accept/serve loop, pauses of its port and the stop.
#include "base/accept.h"
#include "base/stderr_writer.h"
#include "base/thread.h"
#include "net/internal.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

using base::UniqueFd;

namespace {

// The record is a plain C struct shared with the owner's threads, so its
// running word is only ever touched through an atomic view.
int32_t running(TcpipServerInfo *info) { return std::atomic_ref<int32_t>(info->running).load(); }

// What other threads may change in a serving server thread: whether its port
// is open (pause, resume) and its end while the port is shut. One per server
// thread, on that thread's stack, listed in the registry while it serves;
// every field is read and written under the registry lock.
struct ServingState {
    const TcpipServerInfo *info = nullptr;
    int listening = -1;  // the listening socket; -1 once a pause has shut it down
    int served = -1;     // the connection being served, -1 when none
    bool paused = false;
    bool retrying = false;     // resumed, but the port is held by another socket
    bool held_traced = false;  // said so in the trace since the port was last open
    bool ending = false;       // being stopped: end rather than wait or listen again
    ServingState *next = nullptr;
};

// The serving server threads of the process, and the lock that guards their
// states and every record's running word. A leaf lock: nothing else is taken
// while it is held (the library lock is never nested with it). Its condition
// wakes whoever waits for a running word, a resume or a port open again.
// One for the process, never destroyed, as a server thread may outlive the
// statics at exit.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    ServingState *serving = nullptr;
    // The connection callbacks of server records, set or not, serving or not.
    std::vector<std::pair<const TcpipServerInfo *, TcpipConnectionCallback>> told;
};

Registry &registry()
{
    static Registry *servers = new Registry;
    return *servers;
}

// The connection callback of info, or nullptr. Caller holds the lock.
TcpipConnectionCallback told_locked(const TcpipServerInfo *info)
{
    for (const auto &[whose, callback] : registry().told)
        if (whose == info)
            return callback;
    return nullptr;
}

// The state of the server thread serving info, or nullptr. Caller holds the lock.
ServingState *find_state(const TcpipServerInfo *info)
{
    ServingState *state = registry().serving;
    while (state != nullptr && state->info != info)
        state = state->next;
    return state;
}

void attach(ServingState &state)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    state.next = r.serving;
    r.serving = &state;
}

void detach(ServingState &state)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ServingState **link = &r.serving;
    while (*link != nullptr && *link != &state)
        link = &(*link)->next;
    if (*link != nullptr)
        *link = state.next;
}

void set_running(TcpipServerInfo *info, int32_t value)
{
    Registry &r = registry();
    {
        // Stored under the lock, so that a waiter cannot miss it between its
        // test and its wait.
        std::lock_guard<std::mutex> guard(r.lock);
        std::atomic_ref<int32_t>(info->running).store(value);
    }
    r.changed.notify_all();
}

// Waits up to wait_ms for the running word to become value; true when it is.
bool wait_running(TcpipServerInfo *info, int32_t value, int64_t wait_ms)
{
    Registry &r = registry();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
    std::unique_lock<std::mutex> guard(r.lock);
    return r.changed.wait_until(guard, deadline, [&] { return running(info) == value; });
}

// Admitted connections of every server thread of the process.
std::atomic<uint32_t> admitted{0};
// Set by the request callback through TCPIP_DropConnection; each server thread
// has its own connection, so its own flag.
thread_local bool drop_requested = false;
// The connection a server thread serves, for its request callback; -1 elsewhere.
thread_local int served_socket = -1;
// The state of the server thread this is, if it is one.
thread_local const ServingState *own_state = nullptr;

void *as_result(int32_t code) { return reinterpret_cast<void *>(static_cast<intptr_t>(code)); }

// Joins the server thread if it has ended, waiting at most wait_ms for it, and
// forgets the handle so it is never joined twice. Returns false if it still runs.
bool join_if_ended(TcpipServerInfo *info, int32_t wait_ms, int32_t *result)
{
    if (info->thread == pthread_t{})
        return false;
    void *value = nullptr;
    if (!base::join_within(info->thread, wait_ms, &value))
        return false;
    info->thread = pthread_t{};
    *result = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    return true;
}

// Sets or clears the ending mark of info's serving thread, waking it. True
// when its port is shut (paused, or not listening again yet).
bool mark_ending(const TcpipServerInfo *info, bool ending)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ServingState *state = find_state(info);
    if (state == nullptr)
        return false;
    state->ending = ending;
    r.changed.notify_all();
    return state->listening < 0;
}

void reject(const TcpipServerInfo *info, const TcpipOkEntry &client)
{
    char date[32];
    char text[96];
    std::snprintf(text, sizeof text, "%s\nconnection rejected from %u.%u.%u.%u", get_local_datestr(date, 0),
                  client.address[0], client.address[1], client.address[2], client.address[3]);
    char tag[160];
    std::snprintf(tag, sizeof tag, "%s: Warning", info->name ? info->name : "");
    base::diagnostic("%s: %s\n", "tcpip", text);
    tdebug(tag, text);
}

// A server trace record, in the trace file only.
__attribute__((format(printf, 2, 3))) void trace(const TcpipServerInfo *info, const char *format, ...)
{
    char text[96];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tdebug(info->name ? info->name : "", text);
}

// Serves one client until it closes the connection or a request stops the
// server. Returns true when the server is to stop.
bool serve(TcpipServerInfo *info, int conn, char *reply)
{
    const char *word = tcpip::stopword();
    const size_t word_length = std::strlen(word);
    char request[TCPIP_REQUEST_SIZE];
    for (;;) {
        size_t length;
        if (tcpip::receive(conn, request, sizeof request, &length) != 0)
            return false;
        bool stop;
        // The word is all the bytes received: one followed by a NUL and more
        // is a request like any other.
        if (length == word_length && std::memcmp(request, word, length) == 0) {
            stop = true;
            std::snprintf(reply, TCPIP_REPLY_SIZE, "%s", request);
        } else {
            drop_requested = false;
            stop = info->request ? info->request(request, reply) != 0 : false;
            // The callback must terminate its reply; never send past the buffer.
            reply[TCPIP_REPLY_SIZE - 1] = '\0';
            if (drop_requested)
                return stop;  // closed by the caller, nothing sent
        }
        // A client that has gone is noticed at the next receive.
        TCPIP_Send(conn, reply);
        if (stop)
            return true;
    }
}

// Called between connections. Once a pause has shut the listening socket
// down, closes it, waits for the resume and listens again on the same port,
// retrying every 100 ms while another socket holds it. False when the server
// is to end instead (stopped while its port was shut).
bool listen_again(const TcpipServerInfo *info, ServingState &state, UniqueFd &listener)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> guard(r.lock);
    if (state.listening >= 0)
        return true;
    listener.reset();  // connects to it have been refused since the pause
    for (;;) {
        if (state.ending)
            return false;
        if (state.paused) {
            r.changed.wait(guard, [&] { return !state.paused || state.ending; });
            continue;
        }
        guard.unlock();
        UniqueFd fresh;
        int32_t code = tcpip::bind_any(SOCK_STREAM, IPPROTO_TCP, info->port, nullptr, fresh);
        int e = errno;
        guard.lock();
        if (state.paused || state.ending)
            continue;
        // Listens under the lock, so a pause that has returned leaves no
        // listening socket behind.
        if (code == 0 && listen(fresh.get(), tcpip::kListenBacklog) == 0) {
            listener = std::move(fresh);
            state.listening = listener.get();
            state.retrying = false;
            state.held_traced = false;
            r.changed.notify_all();
            return true;
        }
        if (code == 0) {
            code = TCPIP_ERR_LISTEN;
            e = errno;
        }
        if (!state.retrying) {
            state.retrying = true;
            r.changed.notify_all();  // a resume learns that the port is held
        }
        // Once while the port is held, however often a pause and a resume
        // (an owner trying again) come meanwhile.
        if (!state.held_traced) {
            state.held_traced = true;
            guard.unlock();
            const char *call = code == TCPIP_ERR_SOCKET ? "socket()" : code == TCPIP_ERR_BIND ? "bind()" : "listen()";
            trace(info, "%s failed on resuming, errno=%d; retrying every 100 ms", call, e);
            guard.lock();
        }
        r.changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return state.paused || state.ending; });
    }
}

// Lists conn as the connection being served, unless a pause has come since it
// was accepted: false then, and it is to be closed unserved. The connection
// callback to tell of it in *told.
bool publish_served(ServingState &state, int conn, TcpipConnectionCallback *told)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    if (state.listening < 0)
        return false;
    state.served = conn;
    *told = told_locked(state.info);
    return true;
}

// Before the connection is closed, so that a pause never shuts down a
// descriptor number reused since. Keeps *told, the callback told of the
// connection's opening, only if it is still the one set.
void unpublish_served(ServingState &state, TcpipConnectionCallback *told)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    state.served = -1;
    if (*told != told_locked(state.info))
        *told = nullptr;
}

}  // namespace

int tcpip_thread_create(void *(*body)(void *), void *arg, pthread_t *thread)
{
    if (body == nullptr || thread == nullptr)
        return EINVAL;
    return base::start_thread(body, arg, thread);
}

void *tcpip_generic_server(void *arg)
{
    auto *info = static_cast<TcpipServerInfo *>(arg);
    if (info == nullptr)
        return as_result(TCPIP_ERR_THREAD);
    int32_t err = 0;
    UniqueFd listener(TCPIP_CreateServerSocket(info->port, &err));
    if (listener.get() < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "TCPIP_CreateServerSocket()=%d, err=%d", -1, err);
        tdebug(info->name ? info->name : "", text);
        base::diagnostic("%s: '%s'\n", "tcpip", text);
        return as_result(err);
    }
    ServingState state;
    state.info = info;
    state.listening = listener.get();
    attach(state);
    own_state = &state;
    set_running(info, 1);

    char reply[TCPIP_REPLY_SIZE] = {};
    bool stop = false;
    int failed_accepts = 0;  // in a row, for want of descriptors or memory
    while (!stop && listen_again(info, state, listener)) {
        sockaddr_in peer{};
        UniqueFd conn(tcpip::accept_peer(listener.get(), &peer));
        if (conn.get() < 0) {
            int e = errno;
            // Out of descriptors: clients' connects complete but nobody is
            // served. Say so once per run.
            if (base::pause_after_starved_accept(e) && failed_accepts++ == 0)
                trace(info, "accept() failed, errno=%d; retrying every %d ms", e, base::kAcceptRetryMs);
            continue;
        }
        if (failed_accepts > 0) {
            trace(info, "accept() works again after %d failed attempts", failed_accepts);
            failed_accepts = 0;
        }
        TcpipOkEntry client{};
        std::memcpy(client.address, &peer.sin_addr.s_addr, 4);
        if (!TCPIP_AddressCheck(&client, info->ok_list)) {
            reject(info, client);
            continue;
        }
        admitted.fetch_add(1, std::memory_order_relaxed);
        TcpipConnectionCallback told = nullptr;
        if (!publish_served(state, conn.get(), &told))
            continue;
        // Called without the registry lock: the callback may take its time,
        // and may ask the library anything.
        if (told != nullptr)
            told(info, conn.get(), &peer, 1);
        served_socket = conn.get();
        stop = serve(info, conn.get(), reply);
        served_socket = -1;
        unpublish_served(state, &told);
        if (told != nullptr)
            told(info, conn.get(), &peer, 0);
    }
    own_state = nullptr;
    detach(state);
    listener.reset();
    set_running(info, 0);
    return as_result(0);
}

void TCPIP_DropConnection(void) { drop_requested = true; }

uint32_t TCPIP_ConnectionCount(void) { return admitted.load(std::memory_order_relaxed); }

int TCPIP_ServedSocket(void) { return served_socket; }

int32_t TCPIP_SetConnectionCallback(const TcpipServerInfo *info, TcpipConnectionCallback callback)
{
    if (info == nullptr)
        return TCPIP_ERR_THREAD;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto &told = r.told;
    auto it = std::find_if(told.begin(), told.end(), [info](const auto &entry) { return entry.first == info; });
    if (callback == nullptr) {
        if (it != told.end())
            told.erase(it);
    } else if (it != told.end()) {
        it->second = callback;
    } else {
        told.emplace_back(info, callback);
    }
    return 0;
}

int32_t TCPIP_PauseServer(const TcpipServerInfo *info, int32_t paused)
{
    Registry &r = registry();
    std::unique_lock<std::mutex> guard(r.lock);
    ServingState *state = info ? find_state(info) : nullptr;
    if (state == nullptr)
        return TCPIP_ERR_THREAD;
    if (paused != 0) {
        if (!state->paused) {
            state->paused = true;
            state->retrying = false;
            // Wakes the accept and the receive at once and refuses connects
            // from now on. Only the server thread closes the two, after
            // taking them out of its state under this lock, so a number
            // reused since is never touched here.
            if (state->listening >= 0)
                shutdown(state->listening, SHUT_RDWR);
            if (state->served >= 0)
                shutdown(state->served, SHUT_RDWR);
            state->listening = -1;
            state->served = -1;
        }
        return 0;
    }
    if (!state->paused)
        return 0;
    state->paused = false;
    r.changed.notify_all();
    // A request callback resuming its own server cannot wait for it.
    if (state == own_state)
        return 0;
    r.changed.wait(guard, [&] {
        state = find_state(info);
        return state == nullptr || state->paused || state->listening >= 0 || state->retrying;
    });
    if (state == nullptr)
        return TCPIP_ERR_THREAD;
    return state->listening < 0 && state->retrying ? TCPIP_ERR_BIND : 0;
}

int32_t TCPIP_StartupServerThread(TcpipServerInfo *info, int32_t limit_ms)
{
    if (info == nullptr)
        return TCPIP_ERR_THREAD;
    set_running(info, 0);
    info->thread = pthread_t{};
    if (tcpip_thread_create(tcpip_generic_server, info, &info->thread) != 0) {
        info->thread = pthread_t{};
        return TCPIP_ERR_THREAD;
    }
    // The limit is spent in whole steps of 200 ms, as it always was (1 ms
    // waits 200 ms), but a thread that listens ends the wait at once. No
    // limit, no look: the thread is then still starting as far as we know.
    if (limit_ms > 0 && wait_running(info, 1, (int64_t{limit_ms} + 199) / 200 * 200))
        return 0;
    // A thread that failed is looked at only once the limit is spent.
    int32_t result = 0;
    if (join_if_ended(info, 0, &result))
        return result;
    return TCPIP_ERR_TIMEOUT;
}

int32_t TCPIP_TerminateServerThread(TcpipServerInfo *info, int32_t limit_ms)
{
    if (info == nullptr)
        return TCPIP_ERR_TIMEOUT;
    // A server whose port is shut cannot take the stop word: it is told to
    // end directly. One whose port shuts while the word is on its way
    // ends too.
    if (!mark_ending(info, true))
        TCPIP_SendFinito("localhost", info->port);
    // The limit is spent in whole steps of 100 ms, as it always was (150 ms
    // waits 100 ms), but a thread that stops ends the wait at once.
    wait_running(info, 0, limit_ms > 0 ? limit_ms / 100 * 100 : 0);
    int32_t result = TCPIP_ERR_TIMEOUT;
    if (running(info) != 0)
        mark_ending(info, false);  // gave up: it serves on as before
    // The thread clears running just before it returns: give it that moment.
    if (running(info) == 0 && join_if_ended(info, 500, &result)) {
        std::free(info->ok_list);
        info->ok_list = nullptr;
    }
    // A thread that was not joined may still be starting or serving and reads
    // the list at every accept: it stays (an empty one would admit everyone).
    return result;
}
