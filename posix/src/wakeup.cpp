/*
 * Wraps an eventfd's counter: wake() adds one to it, and drain() reads it, which sets it back to
 * zero.
 */
#include <tarvik_posix/wakeup.hpp>

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>

namespace tarvik_posix {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Wakeup::wake() const noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

bool Wakeup::drain() const noexcept {
    uint64_t pending = 0;
    ssize_t got;
    while ((got = ::read(fd_.get(), &pending, sizeof pending)) < 0 && errno == EINTR) {
    }
    // After three wake-ups one drain() gives true; the next finds zero, fails with EAGAIN and
    // gives false.
    return got == sizeof pending;
}

} // namespace tarvik_posix
