// Big-endian fields of the scene stream.
#pragma once

#include <cstdint>

namespace tarvik_sim {

// Assembles and splits integers bytewise with shifts, so host byte order and pointer alignment
// don't matter; callers must supply 4 or 8 accessible bytes.
inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint64_t load_be64(const uint8_t *p) {
    // Widened first, because shifting a 32-bit value by 32 is undefined.
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    // The cast keeps the low byte: 0x01020304 >> 16 is 0x0102, stored as 0x02.
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

} // namespace tarvik_sim
