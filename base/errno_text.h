// Private base layer (header-only, never installed): the text of an error
// number, safe in any thread.
#ifndef VORNSIM_BASE_ERRNO_TEXT_H
#define VORNSIM_BASE_ERRNO_TEXT_H

#include <cstddef>
#include <cstring>

namespace base {

namespace detail {
// strerror_r comes in two flavours: the GNU one returns the text (perhaps a
// static one, leaving buf alone), the POSIX one fills buf and returns 0.
inline const char *strerror_result(const char *text, const char *) { return text; }
inline const char *strerror_result(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }
}  // namespace detail

// The system's text for err, using buf (size bytes) if it needs room.
inline const char *errno_text(int err, char *buf, size_t size)
{
    return detail::strerror_result(strerror_r(err, buf, size), buf);
}

}  // namespace base

#endif
