// The control channel's lines as the channel and vornctl both know them: a
// request is one line of text, every reply one line of JSON.
#ifndef VORNSIM_PROTOCOL_CONTROL_CHANNEL_H
#define VORNSIM_PROTOCOL_CONTROL_CHANNEL_H

#include <cstddef>
#include <string>
#include <string_view>

// The longest request line, in bytes without its CR LF.
inline constexpr size_t kVornControlLongestLine = 1024;

// {"error":"why"}: the reply to every request the channel refuses.
std::string vorn_control_error(std::string_view why);
// True for a reply of that shape.
bool vorn_control_is_error(std::string_view reply);

#endif
