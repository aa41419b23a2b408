/*
 * Turns timestamped messages into one binary file and reads them back with checks. The writer puts
 * the file header out at construction, then collects records in memory; append, flush and
 * write_out share used_ and error_, and the first failed write stops all later output until
 * close() reports it. The reader validates the header at construction, and each next() takes one
 * record through read_up_to, which keeps offset_ equal to the bytes consumed. Numbers are stored
 * byte by byte, so the layout does not depend on the host's byte order.
 */
#include "recording.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tarvik_recording {
namespace {

// Large enough that a stream of small messages costs one write(2) per many
// messages; larger messages are written straight from the caller's buffer.
constexpr std::size_t buffer_size = 256 * 1024;

uint64_t now_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

// Lowest byte first: 300 (0x0000012c) becomes 2c 01 00 00. load_le32 is the exact inverse.
void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void store_le64(uint8_t *p, uint64_t v) {
    store_le32(p, uint32_t(v));
    store_le32(p + 4, uint32_t(v >> 32));
}

uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t load_le64(const uint8_t *p) {
    return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

std::system_error file_error(int error, const std::string &what, const std::string &path) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

} // namespace

// Reads four bytes unconditionally, so callers must have at least that many. The bytes 00 00 01 2c
// give 300.
uint32_t stated_size(const uint8_t *message) {
    return uint32_t{message[0]} << 24 | uint32_t{message[1]} << 16 | uint32_t{message[2]} << 8 |
           uint32_t{message[3]};
}

FormatError::FormatError(const std::string &path, uint64_t offset, const std::string &problem)
    : std::runtime_error(path + ": " + problem), offset_(offset) {}

Writer::Writer(const std::string &path, int32_t data_format, int32_t channel)
    : path_(path), buffer_(buffer_size) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw file_error(errno, "cannot create", path_);
    // Taken before the header is written, so a slow first write does not shift the zero point that
    // append() subtracts from each arrival.
    start_ns_ = now_ns(CLOCK_MONOTONIC);
    uint8_t header[file_header_size];
    std::memcpy(header, magic, sizeof magic);
    store_le32(header + 8, version);
    store_le32(header + 12, uint32_t(data_format));
    store_le32(header + 16, uint32_t(channel));
    store_le64(header + 20, now_ns(CLOCK_REALTIME));
    if (!write_out(header, sizeof header)) {
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here
        // by hand.
        fd_ = -1;
        throw file_error(error_, "cannot write", path_);
    }
}

Writer::~Writer() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Stores arrivals as offsets that never decrease, which Reader::next() insists on. With a start of
// 1000, arrivals at 1500, 1400 and 2000 are stored as 500, 500 and 1000. A true result means the
// record was accepted, perhaps only into the buffer; a later write can still fail.
bool Writer::append(uint64_t arrival_monotonic_ns, const uint8_t *message, uint32_t size) noexcept {
    assert(size >= min_message_size && size <= max_message_size && stated_size(message) == size);
    if (error_ != 0 || fd_ < 0)
        return false;
    // CLOCK_MONOTONIC does not go back, but the caller's reading may have been
    // taken on another thread a moment before ours.
    const uint64_t offset = arrival_monotonic_ns > start_ns_ ? arrival_monotonic_ns - start_ns_ : 0;
    last_offset_ns_ = std::max(last_offset_ns_, offset);
    uint8_t record[record_header_size];
    store_le64(record, last_offset_ns_);
    store_le32(record + 8, size);
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap. With a 12-byte record
    // header, a message of up to 262132 bytes fits an empty buffer; a larger one bypasses it after
    // a flush, which keeps the records in order.
    if (record_header_size + size <= buffer_.size() - used_) {
        std::memcpy(buffer_.data() + used_, record, sizeof record);
        std::memcpy(buffer_.data() + used_ + sizeof record, message, size);
        used_ += sizeof record + size;
    } else if (record_header_size + size <= buffer_.size()) {
        if (!flush())
            return false;
        std::memcpy(buffer_.data(), record, sizeof record);
        std::memcpy(buffer_.data() + sizeof record, message, size);
        used_ = sizeof record + size;
    } else if (!flush() || !write_out(record, sizeof record) || !write_out(message, size)) {
        return false;
    }
    ++messages_;
    return true;
}

// fd_ is cleared before the descriptor is closed, so neither the destructor nor a second call
// closes it again. The error of ::close counts only if no write failed earlier.
void Writer::close() {
    if (fd_ < 0)
        return;
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) < 0 && error_ == 0)
        error_ = errno;
    if (error_ != 0)
        throw file_error(error_, "cannot write", path_);
}

// Empties the buffer whether or not the write succeeds: after a failure error_ blocks further
// output, so the bytes are not tried again. With nothing buffered, the result tells whether an
// earlier write failed.
bool Writer::flush() noexcept {
    if (used_ == 0)
        return error_ == 0;
    const bool written = write_out(buffer_.data(), used_);
    used_ = 0;
    return written;
}

// write(2) may take fewer bytes than asked: if 60 of 100 are taken, the loop goes on with the
// other 40. An interrupted call is repeated; another error is kept in error_ for good.
bool Writer::write_out(const void *data, std::size_t size) noexcept {
    if (error_ != 0)
        return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

Reader::Reader(const std::string &path) : path_(path) {
    file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!file_)
        throw file_error(errno, "cannot open", path_);
    struct stat status {};
    // Stays unset for a pipe, whose st_size says nothing about how much will come.
    if (fstat(fileno(file_.get()), &status) == 0 && S_ISREG(status.st_mode))
        file_size_ = uint64_t(status.st_size);

    uint8_t header[file_header_size];
    const std::size_t got = read_up_to(header, sizeof header);
    // Only the bytes that were read are compared, so an empty file or one cut inside the magic
    // passes here and is reported as truncated below.
    if (std::memcmp(header, magic, std::min(got, sizeof magic)) != 0)
        throw FormatError(path_, 0, "not a tarvik recording: no \"TARVIKR\" magic at byte 0");
    if (got < sizeof header)
        throw FormatError(path_, got,
                          "truncated: the file ends at byte " + std::to_string(got) +
                              ", inside its " + std::to_string(file_header_size) + "-byte header");
    const uint32_t file_version = load_le32(header + 8);
    if (file_version != version)
        throw FormatError(path_, 8,
                          "unsupported: recording version " + std::to_string(file_version) +
                              " at byte 8; this program reads version " + std::to_string(version));
    header_.data_format = int32_t(load_le32(header + 12));
    header_.channel = int32_t(load_le32(header + 16));
    header_.start_realtime_ns = load_le64(header + 20);
}

std::optional<Message> Reader::next() {
    const uint64_t record_offset = offset_;
    const std::string record_name = "the record at byte " + std::to_string(record_offset);
    const auto ends_inside = [&](uint64_t end, const std::string &part) {
        return FormatError(path_, end,
                           "truncated: the file ends at byte " + std::to_string(end) + ", inside " +
                               part);
    };
    uint8_t record[record_header_size];
    const std::size_t got = read_up_to(record, sizeof record);
    // No bytes at a record boundary is the normal end; 1 to 11 bytes are a record header cut
    // short.
    if (got == 0)
        return std::nullopt;
    if (got < sizeof record)
        throw ends_inside(offset_, "the header of " + record_name);

    Message message;
    message.offset = record_offset;
    message.arrival_ns = load_le64(record);
    const uint32_t length = load_le32(record + 8);
    if (message.arrival_ns < last_arrival_ns_)
        throw FormatError(path_, record_offset,
                          "corrupt: " + record_name + " arrived before the one preceding it");
    if (length < min_message_size || length > max_message_size)
        throw FormatError(path_, record_offset,
                          "corrupt: " + record_name + " holds a message of " +
                              std::to_string(length) + " bytes (4 to 2147483647 allowed)");
    const std::string message_name =
        "the " + std::to_string(length) + "-byte message of " + record_name;
    // Bounded by the file before anything is allocated.
    const uint64_t message_offset = offset_;
    // The size was taken at opening. If the file has grown since, message_offset may lie past it,
    // and the maximum keeps the reported end from falling before bytes already read.
    if (file_size_ && message_offset + length > *file_size_)
        throw ends_inside(std::max(*file_size_, message_offset), message_name);
    message.bytes.resize(length);
    // Still needed after the size check, for pipes and for files that shrank after opening.
    if (read_up_to(message.bytes.data(), length) < length)
        throw ends_inside(offset_, message_name);
    const uint32_t stated = stated_size(message.bytes.data());
    if (stated != length)
        throw FormatError(path_, message_offset,
                          "corrupt: the message at byte " + std::to_string(message_offset) +
                              " states its size as " + std::to_string(stated) + " bytes, " +
                              record_name + " as " + std::to_string(length));
    last_arrival_ns_ = message.arrival_ns;
    return message;
}

// A short count without a stream error means the end of the input; callers decide whether that is
// normal or a truncation.
std::size_t Reader::read_up_to(void *data, std::size_t size) {
    const std::size_t got = std::fread(data, 1, size, file_.get());
    offset_ += got;
    if (got < size && std::ferror(file_.get()))
        throw file_error(errno, "cannot read", path_);
    return got;
}

} // namespace tarvik_recording
