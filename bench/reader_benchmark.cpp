// The scene reader over a socketpair that a writer thread keeps full. Three
// readers take the same stream:
//   library:  scene_socket_receive() and free(), as a client does;
//   baseline: the same system calls written out by hand (poll of both
//             descriptors, recv of exactly the missing bytes with
//             MSG_DONTWAIT, one malloc per message);
//   raw:      one large blocking recv into a reused buffer and the frames
//             walked in place: no allocation, no system call per message.
// compare/... runs the three in turns on one stream and reports each one's
// rates and their ratios; read/<reader>/... runs one reader alone, one
// message per iteration. Bytes count the message the client receives (the
// payload in the header framing, the whole frame in the prefix framing).
#include "allocation_count.hpp"
#include "bench_support.hpp"
#include <tarvik_framing/framing.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tarvik_framing::Framing;

// Asked for on both ends of every socketpair; the kernel doubles it for its
// bookkeeping. Large enough for two of the largest messages in flight, and
// the same for all three readers.
constexpr int socket_buffer_size = 1 << 20;

// The writer sends a block of at least this many bytes of whole frames again
// and again, so that it never has to build a frame while the reader waits.
constexpr std::size_t block_bytes = 4u << 20;

// The raw reader's receive buffer.
constexpr std::size_t raw_buffer_bytes = 4u << 20;

const std::vector<uint8_t> &frame_block(int data_format, uint32_t message_size) {
    static std::map<std::pair<int, uint32_t>, std::vector<uint8_t>> blocks;
    auto &block = blocks[{data_format, message_size}];
    if (block.empty()) {
        const std::size_t wire = Framing::of(data_format).wire_size(message_size);
        const std::size_t frames = std::max<std::size_t>(4, (block_bytes + wire - 1) / wire);
        block.reserve(frames * wire);
        for (std::size_t sequence = 0; sequence < frames; ++sequence)
            tarvik_sim::append_frame(block, data_format, sequence, message_size);
    }
    return block;
}

int effective_buffer(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, option, &value, &length);
    return value;
}

// A socketpair whose writer end a thread of its own fills with `block`
// without end. Destruction shuts the reader end down, which makes the
// blocked send fail with EPIPE, and joins the writer.
class FedSocket {
  public:
    explicit FedSocket(const std::vector<uint8_t> &block) : block_(block) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        reader_.reset(pair[0]);
        writer_.reset(pair[1]);
        for (int fd : pair) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_size, sizeof socket_buffer_size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer_size, sizeof socket_buffer_size);
        }
        wakeup_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeup_)
            throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { feed(); });
    }
    ~FedSocket() {
        shutdown(reader_.get(), SHUT_RDWR);
        thread_.join();
    }
    FedSocket(const FedSocket &) = delete;
    FedSocket &operator=(const FedSocket &) = delete;

    int reader() const { return reader_.get(); }
    int wakeup() const { return wakeup_.get(); }
    int send_buffer() const { return effective_buffer(writer_.get(), SO_SNDBUF); }

  private:
    void feed() const {
        for (;;) {
            const uint8_t *data = block_.data();
            std::size_t left = block_.size();
            while (left > 0) {
                const ssize_t sent = send(writer_.get(), data, left, MSG_NOSIGNAL);
                if (sent < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                data += sent;
                left -= std::size_t(sent);
            }
        }
    }

    const std::vector<uint8_t> &block_;
    tarvik_posix::Descriptor reader_;
    tarvik_posix::Descriptor writer_;
    tarvik_posix::Descriptor wakeup_;
    std::thread thread_;
};

// The hand-written reader: the library's system calls, with their arguments
// (the poll timeout of INT_MAX milliseconds included), and its allocation,
// with nothing else around them.
bool receive_exactly(int socket_fd, int wakeup_fd, void *buffer, std::size_t count) {
    auto *bytes = static_cast<char *>(buffer);
    std::size_t received = 0;
    while (received < count) {
        pollfd entries[2] = {{socket_fd, POLLIN, 0}, {wakeup_fd, POLLIN, 0}};
        if (poll(entries, 2, INT_MAX) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (entries[1].revents != 0)
            return false;
        const ssize_t n = recv(socket_fd, bytes + received, count - received, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        received += std::size_t(n);
    }
    return true;
}

void *baseline_receive(int socket_fd, int wakeup_fd, int data_format) {
    const Framing framing = Framing::of(data_format);
    if (framing.is_prefix()) {
        unsigned char prefix[4];
        if (!receive_exactly(socket_fd, wakeup_fd, prefix, sizeof prefix))
            return nullptr;
        const uint32_t length = Framing::stated_length(prefix);
        if (!framing.accepts(length))
            return nullptr;
        auto *frame = static_cast<unsigned char *>(malloc(length));
        if (!frame)
            return nullptr;
        std::memcpy(frame, prefix, sizeof prefix);
        if (!receive_exactly(socket_fd, wakeup_fd, frame + sizeof prefix, length - sizeof prefix)) {
            free(frame);
            return nullptr;
        }
        return frame;
    }
    unsigned char header[12];
    if (!receive_exactly(socket_fd, wakeup_fd, header, sizeof header))
        return nullptr;
    const uint32_t length = Framing::stated_length(header);
    if (!framing.accepts(length))
        return nullptr;
    void *payload = malloc(length);
    if (!payload)
        return nullptr;
    if (!receive_exactly(socket_fd, wakeup_fd, payload, length)) {
        free(payload);
        return nullptr;
    }
    return payload;
}

// The raw limit: the stream is taken in large blocks and only the length
// fields are looked at. A length field split between two blocks is gathered
// in `field_`; the message bytes are never copied or touched.
class RawReader {
  public:
    RawReader(int socket_fd, int data_format)
        : socket_fd_(socket_fd), framing_(Framing::of(data_format)), buffer_(raw_buffer_bytes) {}

    // Limits the next receives to `bytes` in all, so that the stream can be
    // left at a frame boundary for another reader; without a call the reader
    // takes as much as the socket holds.
    void limit_to(std::size_t bytes) { budget_ = bytes; }

    // Passes over one message; returns its size, or nothing when the stream
    // ends or fails.
    std::optional<uint32_t> next() {
        for (;;) {
            if (position_ == end_ && !refill())
                return std::nullopt;
            const std::size_t available = end_ - position_;
            if (left_in_message_ > 0) {
                const std::size_t step = std::min(left_in_message_, available);
                position_ += step;
                left_in_message_ -= step;
                if (left_in_message_ == 0)
                    return message_size_;
                continue;
            }
            const std::size_t step = std::min(framing_.field_size() - field_filled_, available);
            std::memcpy(field_ + field_filled_, buffer_.data() + position_, step);
            position_ += step;
            field_filled_ += step;
            if (field_filled_ < framing_.field_size())
                continue;
            field_filled_ = 0;
            message_size_ = Framing::stated_length(field_);
            left_in_message_ = message_size_ - framing_.field_in_message();
            if (left_in_message_ == 0)
                return message_size_;
        }
    }

  private:
    bool refill() {
        const std::size_t wanted = std::min(buffer_.size(), budget_);
        if (wanted == 0)
            return false;
        for (;;) {
            const ssize_t n = recv(socket_fd_, buffer_.data(), wanted, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            position_ = 0;
            end_ = std::size_t(n);
            if (budget_ != SIZE_MAX)
                budget_ -= end_;
            return true;
        }
    }

    const int socket_fd_;
    const Framing framing_;
    std::vector<uint8_t> buffer_;
    std::size_t budget_ = SIZE_MAX;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    std::size_t left_in_message_ = 0;
    uint32_t message_size_ = 0;
    unsigned char field_[12] = {};
    std::size_t field_filled_ = 0;
};

long thread_minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// CPU time of the calling thread, the kernel's work in its system calls
// (the copy out of the socket included) counted, its waits not.
int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double per_second(uint64_t count, int64_t nanoseconds) {
    return nanoseconds > 0 ? 1e9 * double(count) / double(nanoseconds) : 0.0;
}

enum class Reader { library, baseline, raw };
constexpr std::size_t reader_count = 3;
constexpr const char *reader_names[reader_count] = {"library", "baseline", "raw"};

// Everything one kind of reader needs on one stream.
struct Readers {
    Readers(const FedSocket &socket, int data_format, uint32_t message_size)
        : socket(socket), data_format(data_format), message_size(message_size),
          raw(socket.reader(), data_format) {}

    // Takes one message with `reader`; false when there was none of the
    // expected size.
    bool take(Reader reader) {
        if (reader == Reader::raw)
            return raw.next() == message_size;
        void *message = reader == Reader::library
                            ? scene_socket_receive(socket.reader(), socket.wakeup(), data_format)
                            : baseline_receive(socket.reader(), socket.wakeup(), data_format);
        if (!message)
            return false;
        benchmark::DoNotOptimize(message);
        free(message);
        return true;
    }

    // Checks one message in full: the readers must deliver intact buffers,
    // not merely fast ones.
    bool deliver_intact(Reader reader) {
        void *message = reader == Reader::library
                            ? scene_socket_receive(socket.reader(), socket.wakeup(), data_format)
                            : baseline_receive(socket.reader(), socket.wakeup(), data_format);
        const bool intact = message && tarvik_sim::verify_message(message).has_value() &&
                            tarvik_sim::message_size(message) == message_size;
        free(message);
        return intact;
    }

    const FedSocket &socket;
    const int data_format;
    const uint32_t message_size;
    RawReader raw;
};

// One reader alone, one message per iteration: for running a single reader
// under a profiler or strace.
void read_alone(benchmark::State &state, Reader reader) {
    const int data_format = int(state.range(0));
    const auto message_size = uint32_t(state.range(1));
    FedSocket socket(frame_block(data_format, message_size));
    Readers readers(socket, data_format, message_size);

    const uint64_t allocations_before = bench::thread_allocations();
    const long faults_before = thread_minor_faults();
    for (auto _ : state) {
        if (!readers.take(reader)) {
            state.SkipWithError("no message of the expected size");
            break;
        }
    }
    const long faults = thread_minor_faults() - faults_before;
    const uint64_t allocations = bench::thread_allocations() - allocations_before;
    if (reader != Reader::raw && !readers.deliver_intact(reader))
        state.SkipWithError("a delivered message is not intact");

    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * message_size);
    state.counters["allocs_per_msg"] =
        benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    state.counters["faults_per_msg"] =
        benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
    state.counters["sndbuf"] = socket.send_buffer();
}

// Data that the library and the baseline take per slice of a round, and that
// the raw reader takes at least, so that its large receives count.
constexpr std::size_t slice_bytes = 2u << 20;
constexpr std::size_t raw_slice_bytes = 4u << 20;
constexpr uint64_t slice_messages_at_most = 200;

// The three readers in turn on one stream, one slice of messages each per
// iteration, the order of the slices going through all six permutations.
// On a shared machine the speed of system calls and of copies between caches
// drifts by tens of percent within seconds; slices of about a millisecond
// let every reader see the same drift, so their ratios stay meaningful where
// separate runs would compare different moments.
// Rates per second of wall time are what a client gets; from 64 KiB on the
// single writer thread bounds them all alike. Rates per second of the
// reader's CPU time show what each reader itself costs.
void compare_readers(benchmark::State &state) {
    const int data_format = int(state.range(0));
    const auto message_size = uint32_t(state.range(1));
    FedSocket socket(frame_block(data_format, message_size));
    Readers readers(socket, data_format, message_size);
    const std::size_t wire = Framing::of(data_format).wire_size(message_size);
    const uint64_t slice = std::clamp<uint64_t>(slice_bytes / wire, 1, slice_messages_at_most);
    const uint64_t raw_slice = std::max<uint64_t>(slice, (raw_slice_bytes + wire - 1) / wire);
    constexpr Reader orders[6][reader_count] = {
        {Reader::library, Reader::baseline, Reader::raw},
        {Reader::baseline, Reader::raw, Reader::library},
        {Reader::raw, Reader::library, Reader::baseline},
        {Reader::library, Reader::raw, Reader::baseline},
        {Reader::raw, Reader::baseline, Reader::library},
        {Reader::baseline, Reader::library, Reader::raw},
    };

    struct Tally {
        int64_t nanoseconds = 0;
        int64_t cpu_nanoseconds = 0;
        uint64_t messages = 0;
        uint64_t allocations = 0;
        long faults = 0;
    };
    Tally tallies[reader_count];
    uint64_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        for (Reader reader : orders[round % 6]) {
            const uint64_t count = reader == Reader::raw ? raw_slice : slice;
            if (reader == Reader::raw)
                readers.raw.limit_to(count * wire);
            Tally &tally = tallies[std::size_t(reader)];
            const long faults_before = thread_minor_faults();
            const uint64_t allocations_before = bench::thread_allocations();
            const int64_t cpu_start = thread_cpu_ns();
            const int64_t start = tarvik_posix::monotonic_ns();
            for (uint64_t i = 0; i < count && !failed; ++i)
                failed = !readers.take(reader);
            const int64_t end = tarvik_posix::monotonic_ns();
            tally.cpu_nanoseconds += thread_cpu_ns() - cpu_start;
            tally.allocations += bench::thread_allocations() - allocations_before;
            tally.faults += thread_minor_faults() - faults_before;
            tally.nanoseconds += end - start;
            tally.messages += count;
        }
        ++round;
        if (failed) {
            state.SkipWithError("no message of the expected size");
            return;
        }
    }
    if (!readers.deliver_intact(Reader::library) || !readers.deliver_intact(Reader::baseline)) {
        state.SkipWithError("a delivered message is not intact");
        return;
    }

    double rates[reader_count];
    double cpu_rates[reader_count];
    for (std::size_t r = 0; r < reader_count; ++r) {
        const Tally &tally = tallies[r];
        rates[r] = per_second(tally.messages, tally.nanoseconds);
        cpu_rates[r] = per_second(tally.messages, tally.cpu_nanoseconds);
        const std::string name = reader_names[r];
        state.counters[name + "_msg_per_s"] = rates[r];
        state.counters[name + "_msg_per_cpu_s"] = cpu_rates[r];
        state.counters[name + "_bytes_per_s"] = rates[r] * message_size;
        state.counters[name + "_allocs_per_msg"] =
            tally.messages > 0 ? double(tally.allocations) / double(tally.messages) : 0.0;
        state.counters[name + "_faults_per_msg"] =
            tally.messages > 0 ? double(tally.faults) / double(tally.messages) : 0.0;
    }
    state.counters["library_to_baseline"] = rates[0] / rates[1];
    state.counters["library_to_raw"] = rates[0] / rates[2];
    state.counters["library_to_baseline_cpu"] = cpu_rates[0] / cpu_rates[1];
    state.counters["library_to_raw_cpu"] = cpu_rates[0] / cpu_rates[2];
    state.counters["sndbuf"] = socket.send_buffer();
}

constexpr int data_formats[] = {0, 3};
constexpr int64_t message_sizes[] = {16, 256, 4 << 10, 64 << 10, 1 << 20};

void register_readers() {
    for (int data_format : data_formats)
        for (int64_t size : message_sizes)
            benchmark::RegisterBenchmark("compare", compare_readers)
                ->Args({data_format, size})
                ->ArgNames({"format", "size"})
                ->UseRealTime();
    for (std::size_t r = 0; r < reader_count; ++r)
        for (int data_format : data_formats)
            for (int64_t size : message_sizes)
                benchmark::RegisterBenchmark((std::string("read/") + reader_names[r]).c_str(),
                                             read_alone, Reader(r))
                    ->Args({data_format, size})
                    ->ArgNames({"format", "size"})
                    ->UseRealTime();
}

} // namespace

int main(int argc, char **argv) {
    register_readers();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
