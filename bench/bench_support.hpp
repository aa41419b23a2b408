// Small pieces shared by the benchmarks: a descriptor owner, the stream's
// big-endian fields and the monotonic clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <unistd.h>
#include <utility>

namespace bench {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

inline uint32_t load_be32(const void *bytes) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint64_t load_be64(const void *bytes) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

// Nanoseconds on CLOCK_MONOTONIC, the clock that std::chrono::steady_clock
// reads on Linux.
inline int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

} // namespace bench
