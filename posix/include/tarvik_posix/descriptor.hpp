// A move-only owner of one descriptor, which it closes once: when it is
// destroyed, reset, or given another descriptor by a move. A move never swaps,
// so the descriptor that an owner held is closed at the moment it is replaced,
// not whenever the moved-from owner happens to go.
#pragma once

#include <unistd.h>
#include <utility>

namespace tarvik_posix {

class Descriptor {
  public:
    Descriptor() noexcept = default;
    // Takes ownership of `fd`; -1 for none.
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace tarvik_posix
