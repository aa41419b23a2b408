// The content options of a subscription, which `tarvik stream` and
// tarvik-bridge take alike: --bounding-box, --polygon, --velocity and --raw.
// Only for the programs that link libtarvik; each lists the four in its own
// option table.
#pragma once

#include <tarvik_options/options.hpp>

#include <tarvik.h>

namespace tarvik_options {

struct ContentOptions {
    bool bounding_box = false;
    bool polygon = false;
    bool velocity = false;
    bool raw = false;

    // Notes `given` when it is one of the four; any other leaves all as is.
    void note(const Given &given) {
        bounding_box |= given.name == "bounding-box";
        polygon |= given.name == "polygon";
        velocity |= given.name == "velocity";
        raw |= given.name == "raw";
    }

    // Asks a handle that is not subscribed yet for the content given.
    void apply(tarvik_t *handle) const {
        if (bounding_box)
            tarvik_set_bounding_box_enabled(handle);
        if (polygon)
            tarvik_set_polygon_enabled(handle);
        if (velocity)
            tarvik_set_velocity_enabled(handle);
        if (raw)
            tarvik_set_raw_enabled(handle);
    }
};

} // namespace tarvik_options
