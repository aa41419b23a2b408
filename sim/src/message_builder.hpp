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

} // namespace tarvik_sim
