// The text command protocol: "version", "Quit" and the "C" command word.
#include "simulator/instrument/command.h"

#include "base/cut_text.h"
#include "protocol/command_word.h"
#include "protocol/frame.h"
#include "protocol/version.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"

#include <array>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace {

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

// The word each bit reports, in the order of the bits: their names are
// looked up once, by the compiler, not on every frame.
constexpr auto kFrameBitWords = [] {
    std::array<VornWord *, std::size(kVornFrameBits)> words{};
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = vorn_field(kVornFrameBits[i].name)->word;
    return words;
}();

// The status frame of the current state, one reading of each word: a
// position's two bytes always belong together.
void status_frame(char *buf, size_t size)
{
    VornFrame frame;
    for (size_t i = 0; i < kFrameBitWords.size(); ++i)
        frame.*kVornFrameBits[i].indicator = read_state(*kFrameBitWords[i]) != 0;
    frame.decker = read_state(decker);
    frame.prism = read_state(prism);
    vorn_frame_encode(frame, buf, size);
}

// Every reply text goes out as one line: its parts, then CR LF, all cut to
// the buffer.
void reply_line(char *reply, size_t size, std::initializer_list<std::string_view> parts)
{
    base::CutText line(reply, size);
    for (std::string_view part : parts)
        line << part;
    line << "\r\n";
}

// Sets lamps and motion from the word, shows them, and after the reply delay
// answers with the status frame or a simulated error; false, with no reply,
// when the delay was cut short.
bool answer_command_word(std::string_view word, VornInstant arrived, char *reply, size_t size, int32_t delay_ms,
                         VornRealWait wait)
{
    apply_command_word(word);
    vorn_show(VornPart::decker);
    vorn_show(VornPart::prism);
    vorn_show(VornPart::lamps);
    if (!vorn_clock_sleep(arrived, delay_ms, wait)) {
        reply[0] = '\0';
        return false;
    }
    if (simulated_error()) {
        reply_line(reply, size, {kVornSimulatedError});
    } else {
        char frame[kVornFrameLength + 1];
        status_frame(frame, sizeof frame);
        reply_line(reply, size, {frame});
    }
    return true;
}

}  // namespace

bool vorn_answer(std::string_view request, VornInstant arrived, char *reply, size_t size, int32_t delay_ms,
                 VornRealWait wait)
{
    std::string_view word = vorn_command_word(request);
    if (word == "version") {
        reply_line(reply, size, {VORNSIM_VERSION});
    } else if (word == "Quit") {
        write_state(done, 1);
        reply_line(reply, size, {"ok"});
    } else if (vorn_frame_requested(request)) {
        return answer_command_word(word, arrived, reply, size, delay_ms, wait);
    } else {
        reply_line(reply, size, {kVornErrorPrefix, "unknown command '", request, "'"});
    }
    return true;
}
