// "vornctl replay FILE": the requests of a session file sent again, on
// connections opened and closed as recorded, and each reply compared with
// the recorded one; with -c the session's control commands run again too.
#ifndef VORNSIM_VORNCTL_REPLAY_H
#define VORNSIM_VORNCTL_REPLAY_H

namespace vornctl {

struct Options;

// Reads the whole file first (a bad one is refused, with its line number,
// before anything is sent), then replays it. Prints one line per difference
// and a summary; returns kOk when nothing differs, kErrorReply when
// something does, kFailed for a bad file or a failed connection.
int replay(const Options &o, const char *path);

}  // namespace vornctl

#endif
