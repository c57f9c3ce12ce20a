// Error texts, the library lock, the stop word setting and the host name.
#include "net/internal.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

const char *const tcpip_errstr[14] = {
    "tcpip: generic error",
    "tcpip: getprotobyname() failed",
    "tcpip: gethostname() failed",
    "tcpip: gethostbyname() failed",
    "tcpip: socket() failed",
    "tcpip: bind() failed",
    "tcpip: listen() failed",
    "tcpip: connect() failed",
    "tcpip: send() failed",
    "tcpip: recv() failed",
    "tcpip: recv() return 0 bytes",
    "tcpip: thread_detach(tcpip_generic_server) failed",
    "tcpip: timed out",
    "tcpip: last error",
};

namespace {
// Statically initialised, so it exists before any thread can use it.
pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

int32_t tcpip_mutex_lock(int32_t retries)
{
    for (;;) {
        if (pthread_mutex_trylock(&library_lock) == 0)
            return 0;
        if (retries-- <= 0)
            return -1;
        msleep(1000);
    }
}

void tcpip_mutex_unlock(void) { pthread_mutex_unlock(&library_lock); }

char *TCPIP_HostName(char *buf)
{
    static char own[256];
    char *out = buf ? buf : own;
    std::memcpy(out, "localhost", sizeof "localhost");
    return out;
}

namespace tcpip {

LookupLock::LookupLock(int32_t retries) : held_(tcpip_mutex_lock(retries) == 0) {}

LookupLock::~LookupLock()
{
    if (held_)
        tcpip_mutex_unlock();
}

const char *stopword()
{
    const char *word = std::getenv("TCPIP_STOPWORD");
    // A request is at most 255 bytes and never empty, so only such words can arrive.
    if (word == nullptr || word[0] == '\0' || std::strlen(word) >= TCPIP_REQUEST_SIZE)
        return TCPIP_STOPWORD_DEFAULT;
    return word;
}

}  // namespace tcpip
