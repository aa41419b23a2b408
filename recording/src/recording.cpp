/*
 * Writes and reads message recordings in a checksummed layout, and still reads the older version 1
 * layout. The writer sends its header straight to the descriptor, then passes records through a
 * buffer, and its first error stops later output until close() throws it. The reader checks the
 * header once; next() and skip() then share read_record_header, and differ in whether they keep
 * the message bytes or pass over them. Damage either throws or, when the reader was told not to
 * refuse it, ends the reading at the last good record and is kept in damage_. scan() uses skip()
 * to measure a recording, then rewinds it for replay.
 */
#include <tarvik_recording/recording.hpp>

#include <tarvik_posix/clock.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvik_recording {
namespace {

// Large enough that a stream of small messages costs one write(2) per many
// messages; larger messages are written straight from the caller's buffer.
constexpr std::size_t buffer_size = std::size_t{256} * 1024;
// The 28 bytes that both versions share, plus the service section's 4-byte size.
constexpr std::size_t fixed_header_size = 32; // up to the service section
constexpr std::size_t version1_header_size = 28;
// Arrival (8), length (4) and a CRC of those twelve bytes (4); version 1 has no CRC.
constexpr std::size_t record_header_size = 16;
constexpr std::size_t version1_record_header_size = 12;
// Flag bits that tell a list known to be empty from one that is not known; both are stored with a
// count of zero.
constexpr uint32_t channels_known = 1;
constexpr uint32_t classes_known = 2;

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

void append_le32(std::vector<uint8_t> &out, uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    // The address is taken after the resize, which may move the vector's storage.
    store_le32(out.data() + at, v);
}

std::system_error file_error(int error, const std::string &what, const std::string &path) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

// Entry i is the CRC remainder of the single byte i, lowest bit first. For i = 128 seven shifts
// bring the value to 1, and the eighth step yields 0xedb88320 itself.
constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = value & 1 ? 0xedb88320u ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}();

// Lays out flags, channel count, channels, class count, then id, name length and name for each
// class. Channels {5} with unknown classes give the words 1, 1, 5, 0, which is 16 bytes. It
// enforces the limits that read_service_section checks, so a header that the reader would refuse
// is never written.
std::vector<uint8_t> service_section(const ServiceInfo &service) {
    const std::vector<int32_t> no_channels;
    const std::vector<Class> no_classes;
    const auto &channels = service.channels ? *service.channels : no_channels;
    const auto &classes = service.classes ? *service.classes : no_classes;
    if (channels.size() > max_channels || classes.size() > max_classes)
        throw std::invalid_argument("more channels or classes than a recording holds");
    std::vector<uint8_t> section;
    append_le32(section,
                (service.channels ? channels_known : 0) | (service.classes ? classes_known : 0));
    append_le32(section, uint32_t(channels.size()));
    for (const int32_t channel : channels)
        append_le32(section, uint32_t(channel));
    append_le32(section, uint32_t(classes.size()));
    // Being 64 bits wide and starting at -1, this lets id 0 through first and refuses negative,
    // repeated and descending ids with one comparison.
    int64_t previous = -1;
    for (const Class &entry : classes) {
        if (entry.id <= previous || entry.name.size() > max_name_size || !is_bus_string(entry.name))
            throw std::invalid_argument("a class that a recording cannot hold: id " +
                                        std::to_string(entry.id));
        previous = entry.id;
        append_le32(section, uint32_t(entry.id));
        append_le32(section, uint32_t(entry.name.size()));
        section.insert(section.end(), entry.name.begin(), entry.name.end());
    }
    return section;
}

std::string record_name(uint64_t offset) {
    return "the record at byte " + std::to_string(offset);
}

} // namespace

// Version 1 recordings hold length-prefixed messages whatever their data format says; for version
// 2 the format decides. Both the accepted lengths and the check of a message's stated size follow
// from this choice.
tarvik_framing::Framing message_framing(const Header &header) {
    return header.version == 1 ? tarvik_framing::Framing(tarvik_framing::Framing::Kind::prefix)
                               : tarvik_framing::Framing::of(header.data_format);
}

// The common CRC-32, as in zlib: the register starts as all ones and is inverted at the end. The
// nine ASCII bytes "123456789" give 0xcbf43926. Changing any step makes existing version 2 files
// fail their checks.
uint32_t crc32(const uint8_t *data, std::size_t size) {
    uint32_t value = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
        value = crc_table[(value ^ data[i]) & 0xff] ^ (value >> 8);
    return ~value;
}

// Accepts well-formed UTF-8 without a zero byte; empty text passes. Each sequence is decoded so
// that its value can be checked: c3 a9 gives 0xe9 and passes, while c0 80 gives 0, below the 0x80
// that two bytes must encode, and is refused.
bool is_bus_string(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned lead = *p++;
        if (lead == 0)
            return false;
        if (lead < 0x80)
            continue;
        int continuation = 0;
        uint32_t code = 0;
        uint32_t lowest = 0;
        if ((lead & 0xe0) == 0xc0) {
            continuation = 1, code = lead & 0x1f, lowest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            continuation = 2, code = lead & 0x0f, lowest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            continuation = 3, code = lead & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        // Makes sure that the continuation bytes exist before the loop reads them.
        if (end - p < continuation)
            return false;
        for (int i = 0; i < continuation; ++i, ++p) {
            if ((*p & 0xc0) != 0x80)
                return false;
            code = code << 6 | (*p & 0x3f);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates; ed a0 80, for
        // example, decodes to 0xd800.
        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }
    return true;
}

// The problem is also kept without the path, because stop_at() copies it into the damage report.
FormatError::FormatError(const std::string &path, uint64_t offset, const std::string &problem)
    : std::runtime_error(path + ": " + problem), offset_(offset), problem_(problem) {}

// Three records kept and 40 bytes lost from byte 120 read as "salvaged 3 records; the 40 bytes
// from byte 120 on are left out: " and the problem.
std::string salvage_text(const Damage &damage, uint64_t records_kept) {
    return "salvaged " + std::to_string(records_kept) +
           (records_kept == 1 ? " record; the " : " records; the ") +
           std::to_string(damage.bytes_left) + (damage.bytes_left == 1 ? " byte" : " bytes") +
           " from byte " + std::to_string(damage.offset) + " on " +
           (damage.bytes_left == 1 ? "is" : "are") + " left out: " + damage.problem;
}

// An existing file loses its contents at once, before a Writer exists. The caller receives a bare
// descriptor and must see that it gets closed, normally by handing it to a Writer.
int create_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw file_error(errno, "cannot create", path);
    return fd;
}

Writer::Writer(int fd, std::string name, int32_t data_format, int32_t channel,
               const ServiceInfo &service)
    : name_(std::move(name)), fd_(fd) {
    std::vector<uint8_t> header(fixed_header_size);
    // Built before anything is written, so service information that cannot be stored throws while
    // the output is still untouched.
    const std::vector<uint8_t> section = service_section(service);
    buffer_.resize(buffer_size);
    std::memcpy(header.data(), magic, sizeof magic);
    store_le32(header.data() + 8, current_version);
    store_le32(header.data() + 12, uint32_t(data_format));
    store_le32(header.data() + 16, uint32_t(channel));
    store_le32(header.data() + 28, uint32_t(section.size()));
    header.insert(header.end(), section.begin(), section.end());
    // Both clocks are read after the allocations and close together, so that the stored wall-clock
    // time and the zero point of the arrivals name nearly the same moment.
    start_ns_ = uint64_t(tarvik_posix::monotonic_ns());
    store_le64(header.data() + 20, uint64_t(tarvik_posix::wall_clock_ns()));
    // Must come last: the check covers every header byte before it, including the start time and
    // the section.
    append_le32(header, crc32(header.data(), header.size()));
    if (!write_out(header.data(), header.size()))
        throw file_error(error_, "cannot write", name_);
}

// Does not flush: records still in the buffer are lost unless close() ran first.
Writer::~Writer() = default;

// Records are stored with offsets that never go back, as the reader demands: with a start of 1000,
// arrivals at 1500 and 1400 are both stored as 500. After a failed write or close() it returns
// false without touching the buffer.
bool Writer::append(uint64_t arrival_monotonic_ns, const uint8_t *message, uint32_t size) noexcept {
    assert(size >= 1 && size <= max_message_size);
    if (error_ != 0 || !fd_)
        return false;
    // CLOCK_MONOTONIC does not go back, but the caller's reading may have been
    // taken on another thread a moment before ours.
    const uint64_t offset = arrival_monotonic_ns > start_ns_ ? arrival_monotonic_ns - start_ns_ : 0;
    last_offset_ns_ = std::max(last_offset_ns_, offset);
    uint8_t record[record_header_size];
    store_le64(record, last_offset_ns_);
    store_le32(record + 8, size);
    // Covers the arrival and the length only, not the message bytes, so a reader can verify the
    // length before relying on it.
    store_le32(record + 12, crc32(record, 12));
    // A message of up to 262128 bytes fits an empty buffer together with its 16-byte header.
    // Anything larger is written directly, after a flush so that earlier records stay ahead of it.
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

void Writer::close() {
    if (!fd_)
        return;
    // Must precede the release below, because write_out() needs the descriptor. Its result can be
    // ignored, since a failure stays in error_ and is thrown at the end.
    flush();
    // Closed here rather than by the owner, whose close cannot fail: a
    // failed close may be the first report of a failed write.
    if (::close(fd_.release()) < 0 && error_ == 0)
        error_ = errno;
    if (error_ != 0)
        throw file_error(error_, "cannot write", name_);
}

bool Writer::flush() noexcept {
    if (used_ == 0)
        return error_ == 0;
    const bool written = write_out(buffer_.data(), used_);
    // Cleared after a failure too; error_ then prevents any later write, so the dropped bytes
    // cannot leave a gap in the middle of the file.
    used_ = 0;
    return written;
}

bool Writer::write_out(const void *data, std::size_t size) noexcept {
    if (error_ != 0)
        return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        // A short write advances the pointer and the loop sends the rest; only an interrupted call
        // is repeated unchanged.
        const ssize_t written = ::write(fd_.get(), bytes, size);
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

Reader::Reader(const std::string &path, OnDamage on_damage) : path_(path), on_damage_(on_damage) {
    file_.reset(std::fopen(path.c_str(), "rbe"));
    if (!file_)
        throw file_error(errno, "cannot open", path_);
    struct stat status {};
    if (fstat(fileno(file_.get()), &status) == 0 && S_ISREG(status.st_mode))
        file_size_ = uint64_t(status.st_size);

    std::vector<uint8_t> header(fixed_header_size);
    // Reads just the part common to both versions. In a version 1 file the next byte already
    // belongs to the first record, and a pipe could not give it back.
    const std::size_t got = read_up_to(header.data(), version1_header_size);
    if (std::memcmp(header.data(), magic, std::min(got, sizeof magic)) != 0)
        throw FormatError(path_, 0, "not a tarvik recording: no \"TARVIKR\" magic at byte 0");
    // The version is looked at before the length, so a short file of an unknown version is
    // reported as unsupported, not as truncated.
    if (got >= 12)
        header_.version = load_le32(header.data() + 8);
    if (got >= 12 && header_.version != 1 && header_.version != current_version)
        throw FormatError(path_, 8,
                          "unsupported: recording version " + std::to_string(header_.version) +
                              " at byte 8; this program reads versions 1 and 2");
    const auto header_cut = [&](uint64_t end) {
        return truncated(end,
                         got >= 12 && header_.version == 1 ? "its 28-byte header" : "its header");
    };
    if (got < version1_header_size)
        throw header_cut(got);
    header_.data_format = int32_t(load_le32(header.data() + 12));
    header_.channel = int32_t(load_le32(header.data() + 16));
    header_.start_realtime_ns = load_le64(header.data() + 20);
    if (header_.version == 1) {
        header_.size = version1_header_size;
        return;
    }
    if (read_up_to(header.data() + version1_header_size, 4) < 4)
        throw header_cut(offset_);
    const uint32_t section_size = load_le32(header.data() + 28);
    // Limits the allocation that follows, which matters most for a pipe, where no file size can
    // expose a false value.
    if (section_size > max_service_section)
        throw FormatError(path_, 28,
                          "corrupt: a service section of " + std::to_string(section_size) +
                              " bytes (at most " + std::to_string(max_service_section) +
                              " allowed)");
    read_service_section(section_size, header);
    uint8_t check[4];
    const uint64_t check_offset = offset_;
    if (read_up_to(check, 4) < 4)
        throw truncated(offset_, "the header check at byte " + std::to_string(check_offset));
    // Only possible after the section was parsed, as its size tells where the check lies.
    // Structural errors are therefore reported ahead of a failed check.
    if (load_le32(check) != crc32(header.data(), header.size()))
        throw FormatError(path_, check_offset, "corrupt: the file header fails its check");
    // The first record starts here, and rewind() returns to it. A 12-byte section, the smallest,
    // gives 32 + 12 + 4 = 48.
    header_.size = offset_;
}

// Appends the section to `header` so that the constructor can run the CRC over one contiguous
// block. The lists reach header_ only after the whole section has been parsed without a
// contradiction.
void Reader::read_service_section(uint32_t size, std::vector<uint8_t> &header) {
    const uint64_t start = offset_;
    if (file_size_ && start + size > *file_size_)
        throw truncated(*file_size_,
                        "the " + std::to_string(size) + "-byte service section at byte 32");
    header.resize(fixed_header_size + size);
    if (read_up_to(header.data() + fixed_header_size, size) < size)
        throw truncated(offset_,
                        "the " + std::to_string(size) + "-byte service section at byte 32");
    const uint8_t *section = header.data() + fixed_header_size;
    std::size_t at = 0;
    // Captures `at` by reference, so the reported offset is wherever parsing stands when the error
    // is made.
    const auto corrupt = [&](const std::string &problem) {
        return FormatError(path_, start + at, "corrupt: the service section " + problem);
    };
    const auto take32 = [&](const char *what) {
        // `at` never passes `size`, so the subtraction cannot wrap. This check also stops the
        // loops below when a count promises more entries than the section holds.
        if (size - at < 4)
            throw corrupt(std::string("ends inside ") + what + " at byte " +
                          std::to_string(start + at));
        const uint32_t value = load_le32(section + at);
        at += 4;
        return value;
    };
    const uint32_t flags = take32("its flags");
    if ((flags & ~(channels_known | classes_known)) != 0)
        throw corrupt("has unknown flags " + std::to_string(flags));
    const uint32_t channel_count = take32("the channel count");
    if (channel_count > max_channels)
        throw corrupt("lists " + std::to_string(channel_count) + " channels");
    std::vector<int32_t> channels;
    for (uint32_t i = 0; i < channel_count; ++i)
        channels.push_back(int32_t(take32("a channel")));
    const uint32_t class_count = take32("the class count");
    if (class_count > max_classes)
        throw corrupt("lists " + std::to_string(class_count) + " classes");
    std::vector<Class> classes;
    for (uint32_t i = 0; i < class_count; ++i) {
        const std::size_t entry = at;
        const auto id = int32_t(take32("a class id"));
        const uint32_t length = take32("a class name's length");
        if (id < 0 || (!classes.empty() && id <= classes.back().id)) {
            // Moves the error offset back from behind the name length to the start of this class
            // entry.
            at = entry;
            throw corrupt("has class id " + std::to_string(id) + " out of order");
        }
        if (length > max_name_size || size - at < length)
            throw corrupt("ends inside the name of class " + std::to_string(id));
        std::string name(reinterpret_cast<const char *>(section + at), length);
        if (!is_bus_string(name))
            throw corrupt("names class " + std::to_string(id) + " in other than UTF-8");
        at += length;
        classes.push_back({id, std::move(name)});
    }
    if (at != size)
        throw corrupt("holds " + std::to_string(size - at) + " bytes past its classes");
    // An unset flag must come with an empty list; otherwise entries would be dropped silently
    // below.
    if (((flags & channels_known) == 0 && !channels.empty()) ||
        ((flags & classes_known) == 0 && !classes.empty()))
        throw corrupt("holds entries of a list it marks as unknown");
    if (flags & channels_known)
        header_.service.channels = std::move(channels);
    if (flags & classes_known)
        header_.service.classes = std::move(classes);
}

FormatError Reader::truncated(uint64_t end, const std::string &part) const {
    return FormatError(
        path_, end, "truncated: the file ends at byte " + std::to_string(end) + ", inside " + part);
}

// Leaves offset_ on the first byte of the message, where both callers go on. It returns nothing
// only if the input ends exactly between two records.
std::optional<Record> Reader::read_record_header() {
    const bool version1 = header_.version == 1;
    const std::size_t header_size = version1 ? version1_record_header_size : record_header_size;
    Record record;
    record.offset = offset_;
    uint8_t bytes[record_header_size];
    const std::size_t got = read_up_to(bytes, header_size);
    if (got == 0)
        return std::nullopt;
    if (got < header_size)
        throw truncated(offset_, "the header of " + record_name(record.offset));
    record.arrival_ns = load_le64(bytes);
    record.length = load_le32(bytes + 8);
    // Checked first, so that a damaged header is reported as such and not by whatever its arrival
    // or length happens to say.
    if (!version1 && load_le32(bytes + 12) != crc32(bytes, 12))
        throw FormatError(path_, record.offset,
                          "corrupt: " + record_name(record.offset) + " fails its check");
    if (record.arrival_ns < last_arrival_ns_)
        throw FormatError(path_, record.offset,
                          "corrupt: " + record_name(record.offset) +
                              " arrived before the one preceding it");
    const tarvik_framing::Framing framing = message_framing(header_);
    const uint32_t lowest = framing.min_message_size();
    if (!framing.accepts(record.length))
        throw FormatError(path_, record.offset,
                          "corrupt: " + record_name(record.offset) + " holds a message of " +
                              std::to_string(record.length) + " bytes (" + std::to_string(lowest) +
                              " to 2147483647 allowed)");
    // Bounded by the file before anything is allocated.
    if (file_size_ && offset_ + record.length > *file_size_)
        throw truncated(std::max(*file_size_, offset_), "the " + std::to_string(record.length) +
                                                            "-byte message of " +
                                                            record_name(record.offset));
    // Equal arrivals are allowed; only a step backwards is refused.
    last_arrival_ns_ = record.arrival_ns;
    return record;
}

// Once damage has been recorded, every call returns false until rewind(). Failed reads are
// std::system_error and pass through whatever the damage setting. After false, `message` may
// already be partly overwritten.
bool Reader::next(Message &message) {
    if (damage_)
        return false;
    const uint64_t record_offset = offset_;
    try {
        return read_message(message);
    } catch (const FormatError &error) {
        if (on_damage_ == OnDamage::refuse)
            throw;
        stop_at(record_offset, error);
        return false;
    }
}

std::optional<Record> Reader::skip() {
    if (damage_)
        return std::nullopt;
    // Remembered before reading, because the damage is counted from the start of the bad record,
    // not from the byte where the problem showed.
    const uint64_t record_offset = offset_;
    try {
        return skip_record();
    } catch (const FormatError &error) {
        if (on_damage_ == OnDamage::refuse)
            throw;
        stop_at(record_offset, error);
        return std::nullopt;
    }
}

// In a 1000-byte file whose record at byte 900 is bad, the damage is offset 900 with 100 bytes
// left. For a pipe the total is known only after draining it, which moves offset_ to the end.
void Reader::stop_at(uint64_t record_offset, const FormatError &error) {
    // Read to its end, a pipe says how much it held.
    if (!file_size_) {
        char scratch[4096];
        while (read_up_to(scratch, sizeof scratch) == sizeof scratch) {
        }
    }
    const uint64_t end = std::max(file_size_.value_or(0), offset_);
    damage_ = Damage{record_offset, end - record_offset, error.problem()};
}

bool Reader::read_message(Message &message) {
    const std::optional<Record> record = read_record_header();
    if (!record)
        return false;
    const uint64_t message_offset = offset_;
    message.arrival_ns = record->arrival_ns;
    message.offset = record->offset;
    // A file's size bounded the length already; from a pipe the buffer
    // grows only as the bytes come, so that a damaged length costs no more
    // memory than the input holds.
    constexpr std::size_t first_piece = 1 << 20;
    std::size_t got = 0;
    while (got < record->length) {
        // From a pipe each piece is at most as large as what has already arrived, with a floor of
        // 1 MiB: a 10 MiB message comes as 1, 1, 2, 4 and 2 MiB. From a regular file it is one
        // read.
        const std::size_t piece =
            file_size_ ? record->length - got
                       : std::min<std::size_t>(record->length - got, std::max(first_piece, got));
        message.bytes.resize(got + piece);
        const std::size_t read = read_up_to(message.bytes.data() + got, piece);
        got += read;
        if (read < piece)
            throw truncated(offset_, "the " + std::to_string(record->length) + "-byte message of " +
                                         record_name(record->offset));
    }
    // Makes a difference only for a length of zero, when the loop does not run and a reused
    // message would keep its old bytes.
    message.bytes.resize(record->length);
    if (message_framing(header_).is_prefix()) {
        const uint32_t stated = tarvik_framing::Framing::stated_length(message.bytes.data());
        if (stated != record->length)
            throw FormatError(path_, message_offset,
                              "corrupt: the message at byte " + std::to_string(message_offset) +
                                  " states its size as " + std::to_string(stated) + " bytes, " +
                                  record_name(record->offset) + " as " +
                                  std::to_string(record->length));
    }
    return true;
}

// Returns nothing both at the normal end and at recorded damage; damage() tells the two apart.
std::optional<Message> Reader::next() {
    Message message;
    if (!next(message))
        return std::nullopt;
    return message;
}

// Validates as read_message() does, but keeps no message bytes, so its memory use does not depend
// on the message length.
std::optional<Record> Reader::skip_record() {
    const std::optional<Record> record = read_record_header();
    if (!record)
        return std::nullopt;
    const auto cut = [&] {
        return truncated(offset_, "the " + std::to_string(record->length) + "-byte message of " +
                                      record_name(record->offset));
    };
    uint64_t left = record->length;
    if (message_framing(header_).is_prefix()) {
        // A frame's size is part of its framing: a replay would send it on.
        const uint64_t message_offset = offset_;
        uint8_t size[4];
        if (read_up_to(size, sizeof size) < sizeof size)
            throw cut();
        const uint32_t stated = tarvik_framing::Framing::stated_length(size);
        if (stated != record->length)
            throw FormatError(path_, message_offset,
                              "corrupt: the message at byte " + std::to_string(message_offset) +
                                  " states its size as " + std::to_string(stated) + " bytes, " +
                                  record_name(record->offset) + " as " +
                                  std::to_string(record->length));
        left -= sizeof size;
    }
    if (file_size_) {
        // Seeking past the end of a file does not fail; a cut message is caught by the size check
        // in read_record_header(). For a prefixed 100-byte message at byte 64, offset_ is 68 and
        // 96 bytes are left, so the target is 164.
        if (fseeko(file_.get(), off_t(offset_ + left), SEEK_SET) != 0)
            throw file_error(errno, "cannot seek in", path_);
        // fseeko bypasses read_up_to(), so the position is advanced by hand.
        offset_ += left;
        return record;
    }
    char scratch[4096];
    while (left > 0) {
        const std::size_t part = std::size_t(std::min<uint64_t>(left, sizeof scratch));
        if (read_up_to(scratch, part) < part)
            throw cut();
        left -= part;
    }
    return record;
}

// Needs seekable input and throws on a pipe. The last arrival must be reset too, or the first
// record would seem to arrive before its predecessor.
void Reader::rewind() {
    if (fseeko(file_.get(), off_t(header_.size), SEEK_SET) != 0)
        throw file_error(errno, "cannot seek in", path_);
    offset_ = header_.size;
    last_arrival_ns_ = 0;
    damage_.reset();
}

std::size_t Reader::read_up_to(void *data, std::size_t size) {
    const std::size_t got = std::fread(data, 1, size, file_.get());
    offset_ += got;
    if (got < size && std::ferror(file_.get()))
        throw file_error(errno, "cannot read", path_);
    return got;
}

// Counts from the reader's current position. Messages of 100 and 300 bytes arriving at 5 and 9
// give 2 records, 400 bytes without record headers, a largest of 300 and arrivals from 5 to 9. If
// skip() throws, the reader is left where it stopped.
Extent scan(Reader &reader) {
    Extent extent;
    while (const std::optional<Record> record = reader.skip()) {
        if (extent.records == 0)
            extent.first_arrival_ns = record->arrival_ns;
        extent.last_arrival_ns = record->arrival_ns;
        ++extent.records;
        extent.bytes += record->length;
        extent.largest = std::max(extent.largest, record->length);
    }
    // Must be copied before rewind(), which clears it.
    extent.damage = reader.damage();
    reader.rewind();
    return extent;
}

} // namespace tarvik_recording
