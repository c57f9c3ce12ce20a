// The text command protocol: "version", "Quit" and the "C" command word.
#include "net/tcpip.h"
#include "simulator/control/control.h"
#include "simulator/instrument/state.h"
#include "util/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRequestLimit = 255;  // longest request the server delivers

// The echo lines of one request, put together with plain copies: they are
// written for every request, and a copy costs less than formatting.
class Echo {
public:
    void add(const char *part, size_t size)
    {
        size = std::min(size, sizeof text_ - size_);
        std::memcpy(text_ + size_, part, size);
        size_ += size;
    }
    void add(const char *part) { add(part, std::strlen(part)); }
    // Writes what was added to standard error and starts afresh.
    void write()
    {
        vorn_stderr(text_, size_);
        size_ = 0;
    }

private:
    char text_[1024];  // both lines fit: a request is at most 255 bytes, so is the longest reply's quote
    size_t size_ = 0;
};

// Flags set by characters 2..8 of a "C" command word, in that order.
VornWord *const kCommandFlags[] = {&lamp_hc,    &lamp_neon,    &lamp_hear,  &prism_minus,
                                   &prism_plus, &decker_minus, &decker_plus};

void apply_command_word(const char *word)
{
    size_t length = std::strlen(word);
    for (size_t i = 0; i < sizeof kCommandFlags / sizeof kCommandFlags[0]; ++i)
        write_state(*kCommandFlags[i], length > i + 2 && word[i + 2] == '1');
}

// With error_rate N, a reply after a good one fails with probability (N-1)/N;
// every failure in a row gives one more chance to succeed.
bool simulated_error()
{
    int32_t rate = read_state(error_rate);
    int32_t r = vorn_random(VornStream::errors, rate);
    for (int32_t n = read_state(error_count); n != 0 && r != 0; --n)
        r = vorn_random(VornStream::errors, rate);
    if (r != 0) {
        write_state(error_count, read_state(error_count) + 1);
        return true;
    }
    write_state(error_count, 0);
    return false;
}

} // namespace

char *vorn_status_frame(char *buf)
{
    int status = (read_state(shutter_open) ? 0x10 : 0) | (read_state(shutter_closed) ? 0x08 : 0) |
                 (read_state(lamp_hc) ? 0x04 : 0) | (read_state(lamp_neon) ? 0x02 : 0) |
                 (read_state(lamp_hear) ? 0x01 : 0);
    // One reading per position, so its two bytes always belong together.
    int32_t d = read_state(decker);
    int32_t p = read_state(prism);
    std::snprintf(buf, 32, "%02x  %02x %02x  %02x %02x !!", status, (d >> 8) & 0xff, d & 0xff,
                  (p >> 8) & 0xff, p & 0xff);
    return buf;
}

void vorn_answer(const char *request, char *reply, size_t size, int32_t delay_ms)
{
    char work[1024];
    std::snprintf(work, sizeof work, "%.*s", kRequestLimit, request);
    char *rest = nullptr;
    const char *token = strtok_r(work, " \t\n", &rest);
    char word[128];
    std::snprintf(word, sizeof word, "%s", token ? token : "");

    char text[kRequestLimit + 32];  // the longest reply quotes a whole request
    if (std::strcmp(word, "version") == 0) {
        std::snprintf(text, sizeof text, "%s", VORNSIM_VERSION);
    } else if (std::strcmp(word, "Quit") == 0) {
        write_state(done, 1);
        std::snprintf(text, sizeof text, "ok");
    } else if (word[0] == 'C') {
        apply_command_word(word);
        update_decker(1);
        update_prism(1);
        update_lamps();
        vorn_clock_sleep(delay_ms);
        if (simulated_error())
            std::snprintf(text, sizeof text, "asdf !!");
        else
            vorn_status_frame(text);
    } else {
        std::snprintf(text, sizeof text, "-Eunknown command '%.*s'", kRequestLimit, request);
    }
    std::snprintf(reply, size, "%s\r\n", text);
}

int32_t handle_tcpip_request(const char *request, char *reply)
{
    Echo echo;
    echo.add("handle_tcpip_request(");
    echo.add(request, strnlen(request, kRequestLimit));
    echo.add(")\n");
    // Only a "C" command waits; for the others both echo lines go out in one
    // write after the answer, which shows the same lines at half the cost.
    if (request[std::strspn(request, " \t\n")] == 'C')
        echo.write();
    // reply is the server's buffer of TCPIP_REPLY_SIZE bytes.
    if (vorn_control_active())
        vorn_control_answer(request, reply, TCPIP_REPLY_SIZE);
    else
        vorn_answer(request, reply, TCPIP_REPLY_SIZE, 100);
    echo.add("... ");
    echo.add(reply);
    echo.write();
    return 0;
}
