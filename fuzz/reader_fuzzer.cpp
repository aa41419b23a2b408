// Fuzzes scene_socket_receive(): a writer thread feeds a fuzzed byte stream
// into a socket pair in fuzzed pieces while the reader cuts it into messages,
// and every message is checked against an independent cut of the same bytes:
// its contents, the size of its allocation, where the reader stops and what it
// logs. A frame longer than fuzz::allocation_limit stops the reader as a
// failed allocation.
//
// Input:
//   [0]        data format: the byte as int8_t, except that 0x7f and 0x80
//              stand for INT32_MAX and INT32_MIN
//   [1]        wake-up: 0 for none (-1); n > 0 for an eventfd that is
//              signalled once n - 1 messages have been received
//   [2]        K, the number of piece lengths that follow
//   [3, 3+K)   piece lengths minus one, used in turn; K == 0: one write
//   the rest   the stream
#include "fuzz_support.hpp"
#include "syslog_capture.hpp"
#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Bytes = std::span<const uint8_t>;
using tarvik_framing::Framing;

enum class End { clean, truncated, bad_length, no_memory };

// The stream as the framing cuts it: the messages up to the first frame that
// is bad or incomplete, and how the stream ends there.
struct Cut {
    std::vector<Bytes> messages;
    End end = End::clean;
    uint32_t bad_length = 0; // End::bad_length: the length read
};

// Cut by the framing's own rules, which its table test pins down, so that
// what is checked here is the reading: pieces, wake-ups, allocations and the
// log. A length that the framing refuses ends the stream as a bad length;
// the reader allocates a message before it reads it.
Cut cut_stream(Bytes stream, Framing framing) {
    const std::size_t field = framing.field_size();
    Cut cut;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t left = stream.size() - offset;
        if (left == 0)
            return cut;
        if (left < field) {
            cut.end = End::truncated;
            return cut;
        }
        const uint32_t length = Framing::stated_length(stream.data() + offset);
        if (!framing.accepts(length)) {
            cut.end = End::bad_length;
            cut.bad_length = length;
            return cut;
        }
        if (length > fuzz::allocation_limit) {
            cut.end = End::no_memory;
            return cut;
        }
        const std::size_t frame = framing.wire_size(length);
        if (left < frame) {
            cut.end = End::truncated;
            return cut;
        }
        cut.messages.push_back(stream.subspan(offset + framing.front_size(), length));
        offset += frame;
    }
}

struct Input {
    int32_t data_format = 0;
    int wake_after = -1; // messages before the wake-up; -1: no wake-up descriptor
    std::vector<std::size_t> pieces;
    Bytes stream;
};

Input decode(const uint8_t *data, std::size_t size) {
    Input input;
    std::size_t offset = 0;
    const auto next = [&]() -> uint8_t { return offset < size ? data[offset++] : 0; };
    const auto format = static_cast<int8_t>(next());
    input.data_format = format == INT8_MAX ? INT32_MAX : format == INT8_MIN ? INT32_MIN : format;
    const uint8_t wake = next();
    input.wake_after = wake == 0 ? -1 : wake - 1;
    const uint8_t piece_count = next();
    for (uint8_t i = 0; i < piece_count && offset < size; ++i)
        input.pieces.push_back(std::size_t{next()} + 1);
    input.stream = Bytes(data + offset, size - offset);
    return input;
}

bool send_all(int fd, const uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Writes the stream in its pieces, each only once the reader has taken all
// before it, so that every piece reaches the reader on its own and the reads
// split where the input says. Ends early when the reader is done (its end is
// shut down then, which fails a blocked send); closes its end at the end.
void feed(tarvik_posix::Descriptor own_end, int reader_end, const Input &input,
          const std::atomic<bool> &done) {
    const Bytes stream = input.stream;
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < stream.size() && !done; ++turn) {
        const std::size_t left = stream.size() - offset;
        const std::size_t piece =
            input.pieces.empty() ? left : std::min(left, input.pieces[turn % input.pieces.size()]);
        if (!send_all(own_end.get(), stream.data() + offset, piece))
            return;
        offset += piece;
        int unread = 0;
        while (!done && ioctl(reader_end, FIONREAD, &unread) == 0 && unread > 0)
            std::this_thread::yield();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const Input input = decode(data, size);
    const Cut cut = cut_stream(input.stream, Framing::of(input.data_format));
    harness::logs::clear();

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair: %s",
               strerror(errno));
    tarvik_posix::Descriptor reader_end(pair[0]);
    tarvik_posix::Descriptor wakeup(input.wake_after >= 0 ? eventfd(0, EFD_CLOEXEC) : -1);
    FUZZ_CHECK(input.wake_after < 0 || wakeup.get() >= 0, "eventfd: %s", strerror(errno));

    std::atomic<bool> done{false};
    std::thread writer(feed, tarvik_posix::Descriptor(pair[1]), reader_end.get(), std::cref(input),
                       std::cref(done));
    std::size_t received = 0;
    bool woken = false;
    for (;;) {
        if (static_cast<int>(received) == input.wake_after) {
            FUZZ_CHECK(eventfd_write(wakeup.get(), 1) == 0, "eventfd_write: %s", strerror(errno));
            woken = true;
        }
        void *message = scene_socket_receive(reader_end.get(), wakeup.get(), input.data_format);
        if (!message)
            break;
        FUZZ_CHECK(!woken, "a message after the wake-up");
        FUZZ_CHECK(received < cut.messages.size(), "message %zu, but the stream holds %zu",
                   received, cut.messages.size());
        const Bytes expected = cut.messages[received];
        const std::size_t allocated = __sanitizer_get_allocated_size(message);
        FUZZ_CHECK(allocated == expected.size(), "message %zu: %zu bytes allocated for %zu",
                   received, allocated, expected.size());
        FUZZ_CHECK(std::memcmp(message, expected.data(), expected.size()) == 0,
                   "message %zu differs from the frame", received);
        free(message);
        ++received;
    }
    done = true;
    shutdown(reader_end.get(), SHUT_RDWR);
    writer.join();

    const std::size_t expected_count =
        woken ? static_cast<std::size_t>(input.wake_after) : cut.messages.size();
    FUZZ_CHECK(received == expected_count, "%zu messages, %zu expected", received, expected_count);
    std::vector<std::string> expected_log;
    if (!woken && cut.end == End::bad_length)
        expected_log.push_back("Bad data length " + std::to_string(cut.bad_length));
    if (!woken && cut.end == End::no_memory)
        expected_log.push_back("Could not allocate memory");
    const std::vector<std::string> log = harness::logs::errors();
    FUZZ_CHECK(log == expected_log, "%zu log lines, the first \"%s\"", log.size(),
               log.empty() ? "" : log.front().c_str());
    return 0;
}
