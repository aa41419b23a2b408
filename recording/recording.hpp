// Recordings of a scene stream: what `tarvik stream --output` writes and
// `tarvik-sim --replay` reads. docs/recording-format.md describes the file.
//
//   file header, 28 bytes, little-endian:
//     [0,8)   magic "TARVIKR\0"
//     [8,12)  version, u32 (1)
//     [12,16) data format the stream was received in, i32
//     [16,20) channel, i32
//     [20,28) CLOCK_REALTIME of the recording's start, u64 ns since the epoch
//   then per message, 12 + length bytes:
//     [0,8)   arrival, u64 ns of CLOCK_MONOTONIC since the recording's start
//     [8,12)  length, u32, from 4 to 2^31 - 1
//     [12,12+length) the message as delivered; it begins with its own length,
//             four bytes big-endian
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik_recording {

inline constexpr char magic[8] = {'T', 'A', 'R', 'V', 'I', 'K', 'R', '\0'};
inline constexpr uint32_t version = 1;
inline constexpr std::size_t file_header_size = 28;
inline constexpr std::size_t record_header_size = 12;
// The library delivers no message of 2^31 bytes or more.
inline constexpr uint32_t max_message_size = 0x7fffffff;
// A message begins with its four-byte size.
inline constexpr uint32_t min_message_size = 4;

struct Header {
    int32_t data_format = 0;
    int32_t channel = -1;
    uint64_t start_realtime_ns = 0;
};

// The size that a message states in its first four bytes, big-endian.
uint32_t stated_size(const uint8_t *message);

// A file that is not a recording of a version this reader knows, or one that
// is truncated or corrupt. what() names the file and the byte offset.
class FormatError : public std::runtime_error {
  public:
    FormatError(const std::string &path, uint64_t offset, const std::string &problem);
    uint64_t offset() const { return offset_; }

  private:
    uint64_t offset_;
};

// Writes a recording through a buffer of its own. The start of the recording
// is the moment of construction. Not thread-safe: one thread appends at a
// time.
class Writer {
  public:
    // Creates or truncates `path` and writes the file header to it at once,
    // so that a file that cannot be written fails here. Throws
    // std::system_error naming the path.
    Writer(const std::string &path, int32_t data_format, int32_t channel);
    // Closes the file; what has not been flushed is lost. Call close().
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Appends one message that arrived at `arrival_monotonic_ns`
    // (CLOCK_MONOTONIC); arrivals before the start or before the previous
    // message count as at that time. The message must begin with its own
    // size and `size` must be that size. Allocates nothing and throws
    // nothing; after the first failed write it does nothing more and
    // returns false.
    bool append(uint64_t arrival_monotonic_ns, const uint8_t *message, uint32_t size) noexcept;
    uint64_t messages() const { return messages_; }
    // Flushes the buffer and closes the file. Throws std::system_error naming
    // the path for the first failure, of an append or of the close.
    void close();

  private:
    bool flush() noexcept;
    bool write_out(const void *data, std::size_t size) noexcept;

    std::string path_;
    int fd_ = -1;
    uint64_t start_ns_ = 0;
    uint64_t last_offset_ns_ = 0;
    uint64_t messages_ = 0;
    int error_ = 0;
    std::vector<uint8_t> buffer_;
    std::size_t used_ = 0;
};

struct Message {
    uint64_t arrival_ns = 0; // since the recording's start
    uint64_t offset = 0;     // of its record in the file
    std::vector<uint8_t> bytes;
};

// Reads a recording from its start; every record is checked before it is
// handed out.
class Reader {
  public:
    // Opens `path` and reads the file header. Throws std::system_error when
    // the file cannot be opened or read, FormatError when it is no recording.
    explicit Reader(const std::string &path);

    const Header &header() const { return header_; }
    // The next message, or nothing at the end of the file. Throws FormatError
    // for a truncated or corrupt record, std::system_error for a failed read.
    std::optional<Message> next();

  private:
    // Reads up to `size` bytes; fewer only at the end of the file.
    std::size_t read_up_to(void *data, std::size_t size);

    struct Closer {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };

    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
    uint64_t offset_ = 0;
    // Known for a regular file: it bounds a record's length before the
    // message is allocated.
    std::optional<uint64_t> file_size_;
    uint64_t last_arrival_ns_ = 0;
    Header header_;
};

} // namespace tarvik_recording
