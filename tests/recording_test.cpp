// The recording reader on damaged files: cut at every byte, with records that
// fail their checks, and from a pipe. Refusing, it throws at the damage;
// salvaging, it ends before the damaged record and says where that begins
// and how many bytes it leaves out.
#include <tarvik_recording/recording.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarvik_recording::OnDamage;
using tarvik_recording::Reader;

// A message that begins with its own size, as in the prefix framing.
std::vector<uint8_t> frame(uint32_t size, uint8_t fill) {
    // The size must be at least 4, since the loop below overwrites the first four bytes. With 4
    // itself, as the third message has, nothing remains but the length.
    std::vector<uint8_t> bytes(size, fill);
    // Highest byte first: a size of 33 gives 0, 0, 0, 33. The numbers of a record are laid out the
    // other way round, by append_le().
    for (int i = 0; i < 4; ++i)
        bytes[std::size_t(i)] = uint8_t(size >> (24 - 8 * i));
    return bytes;
}

// Appends the low `bytes` bytes of the value, lowest first: 1000 in 8 bytes becomes e8 03 and six
// zeros. More than 8 bytes would shift beyond the width of the value.
void append_le(std::vector<uint8_t> &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// A record as the format lays it out, with its check.
void append_record(std::vector<uint8_t> &out, uint64_t arrival,
                   const std::vector<uint8_t> &message) {
    // The output already holds the file header and earlier records, so the check has to start at
    // this record's own first byte.
    const std::size_t start = out.size();
    append_le(out, arrival, 8);
    append_le(out, message.size(), 4);
    // The check covers the 12 bytes of arrival and length, not the message. It is computed before
    // append_le() grows the vector, which may move the bytes it reads.
    append_le(out, tarvik_recording::crc32(out.data() + start, 12), 4);
    out.insert(out.end(), message.begin(), message.end());
}

// Each test gets an intact file as bytes in memory, derives a damaged copy from it, and puts that
// copy at `path_` for the readers to open.
class RecordingFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder, which TearDown() removes whole.
        folder_ =
            std::filesystem::temp_directory_path() / ("recording_test-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "rec.tvr").string();
        // The writer's header, data format 3 and channel 1, then records of
        // several sizes laid out by hand.
        tarvik_recording::Writer writer(tarvik_recording::create_file(path_), path_, 3, 1,
                                        {std::vector<int32_t>{1}, std::nullopt});
        writer.close();
        // Read back only once the writer is closed, so that the header is complete on disk. Taking
        // its bytes from there spares the tests any knowledge of its length or layout.
        std::ifstream in(path_, std::ios::binary);
        header_.assign(std::istreambuf_iterator<char>(in), {});
        messages_ = {frame(20, 0xa1), frame(33, 0xb2), frame(4, 0xc3), frame(64, 0xd4)};
        intact_ = header_;
        // A record takes 16 bytes and its message: 36, 49, 20 and 80 bytes here. After a header of
        // H bytes, `starts_` becomes H, H+36, H+85, H+105 and H+185.
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            starts_.push_back(intact_.size());
            // Arrivals of 0, 1000, 2000 and 3000 keep the time rising, as the reader refuses a
            // record that arrived before its predecessor.
            append_record(intact_, 1000 * i, messages_[i]);
        }
        starts_.push_back(intact_.size());
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write(const std::vector<uint8_t> &content) const {
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written out before a reader opens the path.
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    }
    std::vector<uint8_t> cut(std::size_t size) const {
        return {intact_.begin(), intact_.begin() + std::ptrdiff_t(size)};
    }

    std::filesystem::path folder_;
    std::string path_;
    std::vector<uint8_t> header_;
    std::vector<std::vector<uint8_t>> messages_;
    std::vector<uint8_t> intact_;
    std::vector<std::size_t> starts_; // of each record, and the end of the file
};

// The loop ends at the end of the file or, when salvaging, at the damage; the caller tells them
// apart by damage(). A refusing reader throws through here, and the messages read so far are lost.
std::vector<std::vector<uint8_t>> read_all(Reader &reader) {
    std::vector<std::vector<uint8_t>> read;
    tarvik_recording::Message message;
    while (reader.next(message))
        read.push_back(message.bytes);
    return read;
}

TEST_F(RecordingFile, ACutAtAnyByteKeepsTheWholeRecordsBeforeIt) {
    // Starts at the bare header, a valid recording of no records, and includes the uncut file.
    // Shorter cuts belong to the next test.
    for (std::size_t size = header_.size(); size <= intact_.size(); ++size) {
        SCOPED_TRACE("cut at byte " + std::to_string(size));
        write(cut(size));
        std::size_t whole = 0;
        // For a cut at H+40 the first record, ending at H+36, is whole and the second, ending at
        // H+85, is not: `whole` is 1 and 4 bytes are left. The count is tested first, so that the
        // index stays within `starts_`.
        while (whole < messages_.size() && starts_[whole + 1] <= size)
            ++whole;
        // A file cut exactly between two records looks like a shorter complete one, so no damage
        // is expected there.
        const bool at_boundary = starts_[whole] == size;
        const std::vector<std::vector<uint8_t>> kept(messages_.begin(),
                                                     messages_.begin() + std::ptrdiff_t(whole));

        Reader salvaging(path_, OnDamage::salvage);
        EXPECT_EQ(read_all(salvaging), kept);
        ASSERT_EQ(salvaging.damage().has_value(), !at_boundary);
        // Ended, it stays ended.
        tarvik_recording::Message message;
        EXPECT_FALSE(salvaging.next(message));
        if (!at_boundary) {
            EXPECT_EQ(salvaging.damage()->offset, starts_[whole]);
            EXPECT_EQ(salvaging.damage()->bytes_left, size - starts_[whole]);
            EXPECT_TRUE(salvaging.damage()->problem.starts_with(
                "truncated: the file ends at byte " + std::to_string(size) + ", inside "))
                << salvaging.damage()->problem;
        }

        // A pass over the record headers finds the same, and leaves the
        // reader for a pass that reads the same records.
        Reader scanned(path_, OnDamage::salvage);
        // The damage has to be taken from the returned extent, because the rewind clears the
        // reader's own.
        const tarvik_recording::Extent extent = tarvik_recording::scan(scanned);
        EXPECT_EQ(extent.records, whole);
        EXPECT_EQ(extent.damage.has_value(), !at_boundary);
        if (extent.damage) {
            EXPECT_EQ(extent.damage->offset, starts_[whole]);
            EXPECT_EQ(extent.damage->bytes_left, size - starts_[whole]);
        }
        EXPECT_FALSE(scanned.damage()) << "the rewind starts a new pass";
        EXPECT_EQ(read_all(scanned), kept);
        EXPECT_EQ(scanned.damage().has_value(), !at_boundary);

        // Without a second argument the reader refuses damage, but it still opens: the header is
        // whole, and the throw comes while reading records.
        Reader refusing(path_);
        if (at_boundary) {
            EXPECT_EQ(read_all(refusing), kept);
        } else {
            EXPECT_THROW(read_all(refusing), tarvik_recording::FormatError);
            Reader scanned(path_);
            EXPECT_THROW(tarvik_recording::scan(scanned), tarvik_recording::FormatError);
        }
    }
}

TEST_F(RecordingFile, AFileHeaderCutShortIsRefusedAlsoWhenSalvaging) {
    for (std::size_t size = 0; size < header_.size(); ++size) {
        SCOPED_TRACE("cut at byte " + std::to_string(size));
        write(cut(size));
        try {
            // The header is read on construction, so this line must throw already. The offset
            // reported is the end of the file, not the start of the cut part as with a record.
            Reader reader(path_, OnDamage::salvage);
            ADD_FAILURE() << "a recording without its whole header is read";
        } catch (const tarvik_recording::FormatError &error) {
            EXPECT_EQ(error.offset(), size);
            EXPECT_TRUE(error.problem().starts_with("truncated: the file ends at byte " +
                                                    std::to_string(size)))
                << error.what();
        }
    }
}

TEST_F(RecordingFile, ARecordThatFailsACheckEndsASalvageBeforeIt) {
    // Changes one byte and leaves the stored check as it was, so a change in the arrival or length
    // no longer matches it.
    const auto changed = [&](std::size_t offset, uint8_t value) {
        std::vector<uint8_t> copy = intact_;
        copy[offset] = value;
        return copy;
    };
    // Computes a fitting check for each record, so these files get past it and are stopped by the
    // rules on size, time and length instead.
    const auto built = [&](const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &records) {
        std::vector<uint8_t> file = header_;
        for (const auto &[arrival, message] : records)
            append_record(file, arrival, message);
        return file;
    };
    std::vector<uint8_t> unsized = messages_[1];
    // The lowest byte of the length at the front of the message: it now states 32, while the
    // record around it states the true 33.
    unsized[3] = 32;
    const std::size_t second = starts_[1];
    const std::size_t third = starts_[2];
    // The records before `offset` have to equal the first `whole` of `messages_`, since that is
    // what the loop compares with. In "length changed", second + 8 is the low byte of the length,
    // after the 8 bytes of arrival.
    const struct {
        const char *damage;
        std::vector<uint8_t> content;
        std::size_t offset; // of the first damaged record
        std::size_t whole;  // records before it
        std::string problem;
    } cases[] = {
        {"arrival changed", changed(third, 0x55), third, 2,
         "corrupt: the record at byte " + std::to_string(third) + " fails its check"},
        {"length changed", changed(second + 8, 34), second, 1,
         "corrupt: the record at byte " + std::to_string(second) + " fails its check"},
        {"frame stating another size", built({{0, messages_[0]}, {1, unsized}, {2, messages_[2]}}),
         second, 1,
         "corrupt: the message at byte " + std::to_string(second + 16) +
             " states its size as 32 bytes, the record at byte " + std::to_string(second) +
             " as 33"},
        {"time going back", built({{5, messages_[0]}, {4, messages_[1]}, {6, messages_[2]}}),
         second, 1,
         "corrupt: the record at byte " + std::to_string(second) +
             " arrived before the one preceding it"},
        {"length 0", built({{0, messages_[0]}, {1, {}}}), second, 1,
         "corrupt: the record at byte " + std::to_string(second) +
             " holds a message of 0 bytes (4 to 2147483647 allowed)"},
        // A one-byte message that states its size is still shorter than a length.
        {"frame shorter than its length", built({{0, messages_[0]}, {1, {0x01}}}), second, 1,
         "corrupt: the record at byte " + std::to_string(second) +
             " holds a message of 1 bytes (4 to 2147483647 allowed)"},
        {"first record damaged", changed(header_.size(), 0x77), header_.size(), 0,
         "corrupt: the record at byte " + std::to_string(header_.size()) + " fails its check"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        write(c.content);
        Reader reader(path_, OnDamage::salvage);
        EXPECT_EQ(read_all(reader),
                  std::vector<std::vector<uint8_t>>(messages_.begin(),
                                                    messages_.begin() + std::ptrdiff_t(c.whole)));
        ASSERT_TRUE(reader.damage());
        EXPECT_EQ(reader.damage()->offset, c.offset);
        // Everything from the damaged record to the end counts as left out, including later
        // records that are intact in themselves.
        EXPECT_EQ(reader.damage()->bytes_left, c.content.size() - c.offset);
        EXPECT_EQ(reader.damage()->problem, c.problem);
        // The headers alone find the same damage: a replay's check at its
        // start agrees with each session's reading.
        Reader skipping(path_, OnDamage::salvage);
        const tarvik_recording::Extent extent = tarvik_recording::scan(skipping);
        EXPECT_EQ(extent.records, c.whole);
        ASSERT_TRUE(extent.damage);
        EXPECT_EQ(extent.damage->offset, c.offset);
        EXPECT_EQ(extent.damage->problem, c.problem);
        try {
            Reader refusing(path_);
            read_all(refusing);
            ADD_FAILURE() << "the damaged file is read";
        } catch (const tarvik_recording::FormatError &error) {
            // The exception's text puts the path before the problem, which the salvaging reader
            // reports without it.
            EXPECT_EQ(error.what(), path_ + ": " + c.problem);
        }
    }
}

// From a pipe there is no size to take the bytes left from: the reader reads
// on to the end of the input to count them.
TEST_F(RecordingFile, FromAPipeTheBytesLeftAreCountedToTheEnd) {
    std::vector<uint8_t> content = intact_;
    content[starts_[1]] ^= 1; // the second record fails its check
    // One more MiB behind the records is far more than a pipe holds by default, so the writing
    // needs a thread of its own while the reader drains it.
    content.resize(content.size() + (1 << 20), 0x5a);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The thread uses `content` by reference, so it has to be joined before the vector goes. The
    // write end is copied, and closing it in the thread gives the reader its end of input.
    std::thread feeder([&content, input = ends[1]] {
        // A reader that gave up early makes the writes fail, not kill.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::size_t written = 0;
        while (written < content.size()) {
            // A write to a pipe may take only part of the bytes, so the loop goes on from where
            // the last one stopped.
            const ssize_t n = ::write(input, content.data() + written, content.size() - written);
            if (n <= 0)
                break;
            written += std::size_t(n);
        }
        ::close(input);
    });
    {
        Reader reader("/dev/fd/" + std::to_string(ends[0]), OnDamage::salvage);
        EXPECT_EQ(read_all(reader), std::vector<std::vector<uint8_t>>{messages_[0]});
        ASSERT_TRUE(reader.damage());
        EXPECT_EQ(reader.damage()->offset, starts_[1]);
        // The count is 49 + 20 + 80 bytes of records and 1048576 of filling, 1048725 in all.
        EXPECT_EQ(reader.damage()->bytes_left, content.size() - starts_[1]);
    }
    ::close(ends[0]);
    // Joined after the read end is closed: a feeder still blocked on a full pipe then gets an
    // error and ends, where joining first could wait forever.
    feeder.join();
}

} // namespace
