// The text command protocol: "version", "Quit" and the "C" command word.
#include "simulator/instrument/command.h"

#include "net/tcpip.h"
#include "protocol/command_word.h"
#include "protocol/frame.h"
#include "protocol/version.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "simulator/instrument/stderr_lines.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int kRequestLimit = TCPIP_REQUEST_SIZE - 1;  // longest request the server delivers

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
    char text_[4 * TCPIP_REQUEST_SIZE];  // both lines fit: a request, and the longest reply's quote of it
    size_t size_ = 0;
};

// Flags set by characters 2..8 of a "C" command word, in that order.
VornWord *const kCommandFlags[] = {&lamp_hc,    &lamp_neon,    &lamp_hear,  &prism_minus,
                                   &prism_plus, &decker_minus, &decker_plus};

void apply_command_word(std::string_view word)
{
    for (size_t i = 0; i < sizeof kCommandFlags / sizeof kCommandFlags[0]; ++i)
        write_state(*kCommandFlags[i], word.size() > i + 2 && word[i + 2] == '1');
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

// Each bit of the status byte reports the field of its name.
static_assert([] {
    for (const auto &bit : kVornFrameBits) {
        bool found = false;
        for (const auto &f : kVornFields)
            found = found || std::string_view(f.name) == bit.name;
        if (!found)
            return false;
    }
    return true;
}());

// The status frame of the current state, one reading of each word: a
// position's two bytes always belong together.
void status_frame(char *buf, size_t size)
{
    VornFrame frame;
    for (const auto &bit : kVornFrameBits)
        frame.*bit.indicator = read_state(*vorn_field(bit.name)->word) != 0;
    frame.decker = read_state(decker);
    frame.prism = read_state(prism);
    vorn_frame_encode(frame, buf, size);
}

std::atomic<VornAnswerHook> answer_hook{nullptr};

} // namespace

bool vorn_answer(const char *request, char *reply, size_t size, int32_t delay_ms, VornRealWait wait)
{
    std::string_view bounded(request, strnlen(request, kRequestLimit));
    std::string_view word = vorn_command_word(bounded);

    char text[kRequestLimit + 32];  // the longest reply quotes a whole request
    if (word == "version") {
        std::snprintf(text, sizeof text, "%s", VORNSIM_VERSION);
    } else if (word == "Quit") {
        write_state(done, 1);
        std::snprintf(text, sizeof text, "ok");
    } else if (vorn_frame_requested(bounded)) {
        apply_command_word(word);
        vorn_show(VornPart::decker);
        vorn_show(VornPart::prism);
        vorn_show(VornPart::lamps);
        if (!vorn_clock_sleep(delay_ms, wait)) {
            reply[0] = '\0';
            return false;
        }
        if (simulated_error())
            std::snprintf(text, sizeof text, "%s", kVornSimulatedError);
        else
            status_frame(text, sizeof text);
    } else {
        std::snprintf(text, sizeof text, "%sunknown command '%.*s'", kVornErrorPrefix, kRequestLimit, request);
    }
    std::snprintf(reply, size, "%s\r\n", text);
    return true;
}

void vorn_answer_through(VornAnswerHook hook) { answer_hook.store(hook); }

int32_t handle_tcpip_request(const char *request, char *reply)
{
    Echo echo;
    echo.add("handle_tcpip_request(");
    echo.add(request, strnlen(request, kRequestLimit));
    echo.add(")\n");
    // Only a "C" command waits; for the others both echo lines go out in one
    // write after the answer, which shows the same lines at half the cost.
    if (vorn_frame_requested(request))
        echo.write();
    // reply is the server's buffer of TCPIP_REPLY_SIZE bytes.
    if (VornAnswerHook hook = answer_hook.load())
        hook(request, reply, TCPIP_REPLY_SIZE);
    else
        vorn_answer(request, reply, TCPIP_REPLY_SIZE, kVornReplyDelayMs);
    echo.add("... ");
    echo.add(reply);
    echo.write();
    return 0;
}
