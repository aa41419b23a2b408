// Scene messages: what the provider writes and what a test checks on arrival.
// The check value and the filler are built to run at memory speed, so that a
// benchmark of 1 MiB messages measures the client, not their generation.
#include "tarvik_sim/provider.hpp"

#include "byte_order.hpp"
#include "message_builder.hpp"

#include <tarvik_framing/framing.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tarvik_sim {
namespace {

// The filler repeats with this period, which lets it be built and checked
// with memcpy and memcmp after the first period.
constexpr std::size_t filler_period = 256;

constexpr uint64_t fnv_basis = 0xcbf29ce484222325;
constexpr uint64_t fnv_prime = 0x100000001b3;

uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

uint64_t load_le_tail(const uint8_t *p, std::size_t count) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint64_t mix(uint64_t hash, uint64_t word) {
    return (hash ^ word) * fnv_prime;
}

// FNV-1a over little-endian 64-bit words instead of bytes, in four
// interleaved lanes so that the multiplications overlap.
uint64_t filler_digest(const uint8_t *filler, std::size_t length) {
    uint64_t lanes[4] = {fnv_basis, fnv_basis ^ 1, fnv_basis ^ 2, fnv_basis ^ 3};
    for (; length >= 32; filler += 32, length -= 32)
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] = mix(lanes[lane], load_le64(filler + std::ptrdiff_t{8} * lane));
    for (; length >= 8; filler += 8, length -= 8)
        lanes[0] = mix(lanes[0], load_le64(filler));
    const uint64_t hash = mix(lanes[0], load_le_tail(filler, length));
    return mix(mix(mix(hash, lanes[1]), lanes[2]), lanes[3]);
}

// Adds bytes [0,12) of the message to the filler's digest, then avalanches so
// that every bit of the state reaches the 32 bits kept.
uint32_t check_value(uint64_t digest, const uint8_t *message) {
    uint64_t hash = mix(mix(digest, load_le64(message)), load_le_tail(message + 8, 4));
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccd;
    hash ^= hash >> 33;
    return uint32_t(hash ^ (hash >> 32));
}

// Byte i of the message, for i >= message_header_size; it depends on the
// sequence number only through `pattern`.
uint8_t pattern_of(uint64_t sequence) {
    return uint8_t(sequence * 131);
}
uint8_t filler_byte(uint8_t pattern, std::size_t i) {
    return uint8_t(pattern + i);
}

void write_filler(uint8_t *filler, std::size_t length, uint8_t pattern) {
    const std::size_t first = std::min(length, filler_period);
    for (std::size_t i = 0; i < first; ++i)
        filler[i] = filler_byte(pattern, message_header_size + i);
    for (std::size_t done = first; done < length;) {
        const std::size_t count = std::min(done, length - done);
        std::memcpy(filler + done, filler, count);
        done += count;
    }
}

bool filler_intact(const uint8_t *filler, std::size_t length, uint8_t pattern) {
    const std::size_t first = std::min(length, filler_period);
    for (std::size_t i = 0; i < first; ++i)
        if (filler[i] != filler_byte(pattern, message_header_size + i))
            return false;
    return length <= filler_period ||
           std::memcmp(filler, filler + filler_period, length - filler_period) == 0;
}

} // namespace

MessageBuilder::MessageBuilder(uint32_t size) : size_(size) {
    if (size < message_header_size)
        throw std::invalid_argument("scene message shorter than its 16-byte header");
}

void MessageBuilder::write(uint8_t *message, uint64_t sequence) {
    const uint8_t pattern = pattern_of(sequence);
    uint8_t *filler = message + message_header_size;
    const std::size_t length = size_ - message_header_size;
    write_filler(filler, length, pattern);
    if (!known_[pattern]) {
        filler_digests_[pattern] = filler_digest(filler, length);
        known_[pattern] = true;
    }
    store_be32(message, size_);
    store_be64(message + 4, sequence);
    store_be32(message + 12, check_value(filler_digests_[pattern], message));
}

void append_frame(std::vector<uint8_t> &out, int32_t data_format, uint64_t sequence,
                  uint32_t message_size) {
    MessageBuilder builder(message_size);
    const auto framing = tarvik_framing::Framing::of(data_format);
    const std::size_t start = out.size();
    out.resize(start + framing.wire_size(message_size));
    uint8_t *frame = out.data() + start;
    builder.write(frame + framing.write_front(frame, message_size), sequence);
}

std::optional<uint64_t> verify_message(const void *message) {
    const auto *bytes = static_cast<const uint8_t *>(message);
    const uint32_t size = load_be32(bytes);
    if (size < message_header_size)
        return std::nullopt;
    const uint64_t sequence = load_be64(bytes + 4);
    const uint8_t *filler = bytes + message_header_size;
    const std::size_t length = size - message_header_size;
    if (load_be32(bytes + 12) != check_value(filler_digest(filler, length), bytes) ||
        !filler_intact(filler, length, pattern_of(sequence)))
        return std::nullopt;
    return sequence;
}

uint32_t message_size(const void *message) {
    return load_be32(static_cast<const uint8_t *>(message));
}

} // namespace tarvik_sim
