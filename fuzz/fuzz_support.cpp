// ASan's defaults for the fuzzers; ASAN_OPTIONS can still override them.
// The limit is fuzz::allocation_limit, in MiB.
#include "fuzz_support.hpp"

static_assert(fuzz::allocation_limit == std::size_t{64} << 20);

extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
