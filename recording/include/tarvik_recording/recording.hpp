// Recordings of a scene stream: what `tarvik stream --output` writes, `tarvik
// dump` shows and `tarvik-sim --replay` serves. docs/recording-format.md
// describes the file; this reader takes versions 1 and 2, the writer writes
// version 2:
//
//   file header, 36 + S bytes, little-endian:
//     [0,8)    magic "TARVIKR\0"
//     [8,12)   version, u32 (2)
//     [12,16)  data format the stream was received in, i32
//     [16,20)  channel, i32
//     [20,28)  CLOCK_REALTIME of the recording's start, u64 ns since the epoch
//     [28,32)  S, u32, at most 16 MiB
//     [32,32+S) service section: u32 flags (bit 0 channels known, bit 1
//              classes known), u32 C, C x i32, u32 K, K x (i32 id, u32 L,
//              L bytes of UTF-8)
//     [32+S,36+S) CRC-32 of [0,32+S)
//   then per message, 16 + length bytes:
//     [0,8)    arrival, u64 ns of CLOCK_MONOTONIC since the recording's start
//     [8,12)   length, u32, from 1 to 2^31 - 1
//     [12,16)  CRC-32 of [0,12)
//     [16,16+length) the message as delivered
#pragma once

#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_recording {

inline constexpr char magic[8] = {'T', 'A', 'R', 'V', 'I', 'K', 'R', '\0'};
inline constexpr uint32_t current_version = 2;
// The library delivers no message of 2^31 bytes or more.
inline constexpr uint32_t max_message_size = tarvik_framing::max_message_size;
inline constexpr uint32_t max_service_section = 16 * 1024 * 1024;
inline constexpr uint32_t max_channels = 65536;
inline constexpr uint32_t max_classes = 65536;
inline constexpr uint32_t max_name_size = 65535;

struct Class {
    int32_t id = 0;
    std::string name;
    bool operator==(const Class &) const = default;
};

// What the service answered when the recording began; nothing where it did
// not answer.
struct ServiceInfo {
    std::optional<std::vector<int32_t>> channels;
    std::optional<std::vector<Class>> classes; // ascending ids, each named
};

struct Header {
    uint32_t version = current_version;
    int32_t data_format = 0;
    int32_t channel = -1;
    uint64_t start_realtime_ns = 0;
    ServiceInfo service;
    uint64_t size = 0; // where the first record begins
};

// The framing whose messages the records hold. Each message of version 1
// begins with its own size, as a frame of the prefix framing does, whatever
// its data format; those of version 2 are as the stream's framing delivered
// them.
tarvik_framing::Framing message_framing(const Header &header);

// CRC-32 as zlib computes it (reflected 0xEDB88320, complemented).
uint32_t crc32(const uint8_t *data, std::size_t size);

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// without a zero byte: what the bus accepts as a string.
bool is_bus_string(std::string_view text);

// A file that is not a recording of a version this reader knows, or one that
// is truncated or corrupt. what() names the file and the byte offset.
class FormatError : public std::runtime_error {
  public:
    FormatError(const std::string &path, uint64_t offset, const std::string &problem);
    uint64_t offset() const { return offset_; }
    // what() without the file's name: "truncated: the file ends at ...".
    const std::string &problem() const { return problem_; }

  private:
    uint64_t offset_;
    std::string problem_;
};

// Where a salvaging reader stopped: the first record that is cut short or
// fails a check, and what is wrong with it. Every record before `offset` is
// whole and checked.
struct Damage {
    uint64_t offset = 0;     // of the damaged record, where the kept records end
    uint64_t bytes_left = 0; // from `offset` to the end of the file, left unread
    std::string problem;     // as FormatError::problem() says it
};

// One line for the user: "salvaged 12 records; the 124 bytes from byte 876
// on are left out: truncated: ...".
std::string salvage_text(const Damage &damage, uint64_t records_kept);

// Opens `path` for a recording, created or truncated, close-on-exec. Throws
// std::system_error naming the path.
int create_file(const std::string &path);

// Writes a recording through a buffer of its own. The start of the recording
// is the moment of construction. Not thread-safe: one thread appends at a
// time.
class Writer {
  public:
    // Takes `fd` (closed in every case, also when the constructor throws) and
    // writes the file header to it at once, so that a file that cannot be
    // written fails here. `name` names the file in errors. Throws
    // std::system_error for a failed write, std::invalid_argument for
    // service answers beyond the format's limits.
    Writer(int fd, std::string name, int32_t data_format, int32_t channel,
           const ServiceInfo &service);
    // Closes the file; what has not been flushed is lost. Call close().
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Appends one message of `size` bytes (1 to 2^31 - 1) that arrived at
    // `arrival_monotonic_ns` (CLOCK_MONOTONIC); arrivals before the start or
    // before the previous message count as at that time. Allocates nothing
    // and throws nothing; after the first failed write it does nothing more
    // and returns false.
    bool append(uint64_t arrival_monotonic_ns, const uint8_t *message, uint32_t size) noexcept;
    uint64_t messages() const { return messages_; }
    // The errno of the first failed write, or 0.
    int error() const { return error_; }
    // Flushes the buffer and closes the file. Throws std::system_error naming
    // the file for the first failure, of an append or of the close.
    void close();

  private:
    bool flush() noexcept;
    bool write_out(const void *data, std::size_t size) noexcept;

    std::string name_;
    tarvik_posix::Descriptor fd_;
    uint64_t start_ns_ = 0;
    uint64_t last_offset_ns_ = 0;
    uint64_t messages_ = 0;
    int error_ = 0;
    std::vector<uint8_t> buffer_;
    std::size_t used_ = 0;
};

// Where a record is and what its header says.
struct Record {
    uint64_t offset = 0;     // of the record in the file
    uint64_t arrival_ns = 0; // since the recording's start
    uint32_t length = 0;     // of its message
};

struct Message {
    uint64_t arrival_ns = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

// What a reader does at a truncated or corrupt record.
enum class OnDamage {
    refuse,  // throw FormatError
    salvage, // end there, as at the end of the file, and tell damage()
};

// Reads a recording from its start; every record is checked before it is
// handed out. Holds one message at a time, whatever the file's size.
class Reader {
  public:
    // Opens `path` and reads the file header. Throws std::system_error when
    // the file cannot be opened or read, FormatError when it is no recording
    // or its file header is damaged, whatever `on_damage` says: without the
    // header no record can be read.
    explicit Reader(const std::string &path, OnDamage on_damage = OnDamage::refuse);

    const Header &header() const { return header_; }
    // The next message into `message`, whose buffer is reused; false at the
    // end of the file, and when salvaging, at the first damaged record.
    // Throws FormatError for a truncated or corrupt record when refusing,
    // std::system_error for a failed read.
    bool next(Message &message);
    std::optional<Message> next();
    // The next record, its message skipped (seeked over in a regular file)
    // but for the size that a frame states, which is checked as next() does.
    std::optional<Record> skip();
    // Back to the first record, for a new pass: damage() is cleared. Throws
    // std::system_error when the file cannot seek.
    void rewind();
    // When salvaging: the damage at which this pass stopped, once next() or
    // skip() returned nothing because of it.
    const std::optional<Damage> &damage() const { return damage_; }

  private:
    bool read_message(Message &message);
    std::optional<Record> skip_record();
    // Ends the pass at the record at `record_offset`, or rethrows `error`
    // when refusing.
    void stop_at(uint64_t record_offset, const FormatError &error);
    std::optional<Record> read_record_header();
    std::size_t read_up_to(void *data, std::size_t size);
    FormatError truncated(uint64_t end, const std::string &part) const;
    void read_service_section(uint32_t size, std::vector<uint8_t> &header);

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
    OnDamage on_damage_;
    std::optional<Damage> damage_;
};

// What one pass over the record headers found.
struct Extent {
    uint64_t records = 0;
    uint64_t bytes = 0; // of the messages
    uint64_t first_arrival_ns = 0;
    uint64_t last_arrival_ns = 0;
    uint32_t largest = 0;
    std::optional<Damage> damage; // where a salvaging reader stopped
};

// Checks every record header from the reader's position to the end and
// leaves the reader at the first record again. Throws as Reader::skip().
Extent scan(Reader &reader);

} // namespace tarvik_recording
