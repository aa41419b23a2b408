// What a classification name must be to go out on the bus.
#pragma once

#include <tarvik_recording/recording.hpp>

#include <string>
#include <string_view>

namespace tarvik_sim {

// Names go out on the bus as strings, which must be UTF-8 without NUL: the
// bus would drop the connection of a service that sent another. Empty when
// `name` may go; otherwise what is wrong with it, e.g. "holds a NUL byte".
inline std::string class_name_fault(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return "holds a NUL byte";
    if (!tarvik_recording::is_bus_string(name))
        return "is not valid UTF-8";
    return {};
}

} // namespace tarvik_sim
