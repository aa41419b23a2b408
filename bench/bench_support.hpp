// Small pieces shared by the benchmarks: a descriptor owner, the stream's
// big-endian fields, the monotonic clock and a process's or thread's CPU time.
#pragma once

#include <tarvik_sim/unique_fd.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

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

// User and system time, in seconds, from a /proc stat file: /proc/PID/stat
// for a process, /proc/self/task/TID/stat for a thread. Empty when the file
// cannot be read.
inline std::optional<double> cpu_seconds(const std::string &stat_path) {
    std::ifstream file(stat_path);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    // After the name: the state is field 3; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    unsigned long long user = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            return double(user + std::stoull(field)) / double(sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

} // namespace bench
