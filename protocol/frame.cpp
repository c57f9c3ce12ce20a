// The status frame, written by the command handler and read by vornctl.
#include "protocol/frame.h"

#include "base/cut_text.h"
#include "protocol/command_word.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// The layout of every frame: its text with all five bytes 0, and where each
// byte (status, decker high and low, prism high and low) has its two digits.
constexpr char kShape[] = "00  00 00  00 00 !!";
constexpr size_t kByteAt[] = {0, 4, 7, 11, 14};
static_assert(sizeof kShape - 1 == kVornFrameLength);
static_assert([] {
    for (size_t at : kByteAt)
        if (kShape[at] != '0' || kShape[at + 1] != '0')
            return false;
    return true;
}());

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of the hex digit c, or -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void vorn_frame_encode(const VornFrame &frame, char *buf, size_t size)
{
    unsigned status = 0;
    for (const auto &bit : kVornFrameBits)
        if (frame.*bit.indicator)
            status |= bit.mask;
    // Written on every "C" reply: digits from the table, no formatting.
    const unsigned bytes[] = {
        status, static_cast<unsigned>(frame.decker >> 8) & 0xff, static_cast<unsigned>(frame.decker) & 0xff,
        static_cast<unsigned>(frame.prism >> 8) & 0xff, static_cast<unsigned>(frame.prism) & 0xff};
    char text[sizeof kShape];
    std::memcpy(text, kShape, sizeof kShape);
    for (size_t i = 0; i < std::size(kByteAt); ++i) {
        text[kByteAt[i]] = kHexDigits[bytes[i] >> 4 & 0xf];
        text[kByteAt[i] + 1] = kHexDigits[bytes[i] & 0xf];
    }
    base::CutText(buf, size) << std::string_view(text, kVornFrameLength);
}

bool vorn_frame_decode(std::string_view text, VornFrame *frame)
{
    if (text.size() != kVornFrameLength)
        return false;
    // The layout is the encoder's: where a frame of zeros has its digit
    // pairs, two hex digits; everywhere else the very same character.
    int bytes[5] = {};  // status, decker high and low, prism high and low
    size_t n = 0;
    for (size_t i = 0; i < kVornFrameLength; ++i) {
        if (kShape[i] != '0') {
            if (text[i] != kShape[i])
                return false;
            continue;
        }
        int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[n++] = high * 16 + low;
        ++i;
    }
    VornFrame f;
    for (const auto &bit : kVornFrameBits)
        f.*bit.indicator = (static_cast<unsigned>(bytes[0]) & bit.mask) != 0;
    f.decker = bytes[1] * 256 + bytes[2];
    f.prism = bytes[3] * 256 + bytes[4];
    *frame = f;
    return true;
}

bool vorn_frame_requested(std::string_view request) { return vorn_command_word(request).starts_with('C'); }
