// The status frame, written by the command handler and read by vornctl.
#include "protocol/frame.h"

#include "protocol/command_word.h"

#include <cstdio>

namespace {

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

} // namespace

void vorn_frame_encode(const VornFrame &frame, char *buf, size_t size)
{
    unsigned status = 0;
    for (const auto &bit : kVornFrameBits)
        if (frame.*bit.indicator)
            status |= bit.mask;
    std::snprintf(buf, size, "%02x  %02x %02x  %02x %02x !!", status, (frame.decker >> 8) & 0xff,
                  frame.decker & 0xff, (frame.prism >> 8) & 0xff, frame.prism & 0xff);
}

bool vorn_frame_decode(std::string_view text, VornFrame *frame)
{
    if (text.size() != kVornFrameLength)
        return false;
    // The layout is the encoder's: where a frame of zeros has its digit
    // pairs, two hex digits; everywhere else the very same character.
    char shape[kVornFrameLength + 1];
    vorn_frame_encode(VornFrame{}, shape, sizeof shape);
    int bytes[5] = {};  // status, decker high and low, prism high and low
    size_t n = 0;
    for (size_t i = 0; i < kVornFrameLength; ++i) {
        if (shape[i] != '0') {
            if (text[i] != shape[i])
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
