/*
 * Writes and reads the binary header in front of a scene's payload, with its numbers big-endian at
 * fixed offsets. The writer and the reader repeat the same offsets, so a field must be moved in
 * both. The reader returns the size that the header itself states, which lets a caller step over
 * fields that a later version added.
 */
#include "tarvik_mqtt/scene_header.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvik_mqtt {
namespace {

constexpr uint8_t magic[4] = {'T', 'V', 'K', 'S'};
constexpr uint8_t version = 1;

// Fills from the last byte back, lowest byte first: 258 in two bytes becomes 1, 2.
void put(uint8_t *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = uint8_t(value);
}

uint64_t get(const uint8_t *in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | in[i];
    return value;
}

} // namespace

void write_scene_header(uint8_t *out, const SceneMetadata &metadata) {
    std::memcpy(out, magic, sizeof magic);
    out[4] = version;
    out[5] = uint8_t(scene_header_size);
    put(out + 6, 0, 2);
    put(out + 8, uint32_t(metadata.data_format), 4);
    put(out + 12, metadata.sequence, 8);
    put(out + 20, uint64_t(metadata.arrival_ns), 8);
}

std::size_t read_scene_header(const uint8_t *payload, std::size_t size, SceneMetadata &metadata) {
    // Six bytes reach through the size byte, the last one read before the stated size is checked.
    if (size < 6 || std::memcmp(payload, magic, sizeof magic) != 0)
        throw std::invalid_argument("no scene header (the bridge speaks MQTT v5?)");
    // A later version keeps these fields where they are and adds after them.
    if (payload[4] < version)
        throw std::invalid_argument("scene header version " + std::to_string(payload[4]) +
                                    " is not known");
    const std::size_t header_size = payload[5];
    if (header_size < scene_header_size || header_size > size)
        throw std::invalid_argument("a scene header of " + std::to_string(header_size) +
                                    " bytes in a message of " + std::to_string(size));
    metadata.data_format = int32_t(uint32_t(get(payload + 8, 4)));
    metadata.sequence = get(payload + 12, 8);
    metadata.arrival_ns = int64_t(get(payload + 20, 8));
    return header_size;
}

} // namespace tarvik_mqtt
