// How the scene stream cuts its bytes into messages. The data format of a
// subscription chooses one of two framings:
//
//   header framing (data formats 2 and below):
//     [0,4)    payload length L, big-endian, 1 to 2^31 - 1
//     [4,12)   reserved, written as zeros, never read
//     [12,12+L) the payload, which is the message
//   prefix framing (data formats 3 and above):
//     [0,4)    frame length L, big-endian, counting these four bytes, 4 to
//              2^31 - 1
//     [4,L)    the rest of the frame; the message is the whole frame
//
// A reader takes the length field first, refuses a length outside the
// framing's range before it allocates anything, and then reads the message.
// The library, the simulated provider, the recordings, the fuzzers, the tests
// and the benchmarks all read and write the stream through this one type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik_framing {

// The longest message of either framing: a length must fit an int32_t.
inline constexpr uint32_t max_message_size = 0x7fffffff;

constexpr uint32_t load_be32(const unsigned char *bytes) noexcept {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

constexpr void store_be32(unsigned char *bytes, uint32_t value) noexcept {
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

class Framing {
  public:
    enum class Kind { header, prefix };

    constexpr explicit Framing(Kind kind) noexcept : kind_(kind) {}

    // Every data format has a framing; an unknown one is the service's to
    // refuse.
    static constexpr Framing of(int32_t data_format) noexcept {
        return Framing(data_format > 2 ? Kind::prefix : Kind::header);
    }

    // Whether a message is its whole frame and so begins with its own size.
    constexpr bool is_prefix() const noexcept { return kind_ == Kind::prefix; }

    // --- Reading --------------------------------------------------------

    // The bytes that a reader takes before it knows a message's size; their
    // first four state it.
    constexpr std::size_t field_size() const noexcept { return is_prefix() ? 4 : 12; }

    // Of the field, the bytes that are also the message's first ones.
    constexpr std::size_t field_in_message() const noexcept { return is_prefix() ? 4 : 0; }

    // The size of the message that a field announces: the header's payload
    // length, or the prefix's frame length; accepted or not.
    static constexpr uint32_t stated_length(const unsigned char *field) noexcept {
        return load_be32(field);
    }

    // Whether `message` begins with its own size, as a frame does.
    static constexpr bool states_its_size(const unsigned char *message, std::size_t size) noexcept {
        return size >= 4 && load_be32(message) == size;
    }

    // The shortest message: one byte of payload, or a frame of its length
    // field alone.
    constexpr uint32_t min_message_size() const noexcept { return is_prefix() ? 4 : 1; }

    // Whether a stated length makes a message that the framing carries; a
    // reader refuses every other before it allocates.
    constexpr bool accepts(uint32_t length) const noexcept {
        return length >= min_message_size() && length <= max_message_size;
    }

    // --- Writing --------------------------------------------------------

    // The bytes on the wire in front of a message: the header, or nothing,
    // since a frame states its own length.
    constexpr std::size_t front_size() const noexcept { return field_size() - field_in_message(); }

    constexpr std::size_t wire_size(uint32_t message_size) const noexcept {
        return front_size() + message_size;
    }

    // Writes the field_size() bytes of a field that states `length`, the
    // header's reserved bytes as zeros; any length, also one that a reader
    // refuses. Returns field_size().
    constexpr std::size_t write_field(unsigned char *out, uint32_t length) const noexcept {
        store_be32(out, length);
        for (std::size_t i = 4; i < field_size(); ++i)
            out[i] = 0;
        return field_size();
    }

    // Writes what goes in front of a message of `message_size` bytes (the
    // header, or nothing: a frame already begins with its length) and
    // returns its size, front_size(). The message follows at `out` plus that.
    constexpr std::size_t write_front(unsigned char *out, uint32_t message_size) const noexcept {
        return is_prefix() ? 0 : write_field(out, message_size);
    }

    // The wire bytes of `message` into `out` (resized to them). In the
    // header framing `message` is the payload, behind its header. In the
    // prefix framing a message that `is_frame` goes as it is, and any other
    // behind a length of its own that counts itself, so that the reader
    // receives a frame that begins with its size. Throws std::length_error
    // for a message whose length no reader accepts, and
    // std::invalid_argument for a frame that does not state its own size.
    void write_message(std::vector<unsigned char> &out, const unsigned char *message,
                       std::size_t size, bool is_frame) const {
        const bool as_it_is = is_prefix() && is_frame;
        // What the length field states: the payload's size, the frame's own,
        // or that of the frame made of a length and the message.
        const std::size_t stated = as_it_is || !is_prefix() ? size : size + 4;
        if (stated > max_message_size || !accepts(static_cast<uint32_t>(stated)))
            throw std::length_error("a message of " + std::to_string(size) +
                                    " bytes that no reader of the framing accepts");
        if (as_it_is && !states_its_size(message, size))
            throw std::invalid_argument("a frame that does not state its own size");
        const std::size_t front = as_it_is ? 0 : field_size();
        out.resize(front + size);
        if (front > 0)
            write_field(out.data(), static_cast<uint32_t>(stated));
        if (size > 0)
            std::memcpy(out.data() + front, message, size);
    }

  private:
    Kind kind_;
};

} // namespace tarvik_framing
