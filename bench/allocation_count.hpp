// Counts the malloc() calls of the calling thread, so that a benchmark can
// report allocations per message for the library and the baseline alike.
#pragma once

#include <cstdint>

namespace bench {

// malloc() calls made so far on this thread, by any code in the process.
uint64_t thread_allocations();

} // namespace bench
