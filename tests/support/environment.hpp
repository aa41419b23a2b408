// The test process's environment, read and changed in one place: getenv and
// setenv race when two threads use them at once. The tests change it on their
// own thread. DBUS_SYSTEM_BUS_ADDRESS, which a handle's receiver reads when it
// opens the bus, is set before any test runs (private_bus.cpp), and glibc's
// setenv gives a variable that exists a new string without moving the array
// or freeing the old string, so a read beside it sees one value or the other.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace harness {

inline std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
    if (!value)
        return std::nullopt;
    return value;
}

// Sets `name` to `value`, or removes it for std::nullopt; false when setenv
// refuses (a name with '=', or no memory).
inline bool set_environment(const char *name, const std::optional<std::string> &value) {
    if (value)
        return ::setenv(name, value->c_str(), 1) == 0; // NOLINT(concurrency-mt-unsafe)
    return ::unsetenv(name) == 0;                      // NOLINT(concurrency-mt-unsafe)
}

} // namespace harness
