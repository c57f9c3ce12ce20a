// Private base layer (header-only, never installed): text put together with
// plain copies into a caller's buffer, cut where the buffer ends.
#ifndef VORNSIM_BASE_CUT_TEXT_H
#define VORNSIM_BASE_CUT_TEXT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace base {

// Appends parts into buf (size bytes) and keeps what is there NUL-terminated,
// cut as snprintf cuts: at most size - 1 characters, nothing at all in a
// buffer of 0 bytes. Never writes outside the buffer. For the lines written
// on every request, where a copy costs a fraction of a format.
class CutText {
public:
    CutText(char *buf, size_t size) : buf_(buf), room_(size > 0 ? size - 1 : 0), sized_(size > 0)
    {
        if (sized_)
            buf_[0] = '\0';
    }
    CutText &operator<<(std::string_view part)
    {
        if (!sized_)
            return *this;
        size_t n = std::min(part.size(), room_ - used_);
        if (n > 0)  // an empty view may have no data at all
            std::memcpy(buf_ + used_, part.data(), n);
        used_ += n;
        buf_[used_] = '\0';
        return *this;
    }
    // The characters written so far, without the NUL.
    size_t length() const { return used_; }
    // Empties the text (the buffer stays).
    void clear()
    {
        used_ = 0;
        if (sized_)
            buf_[0] = '\0';
    }

private:
    char *buf_;
    size_t room_;  // characters that fit before the NUL
    bool sized_;   // the buffer has room for the NUL at least
    size_t used_ = 0;
};

}  // namespace base

#endif
