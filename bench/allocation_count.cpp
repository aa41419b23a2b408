// The executable's own malloc() takes the place of libc's for every object of
// the process, libtarvik included, and forwards to the allocator behind it;
// only the count is added. free(), calloc() and realloc() stay libc's, which
// share that allocator.
#include "allocation_count.hpp"

#include <cstddef>

extern "C" void *__libc_malloc(size_t size);

namespace {
thread_local uint64_t allocations = 0;
}

extern "C" void *malloc(size_t size) {
    ++allocations;
    return __libc_malloc(size);
}

namespace bench {

uint64_t thread_allocations() {
    return allocations;
}

} // namespace bench
