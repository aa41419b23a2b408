// Compiled as C++17 by the test cpp_header.refuses_cpp17_with_its_reason,
// which expects the reason of tarvik.hpp as the compiler's first error.
#include <tarvik.hpp>
