// The scene socket reader over a socketpair: which framing each data format
// selects, frames that arrive in pieces, every way a wait can end, and the
// exact lines that each failure logs. Every test counts the descriptors of the
// process before and after, so a reader that leaks one fails where it does.
#include "support/harness.hpp"

#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tarvik_framing::Framing;

constexpr int header_format = 0;
constexpr int prefix_format = 3;

struct Free {
    void operator()(void *message) const { std::free(message); }
};
using Message = std::unique_ptr<void, Free>;

using Fd = tarvik_posix::Descriptor;

Bytes big_endian(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes frame(int format, uint64_t sequence, uint32_t size) {
    Bytes out;
    tarvik_sim::append_frame(out, format, sequence, size);
    return out;
}

// The bytes that the reader hands out for one frame on the wire.
Bytes message_of(int format, const Bytes &wire) {
    const std::size_t skipped = Framing::of(format).front_size();
    return Bytes(wire.begin() + std::ptrdiff_t(skipped), wire.end());
}

Bytes contents(const Message &message, std::size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(message.get());
    return Bytes(bytes, bytes + size);
}

void send_all(int fd, const uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        ASSERT_GT(sent, 0) << tarvik_posix::error_text(errno);
        data += sent;
        size -= std::size_t(sent);
    }
}

void send_all(int fd, const Bytes &bytes) {
    send_all(fd, bytes.data(), bytes.size());
}

void make_readable(int eventfd_fd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(eventfd_fd, &one, sizeof one), ssize_t(sizeof one));
}

int queued_bytes(int socket_fd) {
    int queued = -1;
    EXPECT_EQ(::ioctl(socket_fd, FIONREAD, &queued), 0) << tarvik_posix::error_text(errno);
    return queued;
}

std::string format_name(int format) {
    return format < 0 ? "minus" + std::to_string(-format) : std::to_string(format);
}

// One call of the reader on a thread of its own, so that the test can act
// while the reader waits.
class BackgroundReceive {
  public:
    BackgroundReceive(int socket_fd, int wakeup_fd, int format)
        : socket_fd_(socket_fd), thread_([this, socket_fd, wakeup_fd, format] {
              tid_ = pid_t(::syscall(SYS_gettid));
              message_.reset(scene_socket_receive(socket_fd, wakeup_fd, format));
              returned_.set_value();
          }) {}
    ~BackgroundReceive() { release(); }

    // True once the reader has taken every byte queued so far and blocks in
    // poll() for more: the next bytes sent arrive in a poll of their own.
    bool wait_until_waiting() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && !has_returned()) {
            if (tid_ != 0 && queued_bytes(socket_fd_) == 0 && blocked_in_poll())
                return true;
            const timespec step{0, 100'000};
            ::nanosleep(&step, nullptr);
        }
        return false;
    }

    void interrupt(int signo) { ASSERT_EQ(::pthread_kill(thread_.native_handle(), signo), 0); }

    Message result() {
        if (return_seen_.wait_for(10s) != std::future_status::ready)
            ADD_FAILURE() << "the reader did not return";
        release();
        return std::move(message_);
    }

  private:
    bool has_returned() const { return return_seen_.wait_for(0s) == std::future_status::ready; }

    // The kernel function the thread sleeps in; unlike the system call
    // number it reads the same under a user-mode emulator.
    bool blocked_in_poll() const {
        std::ifstream state("/proc/self/task/" + std::to_string(tid_) + "/wchan");
        std::string function;
        return bool(state >> function) && function == "do_sys_poll";
    }

    // A reader still waiting is released through its own socket, so that a
    // failed test ends whatever the reader makes of its wake-up descriptor.
    void release() {
        if (!thread_.joinable())
            return;
        if (!has_returned())
            ::shutdown(socket_fd_, SHUT_RDWR);
        thread_.join();
    }

    int socket_fd_;
    std::atomic<pid_t> tid_{0};
    Message message_;
    std::promise<void> returned_;
    std::future<void> return_seen_ = returned_.get_future();
    std::thread thread_;
};

// A connected pair: the reader's end and the provider's end, and a wake-up
// eventfd as tarvik_unsubscribe would write it.
class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptors_before_ = harness::open_fd_count();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        reader = Fd(pair[0]);
        provider = Fd(pair[1]);
        wakeup = Fd(::eventfd(0, EFD_CLOEXEC));
        ASSERT_GE(wakeup.get(), 0);
        harness::logs::clear();
    }

    void TearDown() override {
        reader.reset();
        provider.reset();
        wakeup.reset();
        EXPECT_EQ(harness::open_fd_count(), descriptors_before_);
    }

    Message receive(int format) {
        return Message(scene_socket_receive(reader.get(), wakeup.get(), format));
    }

    Fd reader;
    Fd provider;
    Fd wakeup;

  private:
    int descriptors_before_ = 0;
};

// --- Framing by data format ------------------------------------------------

class FramingByDataFormat : public ReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(FramingByDataFormat, DeliversConsecutiveFramesByteForByte) {
    const int format = GetParam();
    const Bytes first = frame(format, 0, 40);
    const Bytes second = frame(format, 1, 23);
    send_all(provider.get(), concat({first, second}));

    const Message one = receive(format);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(contents(one, 40), message_of(format, first));
    EXPECT_EQ(tarvik_sim::verify_message(one.get()), 0u);

    const Message two = receive(format);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(contents(two, 23), message_of(format, second));
    EXPECT_EQ(tarvik_sim::verify_message(two.get()), 1u);

    EXPECT_EQ(queued_bytes(reader.get()), 0);
    EXPECT_TRUE(harness::logs::empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, FramingByDataFormat, ::testing::Values(-1, 0, 1, 2, 3, 4),
                         [](const auto &info) { return format_name(info.param); });

// --- Frames written by hand ------------------------------------------------

struct HandMadeCase {
    const char *name;
    int format;
    Bytes wire;
    Bytes message;
};
void PrintTo(const HandMadeCase &c, std::ostream *out) {
    *out << c.name;
}

class HandMadeFrames : public ReaderTest, public ::testing::WithParamInterface<HandMadeCase> {};

// A second frame follows each case, so that the test also sees that the call
// took exactly its own frame out of the stream.
TEST_P(HandMadeFrames, YieldsExactlyTheFrameAndLeavesTheNext) {
    const HandMadeCase &c = GetParam();
    const Bytes next = frame(c.format, 7, 20);
    send_all(provider.get(), concat({c.wire, next}));

    const Message message = receive(c.format);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(contents(message, c.message.size()), c.message);

    const Message following = receive(c.format);
    ASSERT_NE(following, nullptr);
    ASSERT_EQ(contents(following, 20), message_of(c.format, next));
    EXPECT_EQ(tarvik_sim::verify_message(following.get()), 7u);
    EXPECT_TRUE(harness::logs::empty());
}

const Bytes ignored_header_bytes{0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed, 0xfa, 0xce};

INSTANTIATE_TEST_SUITE_P(
    Cases, HandMadeFrames,
    ::testing::Values(
        HandMadeCase{"header_five_byte_payload",
                     header_format,
                     concat({big_endian(5), ignored_header_bytes, {'s', 'c', 'e', 'n', 'e'}}),
                     {'s', 'c', 'e', 'n', 'e'}},
        HandMadeCase{"header_one_byte_payload",
                     header_format,
                     concat({big_endian(1), ignored_header_bytes, {0x42}}),
                     {0x42}},
        HandMadeCase{"prefix_nine_byte_frame",
                     prefix_format,
                     concat({big_endian(9), {1, 2, 3, 4, 5}}),
                     {0, 0, 0, 9, 1, 2, 3, 4, 5}},
        HandMadeCase{"prefix_empty_frame", prefix_format, big_endian(4), {0, 0, 0, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Frames in pieces --------------------------------------------------------

struct PiecesCase {
    const char *name;
    int format;
    uint32_t size;
    std::vector<std::size_t> pieces; // the last piece is whatever remains
};
void PrintTo(const PiecesCase &c, std::ostream *out) {
    *out << c.name;
}

class FrameInPieces : public ReaderTest, public ::testing::WithParamInterface<PiecesCase> {};

// Each piece is sent only once the reader has taken the previous one and
// waits in poll() again, so every piece boundary is one the reader must
// carry across. No wake-up descriptor: -1 must be left out of the wait.
TEST_P(FrameInPieces, YieldsOneWholeMessage) {
    const PiecesCase &c = GetParam();
    const Bytes wire = frame(c.format, 3, c.size);
    BackgroundReceive call(reader.get(), -1, c.format);

    std::size_t offset = 0;
    for (const std::size_t piece : c.pieces) {
        ASSERT_TRUE(call.wait_until_waiting());
        send_all(provider.get(), wire.data() + offset, piece);
        offset += piece;
    }
    ASSERT_TRUE(call.wait_until_waiting());
    send_all(provider.get(), wire.data() + offset, wire.size() - offset);

    const Message message = call.result();
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(contents(message, c.size), message_of(c.format, wire));
    EXPECT_EQ(tarvik_sim::verify_message(message.get()), 3u);
    EXPECT_TRUE(harness::logs::empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameInPieces,
    ::testing::Values(
        PiecesCase{"header_split_in_header_and_payload", header_format, 64, {5, 7, 20}},
        PiecesCase{"header_byte_by_byte_length", header_format, 32, {1, 1, 1, 1}},
        PiecesCase{"prefix_length_two_and_two", prefix_format, 48, {2, 2}},
        PiecesCase{"prefix_length_one_by_one", prefix_format, 48, {1, 1, 1, 1, 30}},
        PiecesCase{"prefix_split_in_rest", prefix_format, 300, {4, 100, 100}},
        PiecesCase{"header_beyond_socket_buffer", header_format, 4u << 20, {}},
        PiecesCase{"prefix_beyond_socket_buffer", prefix_format, 4u << 20, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Wake-up and end of stream ----------------------------------------------

class WakeupBeforeCall : public ReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(WakeupBeforeCall, ReturnsNullAndLeavesTheQueuedFrame) {
    const int format = GetParam();
    const Bytes wire = frame(format, 5, 40);
    send_all(provider.get(), wire);
    make_readable(wakeup.get());

    EXPECT_EQ(receive(format), nullptr);
    EXPECT_TRUE(harness::logs::empty());
    ASSERT_EQ(queued_bytes(reader.get()), int(wire.size()));

    const Message message(scene_socket_receive(reader.get(), -1, format));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(contents(message, 40), message_of(format, wire));
}

INSTANTIATE_TEST_SUITE_P(Framings, WakeupBeforeCall,
                         ::testing::Values(header_format, prefix_format),
                         [](const auto &info) { return format_name(info.param); });

enum class Ending { peer_closes, wakeup };
void PrintTo(Ending ending, std::ostream *out) {
    *out << (ending == Ending::peer_closes ? "peer closes" : "wake-up");
}

struct CutCase {
    const char *name;
    int format;
    std::size_t bytes_sent; // of the frame after a whole one
};
void PrintTo(const CutCase &c, std::ostream *out) {
    *out << c.name;
}

class StreamEndsWhileWaiting : public ReaderTest,
                               public ::testing::WithParamInterface<std::tuple<Ending, CutCase>> {};

// A whole frame first, then part of the next, then the peer's close or the
// wake-up while the reader waits for the rest: no message and no log line.
TEST_P(StreamEndsWhileWaiting, ReturnsNullWithoutLogging) {
    const auto &[ending, c] = GetParam();
    const Bytes whole = frame(c.format, 0, 40);
    const Bytes cut = frame(c.format, 1, 40);
    send_all(provider.get(), whole);
    send_all(provider.get(), cut.data(), c.bytes_sent);

    const Message first = receive(c.format);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(contents(first, 40), message_of(c.format, whole));

    BackgroundReceive call(reader.get(), wakeup.get(), c.format);
    ASSERT_TRUE(call.wait_until_waiting());
    if (ending == Ending::peer_closes)
        provider.reset();
    else
        make_readable(wakeup.get());

    EXPECT_EQ(call.result(), nullptr);
    EXPECT_TRUE(harness::logs::empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEndsWhileWaiting,
    ::testing::Combine(::testing::Values(Ending::peer_closes, Ending::wakeup),
                       ::testing::Values(CutCase{"header_between_frames", header_format, 0},
                                         CutCase{"header_inside_length", header_format, 2},
                                         CutCase{"header_after_header", header_format, 12},
                                         CutCase{"header_inside_payload", header_format, 30},
                                         CutCase{"prefix_between_frames", prefix_format, 0},
                                         CutCase{"prefix_inside_length", prefix_format, 2},
                                         CutCase{"prefix_after_length", prefix_format, 4},
                                         CutCase{"prefix_inside_frame", prefix_format, 30})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param) == Ending::peer_closes ? "close_" : "wakeup_") +
               std::get<1>(info.param).name;
    });

// --- Bad lengths ---------------------------------------------------------------

struct LengthCase {
    int format;
    uint32_t length;
};
void PrintTo(const LengthCase &c, std::ostream *out) {
    *out << "data format " << c.format << ", length " << c.length;
}

class BadLength : public ReaderTest, public ::testing::WithParamInterface<LengthCase> {};

// The provider closes right after the length, so that a reader that accepted
// it would end on the close, without the log line, instead of waiting.
TEST_P(BadLength, IsLoggedWithItsValueAndRejected) {
    const LengthCase &c = GetParam();
    const Framing framing = Framing::of(c.format);
    Bytes start(framing.field_size());
    framing.write_field(start.data(), c.length);
    send_all(provider.get(), start);
    provider.reset();

    EXPECT_EQ(receive(c.format), nullptr);
    EXPECT_EQ(harness::logs::errors(),
              std::vector<std::string>{"Bad data length " + std::to_string(c.length)});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BadLength,
    ::testing::Values(LengthCase{header_format, 0}, LengthCase{header_format, 0x80000000u},
                      LengthCase{header_format, 0xffffffffu}, LengthCase{prefix_format, 0},
                      LengthCase{prefix_format, 1}, LengthCase{prefix_format, 2},
                      LengthCase{prefix_format, 3}, LengthCase{prefix_format, 0x80000000u},
                      LengthCase{prefix_format, 0xffffffffu}),
    [](const auto &info) {
        return std::string(Framing::of(info.param.format).is_prefix() ? "prefix_" : "header_") +
               std::to_string(info.param.length);
    });

// --- Failed reads ----------------------------------------------------------------

struct FailedReadCase {
    const char *name;
    int format;
    std::size_t bytes_sent; // of a 40-byte frame, before the failure
    std::vector<std::string> logged;
};
void PrintTo(const FailedReadCase &c, std::ostream *out) {
    *out << c.name;
}

class FailedRead : public ReaderTest, public ::testing::WithParamInterface<FailedReadCase> {};

// A peer that closes with bytes of ours still unread in its own queue resets
// the connection: once the queued bytes are taken, the next recv() fails with
// ECONNRESET.
TEST_P(FailedRead, LogsTheReceiveAndTheStep) {
    const FailedReadCase &c = GetParam();
    const Bytes wire = frame(c.format, 0, 40);
    send_all(reader.get(), {0x00});
    send_all(provider.get(), wire.data(), c.bytes_sent);
    provider.reset();

    EXPECT_EQ(receive(c.format), nullptr);
    EXPECT_EQ(harness::logs::errors(), c.logged);
}

const std::string reset_text = tarvik_posix::error_text(ECONNRESET);

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRead,
    ::testing::Values(
        FailedReadCase{"header_first_read",
                       header_format,
                       0,
                       {"Receive failed: " + reset_text, "Could not read socket " + reset_text}},
        FailedReadCase{"header_first_read_partly_done",
                       header_format,
                       7,
                       {"Receive failed: " + reset_text, "Could not read socket " + reset_text}},
        FailedReadCase{
            "header_payload_read",
            header_format,
            14,
            {"Receive failed: " + reset_text, "Could not read socket for data " + reset_text}},
        FailedReadCase{"prefix_first_read",
                       prefix_format,
                       0,
                       {"Receive failed: " + reset_text, "Could not peek socket " + reset_text}},
        FailedReadCase{"prefix_first_read_partly_done",
                       prefix_format,
                       2,
                       {"Receive failed: " + reset_text, "Could not peek socket " + reset_text}},
        FailedReadCase{"prefix_rest_read",
                       prefix_format,
                       6,
                       {"Receive failed: " + reset_text, "Could not read socket " + reset_text}}),
    [](const auto &info) { return std::string(info.param.name); });

class NotASocket : public ReaderTest, public ::testing::WithParamInterface<int> {};

// A descriptor mixed up with another: poll() finds the pipe readable, recv()
// refuses it.
TEST_P(NotASocket, LogsTheReceiveAndTheFirstStep) {
    const int format = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Fd pipe_in(ends[0]);
    const Fd pipe_out(ends[1]);
    ASSERT_EQ(::write(pipe_out.get(), "x", 1), 1);

    EXPECT_EQ(scene_socket_receive(pipe_in.get(), wakeup.get(), format), nullptr);
    const std::string text = tarvik_posix::error_text(ENOTSOCK);
    const char *step =
        Framing::of(format).is_prefix() ? "Could not peek socket " : "Could not read socket ";
    EXPECT_EQ(harness::logs::errors(),
              (std::vector<std::string>{"Receive failed: " + text, step + text}));
}

INSTANTIATE_TEST_SUITE_P(Framings, NotASocket, ::testing::Values(header_format, prefix_format),
                         [](const auto &info) { return format_name(info.param); });

// --- Negative socket and signals ------------------------------------------------

// The wake-up descriptor stays quiet, so a reader that polled the negative
// socket would wait; the test then releases it through the wake-up and fails.
TEST_F(ReaderTest, NegativeSocketReturnsAtOnce) {
    for (const int socket_fd : {-1, INT_MIN}) {
        for (const int format : {header_format, prefix_format}) {
            auto call = std::async(std::launch::async, [this, socket_fd, format] {
                return Message(scene_socket_receive(socket_fd, wakeup.get(), format));
            });
            if (call.wait_for(10s) != std::future_status::ready) {
                make_readable(wakeup.get());
                ADD_FAILURE() << "the reader waited on socket " << socket_fd;
            }
            EXPECT_EQ(call.get(), nullptr);
        }
    }
    EXPECT_TRUE(harness::logs::empty());
}

std::atomic<int> signals_caught{0};

extern "C" void count_signal(int) {
    ++signals_caught;
}

class InterruptedPoll : public ReaderTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: poll() returns EINTR
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        signals_caught = 0;
    }
    void TearDown() override {
        ::sigaction(SIGUSR1, &previous_, nullptr);
        ReaderTest::TearDown();
    }

  private:
    struct sigaction previous_ {};
};

// The signal comes while half a frame has been taken: the wait goes on and
// what was received before it counts.
TEST_P(InterruptedPoll, WaitsOnAndDeliversTheFrame) {
    const int format = GetParam();
    const Bytes wire = frame(format, 9, 40);
    const std::size_t half = wire.size() / 2;
    BackgroundReceive call(reader.get(), wakeup.get(), format);
    send_all(provider.get(), wire.data(), half);
    ASSERT_TRUE(call.wait_until_waiting());

    call.interrupt(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (signals_caught == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(signals_caught, 1);
    ASSERT_TRUE(call.wait_until_waiting());
    send_all(provider.get(), wire.data() + half, wire.size() - half);

    const Message message = call.result();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(contents(message, 40), message_of(format, wire));
    EXPECT_TRUE(harness::logs::empty());
}

INSTANTIATE_TEST_SUITE_P(Framings, InterruptedPoll, ::testing::Values(header_format, prefix_format),
                         [](const auto &info) { return format_name(info.param); });

} // namespace
