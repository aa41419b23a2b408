// Small pieces shared by the benchmarks: a descriptor owner, the stream's
// big-endian fields and the monotonic clock.
#pragma once

#include <tarvik_sim/unique_fd.hpp>

#include <cstdint>
#include <ctime>

namespace bench {

using Fd = tarvik_sim::UniqueFd;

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
