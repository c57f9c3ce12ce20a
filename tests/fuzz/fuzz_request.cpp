// Fuzzes the command protocol: command word, "C" flags and frame building.
#include "net/tcpip.h"
#include "simulator/instrument/command.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The server hands over at most 255 bytes, NUL-terminated.
    char request[256] = {};
    std::memcpy(request, data, size < 255 ? size : 255);
    char reply[TCPIP_REPLY_SIZE];  // the buffer the server hands over
    std::memset(reply, 0x5a, sizeof reply);
    vorn_answer(request, VornInstant{}, reply, sizeof reply, 0);
    size_t length = std::strlen(reply);
    // Every reply is one CR LF terminated text; a status frame is 21 bytes.
    if (length < 2 || reply[length - 2] != '\r' || reply[length - 1] != '\n')
        std::abort();
    if (request[0] == 'C' && length != 21 && std::strcmp(reply, "asdf !!\r\n") != 0)
        std::abort();
    vorn_tick();
    if (read_state(decker) < 0 || read_state(decker) > 1023 || read_state(prism) < 0 || read_state(prism) > 1023)
        std::abort();
    write_state(done, 0);
    return 0;
}
