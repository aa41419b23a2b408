// The text of an errno value, as strerror(3) words it, from any thread:
// strerror may hand every thread the same buffer, strerror_r writes into the
// caller's.
#pragma once

#include <cstring>
#include <string>

namespace tarvik_posix {

inline std::string error_text(int error) {
    char buffer[256];
    // GNU's strerror_r, which C++ on glibc gets: it returns the text, in
    // the buffer or in a string of its own.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace tarvik_posix
