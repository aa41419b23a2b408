// Small pieces shared by the benchmarks: the stream's big-endian fields and a
// process's or thread's CPU time.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace bench {

inline uint32_t load_be32(const void *bytes) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint64_t load_be64(const void *bytes) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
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
