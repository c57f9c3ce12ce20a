// The command port's replies as vornsim writes them and vornctl reads them:
// above all the status frame "SS  DH DL  PH PL !!" (the status byte, then
// each position's high and low byte, in lowercase hexadecimal).
#ifndef VORNSIM_PROTOCOL_FRAME_H
#define VORNSIM_PROTOCOL_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// What a status frame reports: the five indicators of its status byte and
// the two positions. The motion flags are not reported.
struct VornFrame {
    bool shutter_open = false, shutter_closed = false;
    bool lamp_hc = false, lamp_neon = false, lamp_hear = false;
    int32_t decker = 0, prism = 0;
};

// The bits of the status byte, each under the name the control channel
// gives the instrument word it reports; bits 5 to 7 stay 0.
struct VornFrameBit {
    const char *name;
    bool VornFrame::*indicator;
    unsigned mask;
};
inline constexpr VornFrameBit kVornFrameBits[] = {
    {"shutter_open", &VornFrame::shutter_open, 0x10}, {"shutter_closed", &VornFrame::shutter_closed, 0x08},
    {"lamp_hc", &VornFrame::lamp_hc, 0x04},           {"lamp_neon", &VornFrame::lamp_neon, 0x02},
    {"lamp_hear", &VornFrame::lamp_hear, 0x01},
};

// Characters of a frame, without the CR LF that ends every reply.
inline constexpr size_t kVornFrameLength = 19;
// The reply to a "C" command that simulates a communication error.
inline constexpr char kVornSimulatedError[] = "asdf !!";
// How a reply that reports an error starts ("-Eunknown command '...'").
inline constexpr char kVornErrorPrefix[] = "-E";

// Writes the frame's characters and a NUL into buf (kVornFrameLength + 1
// bytes; a smaller buffer gets the frame cut). Each position is reported by
// its low 16 bits, as one reading.
void vorn_frame_encode(const VornFrame &frame, char *buf, size_t size);
// Reads a frame that makes up all of text; false for anything else.
bool vorn_frame_decode(std::string_view text, VornFrame *frame);
// True for a request that a status frame or the simulated error answers (a
// "C" command): its command word (command_word.h) starts with "C".
bool vorn_frame_requested(std::string_view request);

#endif
