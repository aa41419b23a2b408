// A descriptor that one thread makes readable to wake another out of its
// poll(): an eventfd, close-on-exec and non-blocking, whose wake-ups add up
// until the woken side drains them.
#pragma once

#include <tarvik_posix/descriptor.hpp>

namespace tarvik_posix {

class Wakeup {
  public:
    // Throws std::system_error ("eventfd: ...") when no eventfd can be made.
    Wakeup();

    // Readable (POLLIN) while a wake-up is pending.
    int fd() const noexcept { return fd_.get(); }
    // Async-signal-safe. Fails only with 2^64 - 2 wake-ups pending, when the
    // woken side is awake anyway, so it reports nothing.
    void wake() const noexcept;
    // Takes every pending wake-up; true when there was one.
    bool drain() const noexcept;

  private:
    Descriptor fd_;
};

} // namespace tarvik_posix
