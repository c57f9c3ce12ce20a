// Private base layer (header-only, never installed): one owner of a file
// descriptor, shared by every library and program of the project.
#ifndef VORNSIM_BASE_UNIQUE_FD_H
#define VORNSIM_BASE_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace base {

// Owns one descriptor (or none, -1) and closes it on destruction unless it
// was released. Move-only.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for a writer that must know whether the data went out
    // (a delayed write error shows only here): close()'s result, errno set
    // on -1. Nothing held gives 0. A close cut short by a signal is not
    // repeated: on Linux the descriptor is gone either way.
    int close() { return fd_ >= 0 ? ::close(release()) : 0; }

private:
    int fd_;
};

}  // namespace base

#endif
