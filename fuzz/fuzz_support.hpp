// What both fuzzers share: a check that ends the run with a message, so that
// libFuzzer keeps the input that broke it, and the size above which malloc()
// fails.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s: ", #condition);                                \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Allocations above this size fail as on a machine short of memory
// (fuzz_support.cpp sets ASan's limit to it). The library sizes buffers by
// what the peer declares, up to 2 GiB for a frame and 16 GiB for a
// classification table, before it reads what they are to hold; under ASan each
// such allocation would cost most of a second. libFuzzer itself allocates
// 20 MiB at its start.
inline constexpr std::size_t allocation_limit = std::size_t{64} << 20;

} // namespace fuzz
