// The server thread: start-up, the accept/serve loop and the stop.
#include "base/thread.h"
#include "net/internal.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <pthread.h>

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
#include <ctime>
#include <mutex>

using base::UniqueFd;

namespace {

// The record is a plain C struct shared with the owner's threads, so its
// running word is only ever touched through an atomic view.
int32_t running(TcpipServerInfo *info) { return std::atomic_ref<int32_t>(info->running).load(); }

// Wakes whoever starts or stops a server as soon as a server thread's running
// word changes. One for the process, since the record has no room for it;
// never destroyed, as a server thread may outlive the statics at exit.
struct RunningChange {
    std::mutex lock;
    std::condition_variable changed;
};

RunningChange &running_change()
{
    static RunningChange *change = new RunningChange;
    return *change;
}

void set_running(TcpipServerInfo *info, int32_t value)
{
    RunningChange &change = running_change();
    {
        // Stored under the lock, so that a waiter cannot miss it between its
        // test and its wait.
        std::lock_guard<std::mutex> guard(change.lock);
        std::atomic_ref<int32_t>(info->running).store(value);
    }
    change.changed.notify_all();
}

// Waits up to wait_ms for the running word to become value; true when it is.
bool wait_running(TcpipServerInfo *info, int32_t value, int64_t wait_ms)
{
    RunningChange &change = running_change();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
    std::unique_lock<std::mutex> guard(change.lock);
    return change.changed.wait_until(guard, deadline, [&] { return running(info) == value; });
}

// Admitted connections of every server thread of the process.
std::atomic<uint32_t> admitted{0};
// Set by the request callback through TCPIP_DropConnection; each server thread
// has its own connection, so its own flag.
thread_local bool drop_requested = false;

void *as_result(int32_t code) { return reinterpret_cast<void *>(static_cast<intptr_t>(code)); }

// Joins the server thread if it has ended, waiting at most wait_ms for it, and
// forgets the handle so it is never joined twice. Returns false if it still runs.
bool join_if_ended(TcpipServerInfo *info, int32_t wait_ms, int32_t *result)
{
    if (info->thread == pthread_t{})
        return false;
    void *value = nullptr;
    int rc;
    if (wait_ms > 0) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += wait_ms / 1000;
        deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_timedjoin_np(info->thread, &value, &deadline);
    } else {
        rc = pthread_tryjoin_np(info->thread, &value);
    }
    if (rc != 0)
        return false;
    info->thread = pthread_t{};
    *result = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    return true;
}

void reject(const TcpipServerInfo *info, const TcpipOkEntry &client)
{
    char date[32];
    char text[96];
    std::snprintf(text, sizeof text, "%s\nconnection rejected from %u.%u.%u.%u",
                  get_local_datestr(date, 0), client.address[0], client.address[1],
                  client.address[2], client.address[3]);
    char tag[160];
    std::snprintf(tag, sizeof tag, "%s: Warning", info->name ? info->name : "");
    std::fprintf(stderr, "%s: %s\n", "tcpip", text);
    tdebug(tag, text);
}

// A server trace record about accepting connections (also on standard error).
__attribute__((format(printf, 2, 3))) void trace_accept(const TcpipServerInfo *info, const char *format, ...)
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
    char request[TCPIP_REQUEST_SIZE];
    for (;;) {
        if (TCPIP_Receive(conn, request, sizeof request) != 0)
            return false;
        bool stop;
        if (std::strcmp(request, word) == 0) {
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

} // namespace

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
        std::fprintf(stderr, "%s: '%s'\n", "tcpip", text);
        return as_result(err);
    }
    set_running(info, 1);

    char reply[TCPIP_REPLY_SIZE] = {};
    bool stop = false;
    int failed_accepts = 0;  // in a row, for want of descriptors or memory
    while (!stop) {
        TcpipOkEntry client{};
        UniqueFd conn(TCPIP_ServerAccept(listener.get(), &client));
        if (conn.get() < 0) {
            int e = errno;
            // Out of descriptors: clients' connects complete but nobody is
            // served. Say so once per run, and pause rather than spin.
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                if (failed_accepts++ == 0)
                    trace_accept(info, "accept() failed, errno=%d; retrying every 10 ms", e);
                msleep(10);
            }
            continue;
        }
        if (failed_accepts > 0) {
            trace_accept(info, "accept() works again after %d failed attempts", failed_accepts);
            failed_accepts = 0;
        }
        if (!TCPIP_AddressCheck(&client, info->ok_list)) {
            reject(info, client);
            continue;
        }
        admitted.fetch_add(1, std::memory_order_relaxed);
        stop = serve(info, conn.get(), reply);
    }
    listener.reset();
    set_running(info, 0);
    return as_result(0);
}

void TCPIP_DropConnection(void) { drop_requested = true; }

uint32_t TCPIP_ConnectionCount(void) { return admitted.load(std::memory_order_relaxed); }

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
    TCPIP_SendFinito("localhost", info->port);
    // The limit is spent in whole steps of 100 ms, as it always was (150 ms
    // waits 100 ms), but a thread that stops ends the wait at once.
    wait_running(info, 0, limit_ms > 0 ? limit_ms / 100 * 100 : 0);
    int32_t result = TCPIP_ERR_TIMEOUT;
    // The thread clears running just before it returns: give it that moment.
    if (running(info) == 0 && join_if_ended(info, 500, &result)) {
        std::free(info->ok_list);
        info->ok_list = nullptr;
    }
    // A thread that was not joined may still be starting or serving and reads
    // the list at every accept: it stays (an empty one would admit everyone).
    return result;
}
