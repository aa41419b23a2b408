// What MQTT v5 carries in a scene message's user properties, as a small
// binary header before the scene bytes for MQTT 3.1.1, which has no
// properties. All fields big-endian:
//
//   offset  size  field
//        0     4  magic "TVKS"
//        4     1  version, 1; a later one keeps these fields and adds after
//        5     1  header size in bytes, 28 for version 1; a reader skips
//                 what a later version adds
//        6     2  zero
//        8     4  data format (signed)
//       12     8  sequence (unsigned, per channel from 0)
//       20     8  arrival time at the bridge, ns since 1970 (signed)
//
// docs/fleet.md shows the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik_mqtt {

struct SceneMetadata {
    int32_t data_format = 0;
    uint64_t sequence = 0;
    int64_t arrival_ns = 0;
};

inline constexpr std::size_t scene_header_size = 28;

// Writes the header into out[0, scene_header_size).
void write_scene_header(uint8_t *out, const SceneMetadata &metadata);

// Reads the header at the front of a payload; returns the size of the header
// to skip before the scene bytes. Throws std::invalid_argument, saying why,
// for a payload that does not begin with such a header (version 1 or
// later) or is shorter than its header.
std::size_t read_scene_header(const uint8_t *payload, std::size_t size, SceneMetadata &metadata);

} // namespace tarvik_mqtt
