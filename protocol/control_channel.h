// The control channel's lines as the channel and vornctl both know them: a
// request is one line of text, every reply one line of JSON.
#ifndef VORNSIM_PROTOCOL_CONTROL_CHANNEL_H
#define VORNSIM_PROTOCOL_CONTROL_CHANNEL_H

#include "net/tcpip.h"

#include <cstddef>
#include <string>
#include <string_view>

// The longest request line, in bytes without its CR LF.
inline constexpr size_t kVornControlLongestLine = 1024;

// Entries the command port's history keeps; "history N" asks for at most this many.
inline constexpr int kVornHistoryKept = 1000;

// The longest reply line, in bytes without its LF: a whole history, each
// entry with the longest request and reply the command port can have, every
// byte of them escaped as \u00XX, and room for its time, fault and keys.
inline constexpr size_t kVornControlLongestReply = 2 + kVornHistoryKept *
                                                           (6 * (TCPIP_REQUEST_SIZE - 1 + TCPIP_REPLY_SIZE - 1) + 256);

// {"error":"why"}: the reply to every request the channel refuses.
std::string vorn_control_error(std::string_view why);
// True for a reply of that shape.
bool vorn_control_is_error(std::string_view reply);

#endif
