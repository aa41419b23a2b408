// Building scene messages fast enough that a stream of large messages measures
// the client, not the provider.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace tarvik_sim {

// Writes scene messages of one size. The filler of a message takes one of 256
// patterns, so the builder remembers each pattern's share of the check value
// and a message costs about one copy of its bytes.
class MessageBuilder {
  public:
    // Throws std::invalid_argument when `size` is below message_header_size.
    explicit MessageBuilder(uint32_t size);
    uint32_t size() const { return size_; }
    // Writes message `sequence`, size() bytes, at `message`.
    void write(uint8_t *message, uint64_t sequence);

  private:
    uint32_t size_;
    std::array<uint64_t, 256> filler_digests_{};
    std::bitset<256> known_;
};

// Writes what precedes a message of `message_size` bytes on the wire: the
// 12-byte header in the header framing, nothing in the prefix framing.
// Returns the number of bytes written.
std::size_t write_framing(uint8_t *out, int32_t data_format, uint32_t message_size);

} // namespace tarvik_sim
